#pragma once
// A fixed number of worker threads (std::jthread) running posted jobs in the order they were
// posted. The number of threads never depends on the amount of work. Used for the writers' disk
// work; transfers run on threads of their own (see DownloadEngine).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace veltra::download {

// `wanted` threads, but never more than the hardware runs at once (and at least one): CPU-bound
// work (hashing, checking files) gains nothing from more.
std::size_t BoundedByHardware(std::size_t wanted);

class WorkQueue {
public:
    explicit WorkQueue(std::size_t threads);
    // Runs every queued job (and what those jobs post), then joins the threads.
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void Post(std::function<void()> job);
    std::size_t ThreadCount() const noexcept { return threads_.size(); }

private:
    void Run();

    std::mutex mutex_;
    // A plain condition variable and a flag set under the mutex: the stop_token overload of
    // condition_variable_any's wait hooks a std::stop_callback in, whose removal waits in the
    // Windows build's atomic wait, which loses wake-ups (see app/stop_wait.h); it left the
    // destructor joining forever.
    std::condition_variable cv_;
    bool stopping_ = false;
    std::deque<std::function<void()>> queue_;
    std::vector<std::jthread> threads_;  // last: stopped and joined first
};

}  // namespace veltra::download
