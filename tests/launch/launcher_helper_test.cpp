#include "launch/launcher_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/logger.h"
#include "app/static_globals.h"
#include "saves/saves.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;

// A game root with a stub engine that writes its working directory and then one argument per
// line, framed by '[' and ']' so blanks at either end would show.
class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        target_.rootDir = dir_.Str();
        target_.binDir = dir_.File("bin_x64");
        record_ = dir_.File("engine-args.txt");
        WriteScript(target_.binDir + "/" + StaticGlobals::Names::EngineExe(), "engine");
        Logger::SetOutputFile(dir_.File("launcher.log"));
    }
    void TearDown() override { Logger::SetOutputFile(""); }

    void WriteScript(const std::string& path, const std::string& tag) const {
        dir_.Write(fs::relative(path, dir_.Path()).string(),
                   "#!/bin/sh\n"
                   "{ echo \"" +
                       tag + " cwd=$(pwd)\"; for a in \"$@\"; do echo \"[$a]\"; done; } > '" +
                       record_ +
                       ".tmp'\n"
                       "mv '" +
                       record_ + ".tmp' '" + record_ + "'\n");
        ::chmod(path.c_str(), 0755);
    }

    // The stub runs detached: wait (briefly) for its record to appear.
    std::vector<std::string> WaitForRecord() const {
        for (int i = 0; i < 500 && !fs::exists(record_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::string> lines;
        std::string text = test::ReadFile(record_);
        std::size_t start = 0;
        for (auto pos = text.find('\n'); pos != std::string::npos; pos = text.find('\n', start)) {
            lines.push_back(text.substr(start, pos - start));
            start = pos + 1;
        }
        return lines;
    }

    test::TempDir dir_;
    LaunchTarget target_;
    std::string record_;
};

TEST(ParameterText, JoinsWithSingleSpacesWithoutQuoting) {
    EXPECT_EQ(LauncherHelper::ParameterText({}), "");
    EXPECT_EQ(LauncherHelper::ParameterText({"a b", "c"}), "a b c");
    EXPECT_EQ(LauncherHelper::ParameterText({"\"q\""}), "\"q\"");
}

TEST(ParameterText, SplitOnBlanksDropsEmptyPieces) {
    using V = std::vector<std::string>;
    EXPECT_EQ(LauncherHelper::SplitParameterText(""), V{});
    EXPECT_EQ(LauncherHelper::SplitParameterText("  a\tb   c "), (V{"a", "b", "c"}));
    EXPECT_EQ(LauncherHelper::SplitParameterText("server(x;y)"), V{"server(x;y)"});
}

// The engine splits the parameter text on blanks: a save reaches it as three arguments.
TEST_F(LaunchTest, ASaveReachesTheEngineInTheGameRoot) {
    LauncherHelper::LaunchGame(saves::LaunchArguments("mysave_2.sav"), target_);
    const auto lines = WaitForRecord();
    const std::vector<std::string> expected = {"engine cwd=" + fs::canonical(dir_.Path()).string(),
                                               "[-start]", "[server(mysave_2/single/alife/load)]",
                                               "[client(localhost)]"};
    EXPECT_EQ(lines, expected);
}

TEST_F(LaunchTest, NoArgumentsStartsThePlainEngine) {
    LauncherHelper::LaunchGame({}, target_);
    const auto lines = WaitForRecord();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "engine cwd=" + fs::canonical(dir_.Path()).string());
}

TEST_F(LaunchTest, RunnerGetsTheEnginePathThenTheParameters) {
    const std::string runner = dir_.File("tools/fakewine");
    WriteScript(runner, "runner");
    target_.runner = {runner, "--quiet"};
    LauncherHelper::LaunchGame({"-start server(s/single/alife/load) client(localhost)"}, target_);
    const auto lines = WaitForRecord();
    const std::vector<std::string> expected = {"runner cwd=" + fs::canonical(dir_.Path()).string(),
                                               "[--quiet]",
                                               "[" + target_.binDir + "/gamehost.exe]",
                                               "[-start]",
                                               "[server(s/single/alife/load)]",
                                               "[client(localhost)]"};
    EXPECT_EQ(lines, expected);
}

TEST_F(LaunchTest, ShellCharactersInASaveNameAreTextAndRunNothing) {
    // ${IFS} is a blank to a shell (a name with real blanks is never started).
    const std::string name =
        "x;touch${IFS}P1|touch${IFS}P2&&touch${IFS}P3`touch${IFS}P4`$(touch${IFS}P5)>P6.sav";
    LauncherHelper::LaunchGame(saves::LaunchArguments(name), target_);
    auto lines = WaitForRecord();
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());
    const std::vector<std::string> expected = {
        "[-start]",
        "[server(x;touch${IFS}P1|touch${IFS}P2&&touch${IFS}P3`touch${IFS}P4`$(touch${IFS}P5)>P6/"
        "single/alife/load)]",
        "[client(localhost)]"};
    EXPECT_EQ(lines, expected);
    for (const char* f : {"P1", "P2", "P3", "P4", "P5", "P6", "P6.sav"})
        EXPECT_FALSE(fs::exists(dir_.Path() / f)) << f << " was created: a shell saw the name";
}

TEST_F(LaunchTest, MissingEngineIsRaisedWithItsPathAndStartsNothing) {
    fs::remove(target_.binDir + "/gamehost.exe");
    const std::string expected = target_.binDir + "/gamehost.exe";
    try {
        LauncherHelper::LaunchGame({}, target_);
        FAIL() << "no error for a missing engine";
    } catch (const LaunchError& e) {
        EXPECT_EQ(e.Reason(), LaunchFailure::EngineMissing);
        EXPECT_EQ(e.Path(), expected);
        EXPECT_EQ(std::string(e.what()), "Game executable not found: " + expected);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(LaunchTest, AFolderNamedLikeTheEngineIsNoEngine) {
    fs::remove(target_.binDir + "/gamehost.exe");
    fs::create_directories(target_.binDir + "/gamehost.exe");
    EXPECT_THROW(LauncherHelper::LaunchGame({}, target_), std::runtime_error);
}

TEST_F(LaunchTest, AnEngineThatCannotStartRaises) {
    ::chmod((target_.binDir + "/gamehost.exe").c_str(), 0644);
    EXPECT_THROW(LauncherHelper::LaunchGame({}, target_), std::exception);
    target_.runner = {dir_.File("no-such-runner")};
    EXPECT_THROW(LauncherHelper::LaunchGame({}, target_), std::exception);
}

TEST_F(LaunchTest, AnEngineThatCannotStartSaysWhichProgram) {
    ::chmod((target_.binDir + "/gamehost.exe").c_str(), 0644);
    try {
        LauncherHelper::LaunchGame({}, target_);
        FAIL() << "a file without execute permission started";
    } catch (const LaunchError& e) {
        EXPECT_EQ(e.Reason(), LaunchFailure::CannotStart);
        EXPECT_EQ(e.Path(), target_.binDir + "/gamehost.exe");
    }
}

// Without a configured runner, a Windows engine on Linux runs through the wine found on PATH;
// without wine the reason says so.
TEST_F(LaunchTest, AWindowsEngineFindsWineOnThePathOrSaysItIsMissing) {
    const std::string engine = dir_.File("bin_x64/gamehost.exe");
    const std::string script = dir_.File("bin_x64/script.exe");
    dir_.Write("bin_x64/gamehost.exe", std::string("MZ\x90\x00", 4) + "PE program");
    dir_.Write("bin_x64/script.exe", "#!/bin/sh\n");
    dir_.Write("tools/wine", "#!/bin/sh\n");
    fs::create_directories(dir_.File("empty"));
    fs::create_directories(dir_.File("dir/wine"));  // a folder named wine is no program
    const std::string tools = dir_.File("tools");
    struct Case {
        std::vector<std::string> configured;
        std::string engine;
        std::string path;
        std::vector<std::string> expected;
        bool noRunner;
    };
    const std::vector<Case> cases = {
        {{},
         engine,
         dir_.File("empty") + ":" + dir_.File("dir") + "::" + tools,
         {tools + "/wine"},
         false},
        {{"/opt/runner", "--flag"}, engine, "", {"/opt/runner", "--flag"}, false},
        {{}, script, tools, {}, false},
        {{}, engine, dir_.File("empty") + ":" + dir_.File("dir"), {}, true},
        {{}, engine, "", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            EXPECT_EQ(LauncherHelper::ResolveRunner(c.configured, c.engine, c.path), c.expected);
            EXPECT_FALSE(c.noRunner) << "wine was found where there is none";
        } catch (const LaunchError& e) {
            EXPECT_TRUE(c.noRunner) << e.what();
            EXPECT_EQ(e.Reason(), LaunchFailure::NoRunner);
            EXPECT_EQ(e.Path(), c.engine);
        }
    }
    EXPECT_TRUE(LauncherHelper::IsWindowsProgram(engine));
    EXPECT_FALSE(LauncherHelper::IsWindowsProgram(script));
    EXPECT_FALSE(LauncherHelper::IsWindowsProgram(dir_.File("none.exe")));
}

TEST(LaunchTargetCurrent, UsesTheLauncherFoldersAndTheGivenRunner) {
    const auto t = LaunchTarget::Current({"wine"});
    EXPECT_EQ(t.rootDir, StaticGlobals::Locations::RootDir());
    EXPECT_EQ(t.binDir, StaticGlobals::Locations::BinDir());
    EXPECT_EQ(t.runner, std::vector<std::string>{"wine"});
    EXPECT_TRUE(LaunchTarget::Current().runner.empty());
}

}  // namespace
}  // namespace veltra
