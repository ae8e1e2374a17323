#pragma once
// A one-use latch for tests that also run in the Windows build. std::latch waits through the
// standard library's atomic wait, which in mingw-w64's libstdc++ 12 loses wake-ups: a test could
// hang on its own latch. This one is a counter under a mutex and a condition variable.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace veltra::test {

class Latch {
public:
    explicit Latch(std::ptrdiff_t count) : count_(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void count_down(std::ptrdiff_t n = 1) {
        std::lock_guard lock(mutex_);
        count_ -= n;
        if (count_ <= 0) zero_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        zero_.wait(lock, [this] { return count_ <= 0; });
    }
    void arrive_and_wait(std::ptrdiff_t n = 1) {
        count_down(n);
        wait();
    }

private:
    std::mutex mutex_;
    std::condition_variable zero_;
    std::ptrdiff_t count_;
};

}  // namespace veltra::test
