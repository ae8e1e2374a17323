#include "app/global_exception_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/logger.h"
#include "download/chunk_metadata_manager.h"
#include "platform/platform.h"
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
        ::testing::ExitedWithCode(1),
        "UNHANDLED EXCEPTION CAUGHT: std::runtime_error - worker died(.|\n)*exit handler ran");
}

}  // namespace
}  // namespace veltra

namespace veltra {
namespace {

// Forks a child that meets a fatal failure; `traced` makes this test its debugger first.
// Returns the child's exit code, or -1 while it is still alive after half a second.
int FatalInChild(bool traced) {
    const pid_t child = fork();
    if (child == 0) {
        if (traced) ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        GlobalExceptionHandler::HandleFatal(std::make_exception_ptr(std::runtime_error("fatal")));
    }
    int status = 0;
    for (int i = 0; i < 50; ++i) {
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

// The fatal exit saves the chunk store of a running engine through the hook the engine
// registered with the application's handler object; a hook taken back no longer runs.
TEST(GlobalExceptionHandlerFatal, SavesTheRegisteredStoreBeforeTheProcessEnds) {
    test::TempDir dir;
    const std::string removedMarker = dir.File("removed-hook-ran");
    const pid_t child = fork();
    if (child == 0) {
        GlobalExceptionHandler handler;
        handler.Install();
        download::ChunkMetadataManager store(dir.Str());
        store.GetOrCreateChunk("big.db", "big.db.part_2")->Advance(393'216, 99);
        // Registered and taken back, like an engine that has ended.
        {
            GlobalExceptionHandler::SaveHook ended(
                handler, [removedMarker] { std::ofstream(removedMarker) << "ran"; });
        }
        GlobalExceptionHandler::SaveHook running(handler, [&store] { store.TrySave(); });
        GlobalExceptionHandler::HandleFatal(std::make_exception_ptr(std::runtime_error("fatal")));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string text = test::ReadFile(dir.File("chunks.meta"));
    ASSERT_FALSE(text.empty()) << "the fatal path did not save the store";
    auto saved = download::ChunkMetadataManager::Parse(text);
    EXPECT_EQ(saved["big.db"].Chunks["big.db.part_2"]->Length.load(), 393'216);
    EXPECT_EQ(saved["big.db"].Chunks["big.db.part_2"]->Tail.load(), 99u);
    EXPECT_FALSE(platform::Stat(removedMarker).exists);
}

// A hook that fails does not keep the others from running, nor the process from ending.
TEST(GlobalExceptionHandlerFatal, AFailingHookDoesNotStopTheOthers) {
    test::TempDir dir;
    const std::string marker = dir.File("second-hook-ran");
    const pid_t child = fork();
    if (child == 0) {
        GlobalExceptionHandler handler;
        handler.Install();
        GlobalExceptionHandler::SaveHook failing(handler,
                                                 [] { throw std::runtime_error("disk gone"); });
        GlobalExceptionHandler::SaveHook writing(handler,
                                                 [marker] { std::ofstream(marker) << "ran"; });
        GlobalExceptionHandler::ExitWithFailure(7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(test::ReadFile(marker), "ran");
}

TEST(GlobalExceptionHandlerFatal, ExitsWithOneUnlessADebuggerHoldsTheProcess) {
    EXPECT_FALSE(platform::IsDebuggerAttached());
    EXPECT_EQ(FatalInChild(false), 1);
    EXPECT_EQ(FatalInChild(true), -1) << "with a debugger attached the process stays alive";
}

}  // namespace
}  // namespace veltra
