/*
 * Checks the platform's local sockets, directory listing and user date formatting against real
 * endpoints, files and environment variables in a temporary folder. The socket tests follow one
 * connection from connect and accept through a read, a read timeout, end of stream and a write to
 * a closed peer. They also tie the endpoint file's life to the server object. The POSIX-only date
 * test fixes TZ and switches LC_ALL case by case, then puts both variables back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/platform.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace veltra::platform {
namespace {

// Views the string's characters as bytes without copying, so the span is only valid while the
// string lives; callers pass it straight into a call.
std::span<const std::byte> Bytes(const std::string& s) {
    return std::as_bytes(std::span(s));
}

TEST(LocalSocket, NothingListeningIsAPlainFalse) {
    test::TempDir dir;
    LocalSocket s;
    EXPECT_FALSE(s.Connect(dir.Endpoint("discord-ipc-0")));
#ifndef _WIN32  // endpoints are files here; Windows pipes have a namespace of their own
    EXPECT_FALSE(s.Connect(dir.Write("plain-file", "x"))) << "a regular file is no endpoint";
    EXPECT_FALSE(s.Connect("/" + std::string(200, 'a'))) << "too long for an endpoint";
#endif
    // None of the failed attempts leaves the socket open.
    EXPECT_FALSE(s.IsOpen());
}

TEST(LocalSocket, RoundTripTimeoutEndAndAGonePeer) {
    test::TempDir dir;
    LocalSocketServer server(dir.Endpoint("sock"));
    LocalSocket client;
    ASSERT_TRUE(client.Connect(dir.Endpoint("sock")));
    // The client has already connected, so the pending connection is there to take well within the
    // timeout.
    auto peer = server.Accept(1000);
    ASSERT_TRUE(peer.has_value());

    client.Write(Bytes("hello"));
    std::string got(16, '\0');
    peer->SetTimeouts(1000, 1000);
    // The buffer holds 16 bytes but Read returns how many arrived, so substr trims it to the 5 of
    // "hello".
    const auto n = peer->Read(std::as_writable_bytes(std::span(got)));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(got.substr(0, *n), "hello");

    client.SetTimeouts(20, 20);
    // A timeout is an empty optional, unlike the end of stream below, which is a value of 0.
    EXPECT_FALSE(client.Read(std::as_writable_bytes(std::span(got))).has_value())
        << "nothing to read: timeout";

    // Resetting the optional destroys the accepted socket, which closes the server side of the
    // connection.
    peer.reset();  // the peer closes
    const auto end = client.Read(std::as_writable_bytes(std::span(got)));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, 0u) << "end of stream";
    // Writing to a closed peer is an error, not a SIGPIPE that ends the process.
    EXPECT_THROW(
        {
            for (int i = 0; i < 10; ++i) client.Write(Bytes(std::string(4096, 'x')));
        },
        OsError);
}

TEST(LocalSocket, AcceptTimesOutAndTheEndpointFileGoesWithTheServer) {
    test::TempDir dir;
    const std::string path = dir.Endpoint("sock");
    {
        LocalSocketServer server(path);
        EXPECT_FALSE(server.Accept(10).has_value());
#ifndef _WIN32
        EXPECT_TRUE(std::filesystem::exists(path));
#endif
    }
#ifndef _WIN32
    EXPECT_FALSE(std::filesystem::exists(path));
#endif
    LocalSocketServer again(path);  // a stale file would not stop a new server either
    LocalSocket s;
    EXPECT_TRUE(s.Connect(path));
}

TEST(ListDirectory, NamesKindsAndTimesWithHiddenFilesAndDanglingLinks) {
    test::TempDir dir;
    const auto file = dir.Write(".hidden", "x");
    // Whole seconds scaled into FileTime ticks, so the write time can be compared exactly after
    // listing.
    const FileTime stamp = 1'700'000'000LL * kTicksPerSecond;
    SetFileTimes(file, {stamp, stamp});
    std::filesystem::create_directories(dir.Path() / "folder");
#ifndef _WIN32  // symbolic links need a privilege on Windows
    std::filesystem::create_symlink(dir.Path() / "gone", dir.Path() / "dangling");
    // A link that cannot be looked up at all (a name longer than any file system allows).
    std::filesystem::create_symlink(std::string(300, 'x'), dir.Path() / "unreadable");
#endif
    std::map<std::string, DirectoryEntry> byName;
    // Keyed by name so the order ListDirectory returns does not matter.
    for (auto& e : ListDirectory(dir.Str())) byName[e.name] = e;
#ifndef _WIN32
    // Four names for the four things made, so neither "." nor ".." is listed.
    ASSERT_EQ(byName.size(), 4u);
    EXPECT_FALSE(byName["unreadable"].isRegularFile);
    EXPECT_FALSE(byName["dangling"].isRegularFile);
#else
    ASSERT_EQ(byName.size(), 2u);
#endif
    EXPECT_TRUE(byName[".hidden"].isRegularFile);
    EXPECT_EQ(byName[".hidden"].times.lastWrite, stamp);
    EXPECT_FALSE(byName["folder"].isRegularFile);
    // A missing directory is an error, not an empty list.
    EXPECT_THROW(ListDirectory(dir.File("missing")), OsError);
}

#ifndef _WIN32  // the POSIX layer reads the region from the locale variables
TEST(FormatUserDateTime, ShortDateAndLongTimeOfTheUsersRegion) {
    const char* oldTz = std::getenv("TZ");
    // Copied at once, because the pointer from getenv may not survive the SetEnv calls below.
    const std::string savedTz = oldTz ? oldTz : "";
    veltra::test::SetEnv("TZ", "UTC");
    ::tzset();
    const FileTime morning = 1'796'978'305LL * kTicksPerSecond;   // 2026-12-11 08:38:25 UTC
    const FileTime midnight = 1'796'947'509LL * kTicksPerSecond;  // 2026-12-11 00:05:09 UTC
    struct Case {
        const char* locale;
        FileTime time;
        const char* text;
    };
    for (const Case& c : {Case{"ru_RU.UTF-8", morning, "11.12.2026 8:38:25"},
                          Case{"de_DE.UTF-8", morning, "11.12.2026 08:38:25"},
                          Case{"en_GB.UTF-8", morning, "11/12/2026 08:38:25"},
                          Case{"en_US.UTF-8", morning, "12/11/2026 8:38:25 AM"},
                          Case{"en_US.UTF-8", midnight, "12/11/2026 12:05:09 AM"},
                          Case{"ru_RU.UTF-8", midnight, "11.12.2026 0:05:09"},
                          Case{"C", morning, "12/11/2026 08:38:25"}}) {
        // LC_ALL is changed between calls, so FormatUserDateTime must pick up the region at call
        // time; "C" gives month first with a 24-hour clock.
        veltra::test::SetEnv("LC_ALL", c.locale);
        EXPECT_EQ(FormatUserDateTime(c.time), c.text) << c.locale;
    }
    // Restores the environment so later tests see the host's own settings.
    veltra::test::UnsetEnv("LC_ALL");
    if (oldTz)
        veltra::test::SetEnv("TZ", savedTz.c_str());
    else
        veltra::test::UnsetEnv("TZ");
    ::tzset();
}

#endif

}  // namespace
}  // namespace veltra::platform
