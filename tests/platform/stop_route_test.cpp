#include "platform/stop_route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/latch.h"

namespace veltra::platform::detail {
namespace {

// The route is process-wide, and this test program never takes signals with it: each test sets
// its own handler and withdraws it at the end.
TEST(StopRoute, AWithdrawnHandlerIsNeverCalledAgain) {
    std::vector<StopSignal> seen;
    SetStopHandler([&](StopSignal s) { seen.push_back(s); });
    EXPECT_FALSE(SetStopHandler([&](StopSignal s) { seen.push_back(s); }))
        << "only the first handler of the process starts the taking of requests";
    EXPECT_TRUE(CallStopHandler(StopSignal::Terminate));
    SetStopHandler({});
    EXPECT_FALSE(CallStopHandler(StopSignal::Interrupt));
    EXPECT_EQ(seen, std::vector<StopSignal>{StopSignal::Terminate});
}

// What a handler refers to may go away once it is withdrawn: the withdrawal waits for a call that
// is running.
TEST(StopRoute, WithdrawingWaitsForARunningCall) {
    test::Latch entered(1), release(1);
    std::atomic<bool> returned{false};
    SetStopHandler([&](StopSignal) {
        entered.count_down();
        release.wait();
        returned = true;
    });
    std::thread call([] { CallStopHandler(StopSignal::Interrupt); });
    entered.wait();
    bool returnedBeforeWithdrawn = false;
    std::thread withdraw([&] {
        SetStopHandler({});
        returnedBeforeWithdrawn = returned;
    });
    release.count_down();
    withdraw.join();
    call.join();
    EXPECT_TRUE(returnedBeforeWithdrawn) << "the handler was withdrawn while it still ran";
}

}  // namespace
}  // namespace veltra::platform::detail
