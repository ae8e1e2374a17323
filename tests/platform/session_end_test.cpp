// The end of a Windows session (log-off, shut-down) reaches a program with windows as window
// messages; a program that took the stop requests gets WM_ENDSESSION as a stop request and has
// stopped in order before Windows may end it.
#include "support/session_end.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace veltra::test {
namespace {

#ifdef _WIN32
std::string ReadText(const std::string& path) {
    std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}
#endif

struct SessionEndCase {
    const char* name;
    bool logOff;          // else shut-down
    bool cancelledFirst;  // an end cancelled by another program comes first
};

void PrintTo(const SessionEndCase& c, std::ostream* out) {
    *out << c.name;
}

class SessionEndTest : public ::testing::TestWithParam<SessionEndCase> {};

TEST_P(SessionEndTest, TheProgramHasStoppedInOrderWhenWmEndSessionReturns) {
#ifndef _WIN32
    GTEST_SKIP() << "the session's end comes as window messages on Windows only (POSIX desktops "
                    "send SIGHUP, tested with the window)";
#else
    const SessionEndCase& c = GetParam();
    const SessionEndKind kind = c.logOff ? SessionEndKind::LogOff : SessionEndKind::ShutDown;
    TempDir dir;
    const std::string marker = dir.File("stopped");
    Subprocess child({Program(BinDir(), "veltra_stub_program"), "--stop", marker});
    ASSERT_TRUE(child.WaitForOutput("ready"));

    if (c.cancelledFirst) {
        const SessionEndDelivery cancelled = DeliverSessionEnd(child.Pid(), kind, false);
        ASSERT_GE(cancelled.windows, 1) << "the program has no top-level window to be told on";
        EXPECT_TRUE(cancelled.agreed) << cancelled;
        // Nothing ended: every window answered.
        EXPECT_EQ(cancelled.ended, cancelled.windows) << cancelled;
        EXPECT_FALSE(std::filesystem::exists(platform::PathFromUtf8(marker)));
    }

    const SessionEndDelivery delivery = DeliverSessionEnd(child.Pid(), kind, true);
    ASSERT_GE(delivery.windows, 1) << "the program has no top-level window to be told on";
    EXPECT_TRUE(delivery.agreed) << delivery;
    EXPECT_GE(delivery.ended, 1) << delivery;
    EXPECT_FALSE(delivery.timedOut) << delivery;
    // Windows may end the process the moment WM_ENDSESSION returns: the ordered stop's last write
    // is already there, and it saw the one request.
    ASSERT_TRUE(std::filesystem::exists(platform::PathFromUtf8(marker)));
    EXPECT_EQ(ReadText(marker), "WM_ENDSESSION\n");

    const ProcessResult result = child.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Once per request: a cancelled end raised none.
    EXPECT_EQ(Count(result.out, "request "), 1) << result.out;
    EXPECT_EQ(Count(result.out, "request WM_ENDSESSION"), 1) << result.out;
#endif
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionEndTest,
                         ::testing::Values(SessionEndCase{"LogOff", true, false},
                                           SessionEndCase{"ShutDownAfterACancelledEnd", false,
                                                          true}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(SessionEnd, AStopThatDoesNotEndHoldsTheSessionBackOnlyForABoundedTime) {
#ifndef _WIN32
    GTEST_SKIP() << "the session's end comes as window messages on Windows only";
#else
    TempDir dir;
    const std::string marker = dir.File("stopped");
    Subprocess child({Program(BinDir(), "veltra_stub_program"), "--stop", marker, "hang"});
    ASSERT_TRUE(child.WaitForOutput("ready"));

    const SessionEndDelivery delivery =
        DeliverSessionEnd(child.Pid(), SessionEndKind::LogOff, true);
    ASSERT_GE(delivery.windows, 1) << "the program has no top-level window to be told on";
    EXPECT_TRUE(delivery.agreed) << delivery;
    // The stop never finishes, yet WM_ENDSESSION came back (after platform::
    // kSessionEndBoundMilliseconds, well within the helper's minute) from every window of the
    // process, which is still there: Windows is not held forever.
    EXPECT_EQ(delivery.ended, delivery.windows) << delivery;
    EXPECT_FALSE(delivery.timedOut) << delivery;
    EXPECT_TRUE(child.WaitForOutput("request WM_ENDSESSION"));
    EXPECT_FALSE(std::filesystem::exists(platform::PathFromUtf8(marker)));
    child.Kill();
    child.Wait();
#endif
}

}  // namespace
}  // namespace veltra::test
