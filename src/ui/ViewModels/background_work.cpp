#include "ViewModels/background_work.h"

#include "app/global_exception_handler.h"

namespace veltra::ui {

BackgroundWork::BackgroundWork(QObject* owner, std::size_t maxThreads)
    : owner_(owner), maxThreads_(maxThreads == 0 ? 1 : maxThreads) {
    // Never reallocated while a thread may read its slot.
    running_.resize(maxThreads_);
    threads_.reserve(maxThreads_);
}

BackgroundWork::~BackgroundWork() {
    StopAndWait();
}

void BackgroundWork::Post(std::function<void(std::stop_token)> run) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        queue_.push_back(Job{std::move(run), std::stop_source()});
        // A new thread only for a job no waiting thread will take, and never beyond the maximum.
        if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
            const std::size_t slot = threads_.size();
            threads_.emplace_back([this, slot] { Loop(slot); });
        }
    }
    wake_.notify_one();
}

void BackgroundWork::Loop(std::size_t slot) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        --idle_;
        if (closed_) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        running_[slot] = job.stop;
        lock.unlock();
        try {
            job.run(job.stop.get_token());
        } catch (...) {
            // Work nobody waits for, or a result that could not be posted: handled here.
            GlobalExceptionHandler::LogException(std::current_exception());
        }
        // What the job holds goes before the next one starts.
        job = Job{};
        lock.lock();
        running_[slot].reset();
    }
}

void BackgroundWork::RequestStop() {
    std::vector<std::stop_source> stops;
    {
        std::lock_guard lock(mutex_);
        for (const Job& job : queue_) stops.push_back(job.stop);
        for (const auto& source : running_)
            if (source) stops.push_back(*source);
    }
    // Outside the lock: a job's stop callbacks run here and may take their own locks.
    for (std::stop_source& stop : stops) stop.request_stop();
}

void BackgroundWork::StopAndWait() {
    std::vector<std::stop_source> stops;
    std::deque<Job> dropped;
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        *alive_ = false;
        dropped.swap(queue_);
        for (const auto& source : running_)
            if (source) stops.push_back(*source);
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::stop_source& stop : stops) stop.request_stop();
    // Each thread ends its job and leaves; the dropped jobs' captures go after that.
    for (std::jthread& thread : threads) thread.join();
}

std::size_t BackgroundWork::ThreadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace veltra::ui
