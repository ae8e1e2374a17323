/*
 * Implements the worker pool, the first-in first-out semaphore and the buffer pool. Pool threads
 * take tasks from one queue under one mutex, while a timer thread moves delayed tasks into that
 * queue when due and, on shutdown, hands over every task still delayed before it ends. A released
 * semaphore slot goes straight to the oldest waiter's callback, which runs outside the lock on the
 * releasing thread. The buffer pool caps how many buffers are rented at once and reuses returned
 * ones, which come back zeroed.
 */
#include "download/concurrency.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace veltra::download {

WorkerPool::WorkerPool(std::size_t threads) {
    // Zero threads would leave posted tasks never run, so at least one thread is started.
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
    timer_ = std::thread([this] { RunTimer(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The timer is stopped and joined first: before ending it moves every delayed task into the
    // queue, so the workers woken next find them there.
    timerCv_.notify_all();
    timer_.join();
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::Post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
}

void WorkerPool::PostAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    if (delay.count() <= 0) {
        Post(std::move(task));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // After stopping, the timer may already have emptied delayed_ for good, so a late delayed
        // task is queued at once rather than lost.
        if (stopping_) {
            queue_.push_back(std::move(task));
        } else {
            delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
        }
    }
    // The timer is woken to wait for a possibly earlier deadline; a worker is woken for the
    // stopping case, where the task went straight to the queue.
    timerCv_.notify_all();
    cv_.notify_one();
}

void WorkerPool::Run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Woken by stopping with nothing queued: exit only once no delayed task can still
            // arrive.
            if (queue_.empty()) {
                if (delayed_.empty()) return;
                // The timer hands over what is left before it stops.
                cv_.wait(lock, [&] { return !queue_.empty() || delayed_.empty(); });
                if (queue_.empty()) return;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

void WorkerPool::RunTimer() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) {
            // Shutting down: what was delayed runs now rather than never.
            for (auto& [when, task] : delayed_) queue_.push_back(std::move(task));
            delayed_.clear();
            cv_.notify_all();
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        bool moved = false;
        // delayed_ is ordered by due time, so only the front needs checking: with tasks due at 10
        // ms and 20 ms and now at 15 ms, only the first moves.
        while (!delayed_.empty() && delayed_.begin()->first <= now) {
            queue_.push_back(std::move(delayed_.begin()->second));
            delayed_.erase(delayed_.begin());
            moved = true;
        }
        if (moved) cv_.notify_all();
        if (delayed_.empty())
            timerCv_.wait(lock);
        else
            timerCv_.wait_until(lock, delayed_.begin()->first);
    }
}

void AsyncSemaphore::WaitAsync(std::function<void()> granted) {
    {
        std::lock_guard lock(mutex_);
        // A newcomer never takes a free slot ahead of a callback already queued.
        if (count_ == 0 || !waiters_.empty()) {
            waiters_.push_back(std::move(granted));
            return;
        }
        --count_;
    }
    granted();
}

void AsyncSemaphore::Wait() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    WaitAsync([&] {
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

void AsyncSemaphore::Release(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                // With nobody waiting, the slot returns to the count.
                ++count_;
                continue;
            }
            // The slot passes straight to the longest waiter.
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        // Called outside the lock, so the callback may itself call WaitAsync or Release.
        next();
    }
}

std::size_t AsyncSemaphore::CurrentCount() const {
    std::lock_guard lock(mutex_);
    return count_;
}

BufferPool::BufferPool(std::size_t bufferSize, std::size_t maxBuffers)
    : bufferSize_(bufferSize), maxBuffers_(maxBuffers == 0 ? 1 : maxBuffers) {}

BufferPool::Buffer BufferPool::Rent(const std::function<bool()>& cancelled) {
    std::unique_lock lock(mutex_);
    while (outstanding_ >= maxBuffers_) {
        // The wait is timed, so cancellation is noticed within 50 ms even without a notify.
        if (cancelled && cancelled()) return nullptr;
        ++waiting_;
        cv_.wait_for(lock, std::chrono::milliseconds(50));
        --waiting_;
    }
    ++outstanding_;
    if (outstanding_ > peak_) peak_ = outstanding_;
    if (!free_.empty()) {
        Buffer b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    // A new buffer is allocated outside the lock; its slot is already counted in outstanding_.
    lock.unlock();
    return Buffer(new std::byte[bufferSize_]);
}

void BufferPool::Return(Buffer buffer, std::size_t used) {
    // Only the used bytes are cleared, so every buffer in free_ stays all zero; the default
    // SIZE_MAX is capped at bufferSize_.
    if (buffer) std::memset(buffer.get(), 0, std::min(used, bufferSize_));
    bool wake;
    {
        std::lock_guard lock(mutex_);
        // A null buffer still frees its slot, so a lost buffer does not shrink the pool's bound.
        if (buffer) free_.push_back(std::move(buffer));
        --outstanding_;
        wake = waiting_ > 0;
    }
    // Waking costs a system call per block; only pay it when someone waits.
    if (wake) cv_.notify_one();
}

std::size_t BufferPool::Outstanding() const {
    std::lock_guard lock(mutex_);
    return outstanding_;
}

std::size_t BufferPool::PeakOutstanding() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace veltra::download
