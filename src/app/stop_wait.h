#pragma once
// The one stop-aware wait of the program: a wait that ends when its time runs out, when its
// condition holds, or soon after its std::stop_token is stopped.
//
// It looks at the token between short sleeps instead of hooking a std::stop_callback in: the
// Windows build's standard library (mingw-w64's libstdc++ 12) loses wake-ups in its atomic
// waits, and a stop_callback destroyed while the stopping thread still runs it waits on one of
// those, so a stop during a wait could hang the waiter for good. The same goes for std::latch,
// std::barrier and the std:: semaphores: code built for Windows does not use them.
//
//   StopWait wait;
//   std::unique_lock lock(wait.Mutex());
//   wait.WaitFor(lock, stop, 500ms, [&] { return ready; });   // producer: set ready, NotifyAll()

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace veltra {

class StopWait {
public:
    StopWait() = default;
    StopWait(const StopWait&) = delete;
    StopWait& operator=(const StopWait&) = delete;

    // The mutex guarding the waiters' condition; hold it to change that condition.
    std::mutex& Mutex() noexcept { return mutex_; }
    // Wakes every waiter to check its condition again (after changing it under Mutex()).
    void NotifyAll() noexcept { cv_.notify_all(); }

    // With `lock` held on Mutex(): waits until `ready()` holds, `deadline` passes or `stop` is
    // stopped (seen within kStopCheck). Returns ready() as last seen.
    template <class Clock, class Duration, class Ready>
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::stop_token stop,
                   std::chrono::time_point<Clock, Duration> deadline, Ready ready) {
        while (!ready()) {
            if (stop.stop_requested()) return false;
            const auto now = Clock::now();
            if (now >= deadline) return false;
            auto until = deadline;
            if (stop.stop_possible() && deadline - now > kStopCheck) until = now + kStopCheck;
            cv_.wait_until(lock, until);
        }
        return true;
    }

    template <class Rep, class Period, class Ready>
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::stop_token stop,
                 std::chrono::duration<Rep, Period> timeout, Ready ready) {
        return WaitUntil(lock, std::move(stop), std::chrono::steady_clock::now() + timeout,
                         std::move(ready));
    }

    // How soon a stop ends a wait: short next to any stop a player sees, long enough that a
    // waiting thread costs nothing.
    static constexpr std::chrono::milliseconds kStopCheck{20};

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// Sleeps for `delay`, or less when `stop` is stopped; false when it was.
bool SleepFor(std::chrono::nanoseconds delay, std::stop_token stop);

// Calls `tick` every `period` on a thread of its own until destroyed. The destructor wakes the
// thread through the condition variable, not the token's polling, so whoever ends it (a command
// that has finished) does not wait out a poll interval; it returns once a running tick has.
class Periodic {
public:
    Periodic(std::chrono::milliseconds period, std::function<void()> tick);
    ~Periodic();
    Periodic(const Periodic&) = delete;
    Periodic& operator=(const Periodic&) = delete;

private:
    StopWait wait_;
    bool ended_ = false;  // under wait_.Mutex()
    std::thread thread_;
};

}  // namespace veltra
