/*
 * Tests how the static globals build their folders, capture the working directory and derive
 * process names. Each folder is a fixed name joined to the root with the platform separator. The
 * working directory is read once, even when four threads ask for it at the same moment. Process
 * names follow three example rules.
 */
#include "app/static_globals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/platform.h"

namespace veltra {
namespace {

TEST(Locations, PlainConcatenationUnderTheRoot) {
    const std::string sep(1, platform::PathSeparator());
    const auto s = StaticGlobals::LocationsFor("/games/Veltra");
    EXPECT_EQ(s.RootDir, "/games/Veltra");
    EXPECT_EQ(s.BinDir, "/games/Veltra" + sep + "bin_x64");
    EXPECT_EQ(s.AppDataDir, "/games/Veltra" + sep + "_appdata_");
    EXPECT_EQ(s.SavedGamesDir, "/games/Veltra" + sep + "_appdata_" + sep + "savedgames");
    EXPECT_EQ(s.LauncherDir, "/games/Veltra" + sep + "_appdata_" + sep + "launcher");
    EXPECT_EQ(s.LogsDir, "/games/Veltra" + sep + "_appdata_" + sep + "launcher" + sep + "logs");
    EXPECT_EQ(StaticGlobals::LocationsFor("/").BinDir, "/" + sep + "bin_x64")
        << "a root keeps its doubled separator";
}

TEST(Locations, FollowTheWorkingDirectoryOnceFromAnyThread) {
    const std::string sep(1, platform::PathSeparator());
    const auto expected = platform::PathToUtf8(std::filesystem::current_path());
    std::string seen[4];
    std::vector<std::thread> threads;
    // Each thread makes its own first read of LogsDir, so all four race to fix the root; every
    // result must still be the directory the test started in.
    for (auto& s : seen) threads.emplace_back([&s] { s = StaticGlobals::Locations::LogsDir(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen)
        EXPECT_EQ(s, expected + sep + "_appdata_" + sep + "launcher" + sep + "logs");
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path("/");
    // EXPECT rather than ASSERT, so the old working directory is still put back below when this
    // fails.
    EXPECT_EQ(StaticGlobals::Locations::RootDir(), expected)
        << "a later directory change changes nothing";
    std::filesystem::current_path(old);
}

TEST(Names, ProcessNameRules) {
    // Both slash and backslash paths lose their directory part, and letters are lowered.
    EXPECT_EQ(StaticGlobals::ProcessNameFor("C:\\Game\\Veltra_Launcher.exe"),
              "veltra_launcher.exe");
    EXPECT_EQ(StaticGlobals::ProcessNameFor("/opt/veltra/veltra-launcher"), "veltra-launcher.exe");
    EXPECT_EQ(StaticGlobals::ProcessNameFor("My.Launcher.exe"), "my.launcher");
    EXPECT_EQ(StaticGlobals::Names::EngineExe(), "gamehost.exe");
}

}  // namespace
}  // namespace veltra
