#include "app/global_exception_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/logger.h"
#include "download/chunk_metadata_manager.h"
#include "platform/platform.h"
#include "support/debugger.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

std::vector<std::string> Capture(std::exception_ptr error) {
    std::vector<std::string> lines;
    Logger::SetOnLog([&](const std::string& m) { lines.push_back(m); });
    GlobalExceptionHandler::LogException(error);
    Logger::SetOnLog(nullptr);
    return lines;
}

TEST(GlobalExceptionHandler, PlainErrorWritesTwoLines) {
    const auto lines = Capture(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"! UNHANDLED EXCEPTION CAUGHT: std::runtime_error - boom",
                                        "! Stack Trace: not available."}));
}

TEST(GlobalExceptionHandler, OnlyTheFirstInnerLevelIsWritten) {
    std::exception_ptr error;
    try {
        try {
            try {
                throw std::logic_error("deepest");
            } catch (...) {
                std::throw_with_nested(std::out_of_range("middle"));
            }
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer {0} braces"));
        }
    } catch (...) {
        error = std::current_exception();
    }
    const auto lines = Capture(error);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("outer {0} braces"), std::string::npos)
        << "braces in a message survive";
    EXPECT_EQ(lines[2].rfind("! Inner Exception: ", 0), 0u);
    EXPECT_NE(lines[2].find("std::out_of_range"), std::string::npos);
    EXPECT_NE(lines[2].find(" - middle"), std::string::npos);
    EXPECT_EQ(lines[3], "! Inner Stack Trace: not available.");
}

TEST(GlobalExceptionHandler, NullIsAnArgumentError) {
    EXPECT_THROW(GlobalExceptionHandler::LogException(nullptr), std::invalid_argument);
}

// The failure's lines come before the exit handler's (GoogleTest's regular expressions on
// Windows have no alternation or groups, so the order is checked here).
::testing::Matcher<const std::string&> LoggedThenExitHandlerRan() {
    return ::testing::Truly([](const std::string& text) {
        const auto logged =
            text.find("UNHANDLED EXCEPTION CAUGHT: std::runtime_error - worker died");
        return logged != std::string::npos &&
               text.find("exit handler ran", logged) != std::string::npos;
    });
}

TEST(GlobalExceptionHandlerDeathTest, UncaughtFailureIsLoggedAndExitsWithOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            GlobalExceptionHandler::InstallTerminateHandler();
            GlobalExceptionHandler::AddExitHandler(
                [] { std::fputs("exit handler ran\n", stderr); });
            Logger::SetOnLog([](const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); });
            std::thread([] { throw std::runtime_error("worker died"); }).join();
        },
        ::testing::ExitedWithCode(1), LoggedThenExitHandlerRan());
}

// The fatal path ends the process, so it runs in a child: the stub program meets the failure
// as the launcher would (tests/support/stub_program, "--fatal").
test::Subprocess FatalChild(const std::string& kind, const std::string& folder = "") {
    std::vector<std::string> argv{test::Program(test::BinDir(), "veltra_stub_program"), "--fatal",
                                  kind};
    if (!folder.empty()) argv.push_back(folder);
    return test::Subprocess(argv);
}

TEST(GlobalExceptionHandlerFatal, LogsTheFailureAndExitsWithOne) {
    EXPECT_FALSE(platform::IsDebuggerAttached());
    auto child = FatalChild("plain");
    const auto result = child.Wait();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("! UNHANDLED EXCEPTION CAUGHT: std::runtime_error - fatal"),
              std::string::npos)
        << result.err;
}

// The fatal exit saves the chunk store of a running engine through the hook the engine
// registered with the application's handler object; a hook taken back no longer runs.
TEST(GlobalExceptionHandlerFatal, SavesTheRegisteredStoreBeforeTheProcessEnds) {
    test::TempDir dir;
    auto child = FatalChild("store", dir.Str());
    const auto result = child.Wait();
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const std::string text = test::ReadFile(dir.File("chunks.meta"));
    ASSERT_FALSE(text.empty()) << "the fatal path did not save the store";
    auto saved = download::ChunkMetadataManager::Parse(text);
    EXPECT_EQ(saved["big.db"].Chunks["big.db.part_2"]->Length.load(), 393'216);
    EXPECT_EQ(saved["big.db"].Chunks["big.db.part_2"]->Tail.load(), 99u);
    EXPECT_FALSE(platform::Stat(dir.File("removed-hook-ran")).exists);
}

// A hook that fails does not keep the others from running, nor the process from ending.
TEST(GlobalExceptionHandlerFatal, AFailingHookDoesNotStopTheOthers) {
    test::TempDir dir;
    auto child = FatalChild("hooks", dir.Str());
    const auto result = child.Wait();
    EXPECT_EQ(result.exitCode, 7) << result.err;
    EXPECT_EQ(test::ReadFile(dir.File("second-hook-ran")), "ran");
}

// With a debugger attached the fatal path holds the process for it to be inspected. The child
// waits for the debugger before it fails; half a second alive afterwards stands for "held" (an
// exit would come at once: nothing on the path waits).
TEST(GlobalExceptionHandlerFatal, ADebuggerHoldsTheProcessInsteadOfTheExit) {
    auto child = FatalChild("debugged");
    ASSERT_TRUE(child.WaitForOutput("ready"));
    test::Debugger debugger(child.Pid());
    ASSERT_TRUE(debugger.Attached());
    ASSERT_TRUE(child.WaitForOutput("attached"));
    EXPECT_FALSE(child.EndsWithin(std::chrono::milliseconds(500)))
        << "the process ended with a debugger attached";
}

}  // namespace
}  // namespace veltra
