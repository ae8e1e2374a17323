#include "app/stop_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/latch.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;

// A wait far longer than any test run: only the stop can end it (a hang fails by the timeout).
constexpr auto kForever = 10min;

TEST(StopWait, ALongWaitEndsWhenStopIsRequestedFromAnotherThread) {
    StopWait wait;
    std::stop_source stop;
    std::promise<void> waiting;
    std::jthread stopper([&, entered = waiting.get_future()]() mutable {
        entered.wait();
        stop.request_stop();
    });
    std::unique_lock lock(wait.Mutex());
    bool told = false;
    const bool ready = wait.WaitFor(lock, stop.get_token(), kForever, [&] {
        // The first check runs under the mutex, just before the wait sleeps.
        if (!told) waiting.set_value();
        told = true;
        return false;
    });
    EXPECT_FALSE(ready);
    EXPECT_TRUE(stop.stop_requested());
    EXPECT_TRUE(lock.owns_lock());
}

TEST(StopWait, ConditionMadeTrueUnderTheMutexEndsTheWait) {
    StopWait wait;
    std::stop_source stop;
    bool ready = false;
    std::jthread producer([&] {
        {
            std::lock_guard lock(wait.Mutex());
            ready = true;
        }
        wait.NotifyAll();
    });
    std::unique_lock lock(wait.Mutex());
    EXPECT_TRUE(wait.WaitFor(lock, stop.get_token(), kForever, [&] { return ready; }));
    EXPECT_FALSE(stop.stop_requested());
}

TEST(StopWait, AlreadyStoppedOrTimeUpReturnsWithoutTheCondition) {
    StopWait wait;
    std::stop_source stopped;
    stopped.request_stop();
    std::unique_lock lock(wait.Mutex());
    EXPECT_FALSE(wait.WaitFor(lock, stopped.get_token(), kForever, [] { return false; }));
    // No stop possible at all: the time ends it.
    EXPECT_FALSE(wait.WaitFor(lock, std::stop_token{}, 1ms, [] { return false; }));
    // A condition that already holds wins over a stop.
    EXPECT_TRUE(wait.WaitFor(lock, stopped.get_token(), kForever, [] { return true; }));
}

TEST(StopWait, SleepForEndsOnStopAndOtherwiseSleepsItsTime) {
    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    EXPECT_FALSE(SleepFor(kForever, stop.get_token()));
    EXPECT_TRUE(SleepFor(1ms, std::stop_token{}));
    EXPECT_TRUE(SleepFor(0ms, std::stop_token{}));
    EXPECT_FALSE(SleepFor(0ms, stop.get_token()));
}

// Stops that land anywhere around the wait (before it hooks the stop in, while it hooks it in,
// before its sleep, inside its sleep) all end it; a missed wake-up hangs a round.
TEST(StopWait, EveryStopRacingAWaitEndsIt) {
    constexpr int kRounds = 2000;
    for (int round = 0; round < kRounds; ++round) {
        StopWait wait;
        std::stop_source stop;
        test::Latch start(2);
        std::jthread stopper([&] {
            start.arrive_and_wait();
            stop.request_stop();
        });
        start.arrive_and_wait();
        std::unique_lock lock(wait.Mutex());
        ASSERT_FALSE(wait.WaitFor(lock, stop.get_token(), kForever, [] { return false; }))
            << "round " << round;
    }
}

TEST(StopWait, ManyWaitersOnOneStopAllEnd) {
    StopWait wait;
    std::stop_source stop;
    constexpr int kWaiters = 8;
    test::Latch waiting(kWaiters);
    std::atomic<int> ended{0};
    {
        std::vector<std::jthread> waiters;
        for (int i = 0; i < kWaiters; ++i) {
            waiters.emplace_back([&] {
                waiting.count_down();
                if (!SleepFor(kForever, stop.get_token())) ++ended;
            });
        }
        waiting.wait();
        stop.request_stop();
    }
    EXPECT_EQ(ended.load(), kWaiters);
}

// The ticks come one after another on their thread until the owner ends it; ending does not wait
// for the next tick's time (a period longer than any test run: only the wake-up can end it).
TEST(Periodic, TicksUntilDestroyedAndEndsWithoutWaitingOutThePeriod) {
    std::mutex mutex;
    std::condition_variable cv;
    int ticks = 0;
    {
        const Periodic periodic(1ms, [&] {
            std::lock_guard lock(mutex);
            ++ticks;
            cv.notify_all();
        });
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 2min, [&] { return ticks >= 3; }));
    }
    const int afterEnd = ticks;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks, afterEnd) << "a tick after the destructor returned";

    bool ticked = false;
    {
        const Periodic idle(kForever, [&] { ticked = true; });
    }
    EXPECT_FALSE(ticked);
}

}  // namespace
}  // namespace veltra
