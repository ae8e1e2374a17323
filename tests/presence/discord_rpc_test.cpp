/*
 * Tests the Discord rich-presence code from the wire up: first frame encoding and endpoint lists,
 * then DiscordRpcClient against a FakeDiscord listening in a temporary folder, then
 * DiscordRPCManager. Each client test calls Initialize, changes the presence through SetPresence
 * or UpdateState, and polls the fake's recorded frames and activities with WaitUntil, because the
 * client talks from a thread of its own. The later tests run a client's whole life under
 * LivesWithoutWaiting with hour-long backoffs and I/O timeouts. A call or close that blocked on
 * Discord would therefore hang instead of passing. Diagnostics collects the client's log lines so
 * that attempts can be counted by prefix.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "localization/string_table.h"
#include "platform/platform.h"
#include "presence/discord_ipc.h"
#include "presence/discord_rpc_client.h"
#include "presence/discord_rpc_manager.h"
#include "support/env.h"
#include "support/fake_discord.h"
#include "support/temp_dir.h"

namespace veltra::presence {
namespace {

using namespace std::chrono_literals;
using test::FakeDiscord;
using test::WaitUntil;

#ifdef _WIN32
// On POSIX the endpoint list also covers the Flatpak and Snap folders under each base folder, so
// tests can hide the fake there. Windows pipes have no such folders, and there the tests use the
// plain endpoint instead.
constexpr bool kSandboxes = false;
#else
constexpr bool kSandboxes = true;
#endif

TEST(DiscordFrames, HeaderIsOpcodeThenLengthLittleEndian) {
    // Eight ASCII characters plus two escaped bytes make the 10-byte payload. Opcode Ping is
    // written as 3.
    const auto frame = EncodeFrame(Opcode::Ping, "{\"a\":\"\xD0\xAF\"}");
    ASSERT_EQ(frame.size(), 8u + 10u);
    std::vector<int> bytes;
    for (std::size_t i = 0; i < 8; ++i) bytes.push_back(static_cast<int>(frame[i]));
    EXPECT_EQ(bytes, (std::vector<int>{3, 0, 0, 0, 10, 0, 0, 0}))
        << "the length counts bytes, not characters";
    // The header holds opcode 1, then the length bytes 01 02 03 04. Read little-endian, the length
    // is 0x04030201, so a decoder that read the bytes in the other order would fail here.
    const std::array<std::byte, 8> big{
        std::byte{1},   {}, {}, {}, std::byte{0x01}, std::byte{0x02}, std::byte{0x03},
        std::byte{0x04}};
    const auto h = DecodeFrameHeader(big);
    EXPECT_EQ(h.opcode, 1u);
    EXPECT_EQ(h.length, 0x04030201u);
}

TEST(DiscordEndpoints, EachFolderThenEachIndexThenEachSandbox) {
    // Two folders times ten indexes times three places give 60 paths. The three places are the
    // folder itself, Flatpak's app/com.discordapp.Discord and snap.discord. The second folder
    // starts at index 30, and its trailing slash is not doubled.
    const auto paths = EndpointCandidates({"/run/user/1000", "/tmp/"});
    ASSERT_EQ(paths.size(), 60u);
    EXPECT_EQ(paths[0], "/run/user/1000/discord-ipc-0");
    EXPECT_EQ(paths[1], "/run/user/1000/app/com.discordapp.Discord/discord-ipc-0");
    EXPECT_EQ(paths[2], "/run/user/1000/snap.discord/discord-ipc-0");
    EXPECT_EQ(paths[3], "/run/user/1000/discord-ipc-1");
    EXPECT_EQ(paths[30], "/tmp/discord-ipc-0");
}

TEST(DiscordEndpoints, WindowsPipesAreTriedByIndexWithoutSandboxFolders) {
    // A pipe namespace gets only the ten indexed names and no sandbox subfolders.
    const auto paths = EndpointCandidates({"\\\\?\\pipe\\"});
    ASSERT_EQ(paths.size(), 10u);
    EXPECT_EQ(paths[0], "\\\\?\\pipe\\discord-ipc-0");
    EXPECT_EQ(paths[9], "\\\\?\\pipe\\discord-ipc-9");
}

#ifdef _WIN32
TEST(DiscordEndpoints, WindowsLooksInThePipeNamespaceOnly) {
    EXPECT_EQ(DefaultEndpointFolders(), (std::vector<std::string>{"\\\\?\\pipe\\"}));
}
#else
// TMP repeats XDG_RUNTIME_DIR and is dropped, TEMP is unset and adds nothing, and /tmp comes last
// even though no variable names it.
TEST(DiscordEndpoints, FoldersFromTheEnvironmentWithoutRepeatsAndTmpLast) {
    veltra::test::SetEnv("XDG_RUNTIME_DIR", "/run/user/7");
    veltra::test::SetEnv("TMPDIR", "/var/tmp");
    veltra::test::SetEnv("TMP", "/run/user/7");
    veltra::test::UnsetEnv("TEMP");
    EXPECT_EQ(DefaultEndpointFolders(),
              (std::vector<std::string>{"/run/user/7", "/var/tmp", "/tmp"}));
}
#endif

TEST(DiscordActivity, CommandCarriesPidActivityAndNonceAndLeavesOutEmptyTexts) {
    // The start time is sent as given in timestamps.start, in seconds.
    RichPresence p{"Launcher", "Idling...", "main_image", 1'797'000'000};
    auto j = nlohmann::json::parse(DiscordRpcClient::ActivityCommand(p, 77, "n-1"));
    const auto expected =
        nlohmann::json::parse(R"({"cmd":"SET_ACTIVITY","nonce":"n-1","args":{"pid":77,
        "activity":{"details":"Launcher","state":"Idling...","timestamps":{"start":1797000000},
                    "assets":{"large_image":"main_image"}}}})");
    EXPECT_EQ(j, expected);

    // An empty details field is left out of the activity rather than sent as an empty string.
    p.details.clear();
    p.state = std::string(100, 'x') + "Яяяяяяяяяяяяяяяяя";  // 134 bytes: cut at a character border
    j = nlohmann::json::parse(DiscordRpcClient::ActivityCommand(p, 77, "n-2"));
    EXPECT_FALSE(j["args"]["activity"].contains("details"));
    // The state keeps 128 bytes: 100 x's and 14 two-byte characters. The three characters past the
    // cut are dropped whole, so no character is split.
    EXPECT_EQ(j["args"]["activity"]["state"].get<std::string>(),
              std::string(100, 'x') + "Яяяяяяяяяяяяяя");
    // The handshake carries protocol version 1 and the application id as a string.
    EXPECT_EQ(nlohmann::json::parse(DiscordRpcClient::HandshakeMessage("42")),
              nlohmann::json::parse(R"({"v":1,"client_id":"42"})"));
}

TEST(DiscordClient, HandshakeThenTheActivity) {
    test::TempDir dir;
    FakeDiscord discord(dir.Endpoint("discord-ipc-0"));
    DiscordRpcClient client(test::FastClient(dir));
    // The presence is set before Initialize, so the first activity already carries it. frames[0]
    // must be the handshake, opcode 0, with the id from the options.
    client.SetPresence({"Launcher", "Idling...", "main_image", 1'797'000'000});
    client.Initialize();
    ASSERT_TRUE(WaitUntil([&] { return !discord.Activities().empty(); }));
    EXPECT_TRUE(client.IsReady());
    const auto frames = discord.Frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 0u);
    EXPECT_EQ(nlohmann::json::parse(frames[0].payload),
              nlohmann::json::parse(R"({"v":1,"client_id":"123456789012345678"})"));
    const auto activity = discord.Activities()[0];
    EXPECT_EQ(activity["args"]["pid"], 4242);
    EXPECT_EQ(activity["args"]["activity"]["state"], "Idling...");
    EXPECT_EQ(activity["args"]["activity"]["assets"]["large_image"], "main_image");
}

TEST(DiscordClient, SendsTheNewestStateAndOnlyWhatChanged) {
    test::TempDir dir;
    FakeDiscord discord(dir.Endpoint("discord-ipc-0"));
    DiscordRpcClient client(test::FastClient(dir));
    client.Initialize();
    // SetPresence comes after Initialize here, and the 101 quick updates race the sending thread.
    // Only the newest state must arrive, so the count is merely bounded below 101.
    client.SetPresence({"Launcher", "Idling...", "main_image", 5});
    for (int i = 0; i <= 100; ++i) client.UpdateState("Downloading: " + std::to_string(i) + "%");
    ASSERT_TRUE(WaitUntil([&] {
        const auto a = discord.Activities();
        return !a.empty() && a.back()["args"]["activity"]["state"] == "Downloading: 100%";
    }));
    const auto all = discord.Activities();
    EXPECT_LT(all.size(), 101u) << "intermediate states are skipped, not queued";
    EXPECT_EQ(all.back()["args"]["activity"]["details"], "Launcher")
        << "an update keeps the other fields";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(discord.Activities().size(), all.size()) << "nothing is sent again without a change";
    // Each SET_ACTIVITY carries its own nonce; a repeated nonce would shrink the set below the
    // number of activities.
    std::set<std::string> nonces;
    for (const auto& a : all) nonces.insert(a["nonce"].get<std::string>());
    EXPECT_EQ(nonces.size(), all.size());
}

TEST(DiscordClient, ReconnectsAndSendsTheUpdateMadeWhileAway) {
    test::TempDir dir;
    FakeDiscord discord(dir.Endpoint("discord-ipc-0"));
    DiscordRpcClient client(test::FastClient(dir));
    client.SetPresence({"Launcher", "Idling...", "main_image", 5});
    client.Initialize();
    ASSERT_TRUE(WaitUntil([&] { return discord.Activities().size() == 1; }));
    // Drop ends the fake's side of the connection while the client is ready.
    discord.Drop();
    // The client may notice the drop and be back within one poll: either state will do.
    ASSERT_TRUE(WaitUntil([&] { return !client.IsReady() || discord.Connections() == 2; }));
    // This update is made while away or just after coming back, and must reach Discord over the
    // second connection. The last frame having opcode 1 shows it went as an ordinary frame.
    client.UpdateState("Downloading: 42%");
    ASSERT_TRUE(WaitUntil([&] {
        const auto a = discord.Activities();
        return a.size() >= 2 && a.back()["args"]["activity"]["state"] == "Downloading: 42%";
    }));
    EXPECT_EQ(discord.Connections(), 2);
    EXPECT_EQ(discord.Frames().back().opcode, 1u);
}

TEST(DiscordClient, RestartedDiscordGetsTheCurrentPresence) {
    test::TempDir dir;
    // No Discord listens yet, so the client starts in its backoff and must find the first fake
    // once it appears.
    DiscordRpcClient client(test::FastClient(dir));
    client.SetPresence({"Launcher", "Idling...", "main_image", 5});
    client.Initialize();
    {
        FakeDiscord first(dir.Endpoint("discord-ipc-0"));
        ASSERT_TRUE(WaitUntil([&] { return first.Activities().size() == 1; }));
    }
    // The first fake is gone. The update is kept and goes to whichever endpoint answers next, here
    // index 3 in a different folder, so the client scans every candidate again.
    client.UpdateState("Downloading: 7%");
    // Flatpak's folder on Linux; Windows has one pipe namespace and no sandbox folders.
    FakeDiscord second(kSandboxes ? dir.File("app/com.discordapp.Discord/discord-ipc-3")
                                  : dir.Endpoint("discord-ipc-3"));
    ASSERT_TRUE(WaitUntil([&] { return !second.Activities().empty(); }));
    EXPECT_EQ(second.Activities().back()["args"]["activity"]["state"], "Downloading: 7%");
}

TEST(DiscordClient, AnswersPingsWithTheSamePayload) {
    test::TempDir dir;
    // On POSIX the fake sits under Snap's folder, so the snap candidates must be tried too.
    FakeDiscord discord(kSandboxes ? dir.File("snap.discord/discord-ipc-0")
                                   : dir.Endpoint("discord-ipc-0"));
    DiscordRpcClient client(test::FastClient(dir));
    client.Initialize();
    ASSERT_TRUE(WaitUntil([&] { return client.IsReady(); }));
    // Ping is opcode 3. The client must answer with opcode 4, carrying the payload byte for byte.
    discord.Ping(R"({"token":7})");
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& f : discord.Frames())
            if (f.opcode == 4) return true;
        return false;
    }));
    for (const auto& f : discord.Frames()) {
        if (f.opcode == 4) {
            EXPECT_EQ(f.payload, R"({"token":7})");
        }
    }
}

TEST(DiscordClient, RefusedHandshakeShowsNothingAndRetriesQuietly) {
    test::TempDir dir;
    // The fake refuses the handshake. The client must log Discord's error text, stay not ready,
    // send no activity, and connect again.
    FakeDiscord discord(dir.Endpoint("discord-ipc-0"), /*refuseHandshake=*/true);
    // Declared before the client, so they outlive its thread.
    std::vector<std::string> diagnostics;
    std::mutex m;
    DiscordRpcClient client(test::FastClient(dir));
    client.SetLogger([&](const std::string& line) {
        std::lock_guard lock(m);
        diagnostics.push_back(line);
    });
    client.SetPresence({"Launcher", "Idling...", "main_image", 5});
    client.Initialize();
    // A second connection shows that the refused client retried.
    ASSERT_TRUE(WaitUntil([&] { return discord.Connections() >= 2; }));
    EXPECT_FALSE(client.IsReady());
    EXPECT_TRUE(discord.Activities().empty());
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(std::any_of(diagnostics.begin(), diagnostics.end(), [](const std::string& l) {
            return l.find("Invalid Client ID") != std::string::npos;
        }));
    }
}

TEST(DiscordClient, DropsAPeerThatSendsAnOversizedFrameAndComesBack) {
    test::TempDir dir;
    FakeDiscord discord(dir.Endpoint("discord-ipc-0"));
    DiscordRpcClient client(test::FastClient(dir));
    client.SetPresence({"Launcher", "Idling...", "main_image", 5});
    client.Initialize();
    ASSERT_TRUE(WaitUntil([&] { return discord.Activities().size() == 1; }));
    // This is an empty frame's header with byte 7, the top byte of the little-endian length, set
    // to 0x7F.
    auto huge = EncodeFrame(Opcode::Frame, "");
    huge[7] = std::byte{0x7F};  // claims about 2 GB
    discord.Send(huge);
    // The client drops the connection without reading the claimed length and reconnects. The
    // second connection gets the presence again, hence two activities.
    ASSERT_TRUE(
        WaitUntil([&] { return discord.Connections() == 2 && discord.Activities().size() == 2; }));
}

// Runs `life` (a client's whole life) on a thread of its own and waits for it to end. What the
// client could wait on is held for an hour in these tests, so a client that waits never ends by
// itself and one that does not ends at once; the bound here only turns such a hang into a
// failure, far beyond any honest run. The stuck thread cannot be taken back: the process ends.
void LivesWithoutWaiting(const std::function<void()>& life) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread t([&] {
        life();
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    // The predicate form ignores spurious wake-ups. On timeout the thread is still inside life()
    // and refers to this frame, so it can be neither joined nor left behind. Flushing first keeps
    // the failure message before the process aborts.
    if (!cv.wait_for(lock, 3min, [&] { return done; })) {
        ADD_FAILURE() << "a call or the close waited for Discord";
        std::fflush(nullptr);
        std::abort();
    }
    lock.unlock();
    t.join();
}

// Counts the client's diagnostic lines that start with `prefix`.
class Diagnostics {
public:
    // The returned function captures this, so the Diagnostics must outlive every client it is
    // given. In these tests it is declared outside LivesWithoutWaiting.
    DiscordRpcClient::LogFunction Logger() {
        return [this](const std::string& line) {
            std::lock_guard lock(m_);
            lines_.push_back(line);
        };
    }
    std::size_t Count(const std::string& prefix) const {
        std::lock_guard lock(m_);
        return static_cast<std::size_t>(
            std::count_if(lines_.begin(), lines_.end(),
                          [&](const std::string& l) { return l.starts_with(prefix); }));
    }

private:
    // It is mutable so that the const Count can lock it: the client's thread writes lines_ while
    // the test reads them.
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

TEST(DiscordClient, WithoutDiscordNoCallWaits) {
    test::TempDir dir;  // nothing listens here
    Diagnostics diagnostics;
    LivesWithoutWaiting([&] {
        auto options = test::FastClient(dir);
        // With an hour-long backoff and I/O timeout, any call that waited on them would hold
        // LivesWithoutWaiting past its bound.
        options.initialBackoff = 1h;
        options.ioTimeout = 1h;
        DiscordRpcClient client(options);
        client.SetLogger(diagnostics.Logger());
        client.Initialize();
        // The first attempt found nothing: the client now sits in its hour-long backoff.
        ASSERT_TRUE(
            WaitUntil([&] { return diagnostics.Count("Discord: no endpoint answers") == 1; }));
        // A thousand updates with no connection must neither block nor wait. For i = 999, 999 %
        // 100 gives 99, the state expected below.
        for (int i = 0; i < 1000; ++i)
            client.UpdateState("Downloading: " + std::to_string(i % 100) + "%");
        EXPECT_FALSE(client.IsReady());
        EXPECT_EQ(client.CurrentPresence()->state, "Downloading: 99%");
    });
    // The close ended the backoff: no second attempt was made.
    EXPECT_EQ(diagnostics.Count("Discord: no endpoint answers"), 1u);
}

TEST(DiscordClient, ASilentPeerDoesNotHoldUpCallsOrShutdown) {
    test::TempDir dir;
    // Listens but never accepts nor answers: the handshake waits in the background only.
    platform::LocalSocketServer silent(dir.Endpoint("discord-ipc-0"));
    Diagnostics diagnostics;
    LivesWithoutWaiting([&] {
        auto options = test::FastClient(dir);
        // Only the I/O timeout is long. The handshake is never answered, so the single connection
        // lasts until the close.
        options.ioTimeout = 1h;
        DiscordRpcClient client(options);
        client.SetLogger(diagnostics.Logger());
        client.Initialize();
        // Connected: the client now waits an hour for the handshake's answer.
        ASSERT_TRUE(WaitUntil([&] { return diagnostics.Count("Discord: connected to ") == 1; }));
        // Calls still return at once while the client's thread sits in the handshake read.
        client.UpdateState("x y");
        EXPECT_FALSE(client.IsReady());
        EXPECT_EQ(client.CurrentPresence()->state, "x y");
    });
    // One connection, ended by the close; no attempt after it.
    EXPECT_EQ(diagnostics.Count("Discord: connected to "), 1u);
    EXPECT_EQ(diagnostics.Count("Discord: no endpoint answers"), 0u);
}

TEST(DiscordClient, EmptyApplicationIdNeverConnects) {
    test::TempDir dir;
    FakeDiscord discord(dir.Endpoint("discord-ipc-0"));
    // FastClient is given an empty application id here.
    DiscordRpcClient client(test::FastClient(dir, ""));
    client.Initialize();
    client.UpdateState("Idling...");
    // This is a fixed wait: with fast polling the client would have connected within it if it had
    // tried.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(discord.Connections(), 0);
}

TEST(DiscordManager, FirstPresenceIsTheLauncherIdlingSinceNow) {
    test::TempDir dir;
    FakeDiscord discord(dir.Endpoint("discord-ipc-0"));
    // The time is taken in whole seconds before the manager exists, so the start time the manager
    // stamps must lie between this reading and one taken after.
    const std::int64_t before = platform::NowUtc() / platform::kTicksPerSecond;
    // The manager sets the first presence and starts its client itself; no call is made before
    // activities appear.
    DiscordRPCManager manager(test::FastClient(dir));
    ASSERT_TRUE(WaitUntil([&] { return !discord.Activities().empty(); }));
    const auto activity = discord.Activities()[0]["args"]["activity"];
    EXPECT_EQ(activity["details"], Resources::Launcher());
    EXPECT_EQ(activity["state"], Resources::StateIdling());
    EXPECT_EQ(activity["assets"]["large_image"], "main_image");
    const auto startTime = activity["timestamps"]["start"].get<std::int64_t>();
    EXPECT_GE(startTime, before);
    EXPECT_LE(startTime, platform::NowUtc() / platform::kTicksPerSecond);
    // Client() exposes the managed client, so updates go through it as with a bare client.
    manager.Client().UpdateState("Downloading: 5%");
    ASSERT_TRUE(WaitUntil([&] {
        return discord.Activities().back()["args"]["activity"]["state"] == "Downloading: 5%";
    }));
}

}  // namespace
}  // namespace veltra::presence
