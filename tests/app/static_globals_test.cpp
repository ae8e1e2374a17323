#include "app/static_globals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace veltra {
namespace {

TEST(Locations, PlainConcatenationUnderTheRoot) {
    const auto s = StaticGlobals::LocationsFor("/games/Veltra");
    EXPECT_EQ(s.RootDir, "/games/Veltra");
    EXPECT_EQ(s.BinDir, "/games/Veltra/bin_x64");
    EXPECT_EQ(s.AppDataDir, "/games/Veltra/_appdata_");
    EXPECT_EQ(s.SavedGamesDir, "/games/Veltra/_appdata_/savedgames");
    EXPECT_EQ(s.LauncherDir, "/games/Veltra/_appdata_/launcher");
    EXPECT_EQ(s.LogsDir, "/games/Veltra/_appdata_/launcher/logs");
    EXPECT_EQ(StaticGlobals::LocationsFor("/").BinDir, "//bin_x64") << "a root keeps its doubled separator";
}

TEST(Locations, FollowTheWorkingDirectoryOnceFromAnyThread) {
    const auto expected = std::filesystem::current_path().string();
    std::string seen[4];
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = StaticGlobals::Locations::LogsDir(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, expected + "/_appdata_/launcher/logs");
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path("/");
    EXPECT_EQ(StaticGlobals::Locations::RootDir(), expected) << "a later directory change changes nothing";
    std::filesystem::current_path(old);
}

TEST(Names, ProcessNameRules) {
    EXPECT_EQ(StaticGlobals::ProcessNameFor("C:\\Game\\Veltra_Launcher.exe"), "veltra_launcher.exe");
    EXPECT_EQ(StaticGlobals::ProcessNameFor("/opt/veltra/veltra-launcher"), "veltra-launcher.exe");
    EXPECT_EQ(StaticGlobals::ProcessNameFor("My.Launcher.exe"), "my.launcher");
    EXPECT_EQ(StaticGlobals::Names::EngineExe(), "gamehost.exe");
}

}  // namespace
}  // namespace veltra
