#include "launch/launcher_helper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/logger.h"
#include "app/static_globals.h"
#include "platform/platform.h"
#include "saves/saves.h"
#include "support/stub_engine.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;

// A game root whose engine is the stub engine: a real program on every platform that records
// its working folder and then each argument as "[arg]", so blanks at either end would show.
class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        target_.rootDir = dir_.Str();
        target_.binDir = dir_.File("bin_x64");
        // Written as the launcher joins it, with the platform's separator.
        engine_ = target_.binDir + platform::PathSeparator() + StaticGlobals::Names::EngineExe();
        test::InstallStubEngine(engine_);
        Logger::SetOutputFile(dir_.File("launcher.log"));
    }
    void TearDown() override { Logger::SetOutputFile(""); }

    // The stub's record without its first line, after checking that line is the game root.
    std::vector<std::string> ArgumentsSeenBy(const std::string& program) const {
        auto lines = test::WaitForStubRecord(program);
        if (lines.empty()) {
            ADD_FAILURE() << program << " never ran";
            return {};
        }
        EXPECT_TRUE(fs::equivalent(platform::PathFromUtf8(lines[0]), dir_.Path()))
            << program << " ran in " << lines[0];
        lines.erase(lines.begin());
        return lines;
    }

    test::TempDir dir_;
    LaunchTarget target_;
    std::string engine_;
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
    const std::vector<std::string> expected = {"[-start]", "[server(mysave_2/single/alife/load)]",
                                               "[client(localhost)]"};
    EXPECT_EQ(ArgumentsSeenBy(engine_), expected);
}

TEST_F(LaunchTest, NoArgumentsStartsThePlainEngine) {
    LauncherHelper::LaunchGame({}, target_);
    EXPECT_EQ(ArgumentsSeenBy(engine_), std::vector<std::string>{});
    EXPECT_EQ(test::WaitForStubRecord(engine_).size(), 1u) << "only the working folder";
}

TEST_F(LaunchTest, RunnerGetsTheEnginePathThenTheParameters) {
    const std::string runner = test::Program(dir_.File("tools"), "fakewine");
    test::InstallStubEngine(runner);
    target_.runner = {runner, "--quiet"};
    LauncherHelper::LaunchGame({"-start server(s/single/alife/load) client(localhost)"}, target_);
    const std::vector<std::string> expected = {"[--quiet]", "[" + engine_ + "]", "[-start]",
                                               "[server(s/single/alife/load)]",
                                               "[client(localhost)]"};
    EXPECT_EQ(ArgumentsSeenBy(runner), expected);
    EXPECT_FALSE(fs::exists(test::StubRecordPath(engine_))) << "the engine ran by itself";
}

TEST_F(LaunchTest, ShellCharactersInASaveNameAreTextAndRunNothing) {
    // ${IFS} is a blank to a shell (a name with real blanks is never started).
    const std::string name =
        "x;touch${IFS}P1|touch${IFS}P2&&touch${IFS}P3`touch${IFS}P4`$(touch${IFS}P5)>P6.sav";
    LauncherHelper::LaunchGame(saves::LaunchArguments(name), target_);
    const std::vector<std::string> expected = {
        "[-start]",
        "[server(x;touch${IFS}P1|touch${IFS}P2&&touch${IFS}P3`touch${IFS}P4`$(touch${IFS}P5)>P6/"
        "single/alife/load)]",
        "[client(localhost)]"};
    EXPECT_EQ(ArgumentsSeenBy(engine_), expected);
    for (const char* f : {"P1", "P2", "P3", "P4", "P5", "P6", "P6.sav"})
        EXPECT_FALSE(fs::exists(dir_.Path() / f)) << f << " was created: a shell saw the name";
}

TEST_F(LaunchTest, MissingEngineIsRaisedWithItsPathAndStartsNothing) {
    fs::remove(platform::PathFromUtf8(engine_));
    const std::string expected = engine_;
    try {
        LauncherHelper::LaunchGame({}, target_);
        FAIL() << "no error for a missing engine";
    } catch (const LaunchError& e) {
        EXPECT_EQ(e.Reason(), LaunchFailure::EngineMissing);
        EXPECT_EQ(e.Path(), expected);
        EXPECT_EQ(std::string(e.what()), "Game executable not found: " + expected);
    }
    EXPECT_FALSE(fs::exists(test::StubRecordPath(engine_)));
}

TEST_F(LaunchTest, AFolderNamedLikeTheEngineIsNoEngine) {
    fs::remove(platform::PathFromUtf8(engine_));
    fs::create_directories(platform::PathFromUtf8(engine_));
    EXPECT_THROW(LauncherHelper::LaunchGame({}, target_), std::runtime_error);
}

// An engine that cannot start (on Windows a file that is no program; on POSIX one without
// execute permission, since a text file that may run is handed to the shell): the error says
// which program, and a missing runner fails alike.
TEST_F(LaunchTest, AnEngineThatCannotStartSaysWhichProgram) {
#ifdef _WIN32
    dir_.Write("bin_x64/gamehost.exe", "this is no program\n");
#else
    fs::permissions(platform::PathFromUtf8(engine_),
                    fs::perms::owner_read | fs::perms::owner_write);
#endif
    try {
        LauncherHelper::LaunchGame({}, target_);
        ADD_FAILURE() << "the engine started";
    } catch (const LaunchError& e) {
        EXPECT_EQ(e.Reason(), LaunchFailure::CannotStart);
        EXPECT_EQ(e.Path(), engine_);
    }
    target_.runner = {dir_.File("no-such-runner")};
    try {
        LauncherHelper::LaunchGame({}, target_);
        ADD_FAILURE() << "a missing runner started";
    } catch (const LaunchError& e) {
        EXPECT_EQ(e.Reason(), LaunchFailure::CannotStart);
        EXPECT_EQ(e.Path(), dir_.File("no-such-runner"));
    }
}

#ifdef _WIN32
// On Windows the engine runs as itself: a configured runner is kept, and without one nothing is
// looked up on PATH, even where a program named wine lies.
TEST_F(LaunchTest, OnWindowsTheEngineRunsAsItselfUnlessARunnerIsConfigured) {
    dir_.Write("bin_x64/gamehost.exe", std::string("MZ\x90\x00", 4) + "PE program");
    dir_.Write("tools/wine", "MZ");
    dir_.Write("tools/wine.exe", "MZ");
    EXPECT_EQ(LauncherHelper::ResolveRunner({}, engine_, dir_.File("tools")),
              std::vector<std::string>{});
    EXPECT_EQ(LauncherHelper::ResolveRunner({"C:/runner.exe", "--flag"}, engine_, ""),
              (std::vector<std::string>{"C:/runner.exe", "--flag"}));
    EXPECT_TRUE(LauncherHelper::IsWindowsProgram(engine_));
    EXPECT_FALSE(LauncherHelper::IsWindowsProgram(dir_.File("none.exe")));
}
#else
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
#endif

TEST(LaunchTargetCurrent, UsesTheLauncherFoldersAndTheGivenRunner) {
    const auto t = LaunchTarget::Current({"wine"});
    EXPECT_EQ(t.rootDir, StaticGlobals::Locations::RootDir());
    EXPECT_EQ(t.binDir, StaticGlobals::Locations::BinDir());
    EXPECT_EQ(t.runner, std::vector<std::string>{"wine"});
    EXPECT_TRUE(LaunchTarget::Current().runner.empty());
}

}  // namespace
}  // namespace veltra
