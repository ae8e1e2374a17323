#pragma once
// Bounded concurrency for the engine: a fixed pool of worker threads, a first-in first-out
// counting semaphore whose waiters hold no thread, a small completion type, and a pool of
// transfer buffers with a hard bound on the bytes in flight.
//
// Nothing here blocks a pool thread while it waits for another pool task, so any number of work
// items runs on a fixed number of threads without deadlock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace veltra::download {

// A fixed number of threads running posted tasks in order, plus delayed tasks.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    // Runs what is queued (delayed tasks at once), then joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void Post(std::function<void()> task);
    void PostAfter(std::chrono::milliseconds delay, std::function<void()> task);
    std::size_t ThreadCount() const noexcept { return threads_.size(); }

private:
    void Run();
    void RunTimer();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable timerCv_;
    std::deque<std::function<void()>> queue_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> delayed_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::thread timer_;
};

// A counting semaphore. Waiters are served in the order they began to wait; an asynchronous
// waiter is a callback, so waiting holds no thread.
class AsyncSemaphore {
public:
    explicit AsyncSemaphore(std::size_t initialCount) : count_(initialCount) {}

    // Calls `granted` once a slot is held: at once on this thread when one is free, otherwise on
    // the thread that releases the slot. Keep `granted` short (post the real work).
    void WaitAsync(std::function<void()> granted);
    // Blocks the calling thread until a slot is held (same queue as WaitAsync).
    void Wait();
    void Release(std::size_t count = 1);
    std::size_t CurrentCount() const;

private:
    mutable std::mutex mutex_;
    std::size_t count_;
    std::deque<std::function<void()>> waiters_;
};

// The result of an operation that completes once: a value or an error.
template <class T>
class Task {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        std::vector<std::function<void()>> continuations;
    };

public:
    Task() : state_(std::make_shared<State>()) {}

    void SetValue(T value) {
        Finish([&](State& s) { s.value = std::move(value); });
    }
    void SetError(std::exception_ptr error) {
        Finish([&](State& s) { s.error = error; });
    }

    bool IsDone() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }
    void Wait() const {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->done; });
    }
    // Waits, then returns the value or rethrows the error.
    T Get() const {
        Wait();
        if (state_->error) std::rethrow_exception(state_->error);
        return *state_->value;
    }
    // Runs `fn` once the task is done: at once when it already is, else on the completing thread.
    void OnDone(std::function<void()> fn) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->done) {
                state_->continuations.push_back(std::move(fn));
                return;
            }
        }
        fn();
    }

private:
    template <class F>
    void Finish(F&& set) {
        std::vector<std::function<void()>> continuations;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->done) return;
            set(*state_);
            state_->done = true;
            continuations.swap(state_->continuations);
        }
        state_->cv.notify_all();
        for (auto& fn : continuations) fn();
    }

    std::shared_ptr<State> state_;
};

// Calls `fn` once every task is done (at once for none).
template <class T>
void WhenAll(const std::vector<Task<T>>& tasks, std::function<void()> fn) {
    if (tasks.empty()) {
        fn();
        return;
    }
    struct Counter {
        std::mutex mutex;
        std::size_t left;
        std::function<void()> fn;
    };
    auto counter = std::make_shared<Counter>();
    counter->left = tasks.size();
    counter->fn = std::move(fn);
    for (const auto& task : tasks) {
        task.OnDone([counter] {
            bool last;
            {
                std::lock_guard lock(counter->mutex);
                last = --counter->left == 0;
            }
            if (last) counter->fn();
        });
    }
}

// One task per item, in item order. Each waits for a slot of `semaphore` (FIFO, holding no
// thread), runs `body` on `pool`, returns the slot whether body succeeded or threw, and completes
// with body's flag or error. No items: the semaphore is never touched.
template <class Item, class Body>
std::vector<Task<bool>> WithMaxConcurrency(const std::vector<Item>& items,
                                           AsyncSemaphore& semaphore, WorkerPool& pool, Body body) {
    std::vector<Task<bool>> tasks;
    tasks.reserve(items.size());
    auto shared = std::make_shared<Body>(std::move(body));
    for (const auto& item : items) {
        Task<bool> task;
        tasks.push_back(task);
        semaphore.WaitAsync([&semaphore, &pool, shared, item, task]() mutable {
            pool.Post([&semaphore, shared, item, task]() mutable {
                bool result = false;
                std::exception_ptr error;
                try {
                    result = (*shared)(item);
                } catch (...) {
                    error = std::current_exception();
                }
                semaphore.Release();
                if (error)
                    task.SetError(error);
                else
                    task.SetValue(result);
            });
        });
    }
    return tasks;
}

// Transfer buffers of one fixed size, reused instead of allocated per block. At most `maxBuffers`
// exist at once: Rent waits while all are out, which bounds the memory queued for writing.
class BufferPool {
public:
    using Buffer = std::unique_ptr<std::byte[]>;

    BufferPool(std::size_t bufferSize, std::size_t maxBuffers);

    std::size_t BufferSize() const noexcept { return bufferSize_; }
    std::size_t MaxBuffers() const noexcept { return maxBuffers_; }
    // A buffer of BufferSize bytes; waits while MaxBuffers are rented. Returns null when
    // `cancelled` turns true while waiting (checked at least every 50 ms).
    Buffer Rent(const std::function<bool()>& cancelled = {});
    // Takes a buffer back, clearing its first `used` bytes (the rest is still clear from the
    // last return); the default clears all of it.
    void Return(Buffer buffer, std::size_t used = SIZE_MAX);
    std::size_t Outstanding() const;
    std::size_t PeakOutstanding() const;

private:
    const std::size_t bufferSize_;
    const std::size_t maxBuffers_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Buffer> free_;
    std::size_t outstanding_ = 0;
    std::size_t waiting_ = 0;
    std::size_t peak_ = 0;
};

}  // namespace veltra::download
