// The presence client speaks only to a Discord run by the player's own user: an endpoint under
// Discord's name that another user listens on is skipped without a byte. This half needs a second
// user to listen: it runs on Linux as root (setuid to "nobody"; it skips otherwise). A Windows
// test process cannot switch users (that takes another account's password or a service's
// privileges), so there the check of the pipe server's user is covered by its own-user half
// (discord_peer_owner_test.cpp), which runs everywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "presence/discord_rpc_client.h"
#include "support/fake_discord.h"
#include "support/temp_dir.h"

namespace veltra::presence {
namespace {

// The stub program beside this test executable, which listens as another user.
std::string StubProgram() {
    return platform::PathToUtf8(platform::PathFromUtf8(platform::ExecutablePath()).parent_path() /
                                "veltra_stub_program");
}

// Reads one line of the child's output.
std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

TEST(DiscordPeerOwner, AnEndpointOfAnotherUserIsSkippedWithoutAByte) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    test::TempDir dir;
    ::chmod(dir.Str().c_str(), 0777);
    const std::string foreign = dir.Endpoint("discord-ipc-0");
    const std::string stub = StubProgram();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        // "nobody": another user than the one running the client.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::execl(stub.c_str(), stub.c_str(), "--listen", foreign.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    ASSERT_EQ(ReadLine(out[0]), "listening");

    // The platform tells the two owners apart.
    platform::LocalSocket probe;
    ASSERT_TRUE(probe.Connect(foreign));
    EXPECT_FALSE(probe.PeerIsCurrentUser());
    probe.Close();
    test::FakeDiscord own(dir.Endpoint("discord-ipc-1"));
    platform::LocalSocket mine;
    ASSERT_TRUE(mine.Connect(dir.Endpoint("discord-ipc-1")));
    EXPECT_TRUE(mine.PeerIsCurrentUser());
    mine.Close();

    // The client tries discord-ipc-0 first, finds it foreign, and talks to ours on -1.
    DiscordRpcClient client(test::FastClient(dir));
    client.SetPresence({"Launcher", "Idling...", "main_image", 1'797'000'000});
    client.Initialize();
    ASSERT_TRUE(test::WaitUntil([&] { return !own.Activities().empty(); }));
    EXPECT_EQ(ReadLine(out[0]), "closed") << "the other user's endpoint was sent a frame";
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace veltra::presence
