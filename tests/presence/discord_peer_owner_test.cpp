// The presence client checks who runs the endpoint before it speaks (POSIX: the socket's peer
// credentials; Windows: the user of the pipe's server process). An endpoint of our own user passes
// the check and gets the presence; the other user's half is discord_foreign_owner_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/platform.h"
#include "presence/discord_rpc_client.h"
#include "support/fake_discord.h"
#include "support/temp_dir.h"

namespace veltra::presence {
namespace {

TEST(DiscordPeerOwner, AnEndpointOfOurOwnUserPassesTheCheckAndGetsThePresence) {
    test::TempDir dir;
    const std::string path = dir.Endpoint("discord-ipc-0");
    test::FakeDiscord own(path);

    platform::LocalSocket probe;
    EXPECT_FALSE(probe.PeerIsCurrentUser()) << "nothing connected: nobody to vouch for";
    ASSERT_TRUE(probe.Connect(path));
    EXPECT_TRUE(probe.PeerIsCurrentUser());
    probe.Close();
    EXPECT_FALSE(probe.PeerIsCurrentUser());

    DiscordRpcClient client(test::FastClient(dir));
    client.SetPresence({"Launcher", "Idling...", "main_image", 1'797'000'000});
    client.Initialize();
    ASSERT_TRUE(test::WaitUntil([&] { return !own.Activities().empty(); }));
    EXPECT_EQ(own.Activities().front()["args"]["activity"]["details"], "Launcher");
}

}  // namespace
}  // namespace veltra::presence
