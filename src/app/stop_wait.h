#pragma once
// The one stop-aware wait of the program: a wait that ends when its time runs out, when its
// condition holds, or as soon as its std::stop_token is stopped.
//
// Built from std::mutex + std::condition_variable and a std::stop_callback that takes the mutex
// before it notifies, so a stop requested between the waiter's last check and its sleep is
// never missed. (condition_variable_any's stop_token wait missed that wake-up now and then under
// Wine.)
//
//   StopWait wait;
//   std::unique_lock lock(wait.Mutex());
//   wait.WaitFor(lock, stop, 500ms, [&] { return ready; });   // producer: set ready, NotifyAll()

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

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
    // stopped. Returns ready() as last seen. `lock` is released briefly while the stop is hooked
    // in and out (the hook takes the mutex itself), so `ready` is checked again after that.
    template <class Clock, class Duration, class Ready>
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::stop_token stop,
                   std::chrono::time_point<Clock, Duration> deadline, Ready ready) {
        if (ready()) return true;
        if (stop.stop_requested()) return false;
        std::optional<std::stop_callback<Wake>> hook;
        if (stop.stop_possible()) {
            lock.unlock();
            // Runs at once here when the stop came meanwhile: it must not find the mutex held.
            hook.emplace(stop, Wake{this});
            lock.lock();
        }
        const bool result = cv_.wait_until(lock, deadline, [&] {
            return ready() || stop.stop_requested();
        }) && ready();
        if (hook) {
            // Unhooking waits for a hook that is running, and that one wants the mutex.
            lock.unlock();
            hook.reset();
            lock.lock();
            return ready();
        }
        return result;
    }

    template <class Rep, class Period, class Ready>
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::stop_token stop,
                 std::chrono::duration<Rep, Period> timeout, Ready ready) {
        return WaitUntil(lock, std::move(stop), std::chrono::steady_clock::now() + timeout,
                         std::move(ready));
    }

private:
    struct Wake {
        StopWait* wait;
        void operator()() const noexcept {
            // Taking the mutex orders this after the waiter's check or inside its sleep.
            { std::lock_guard lock(wait->mutex_); }
            wait->cv_.notify_all();
        }
    };

    std::mutex mutex_;
    std::condition_variable cv_;
};

// Sleeps for `delay`, or less when `stop` is stopped; false when it was.
bool SleepFor(std::chrono::nanoseconds delay, std::stop_token stop);

}  // namespace veltra
