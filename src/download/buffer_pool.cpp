/*
 * Hands out buffers of one fixed size under a single mutex, reusing returned ones from a free list
 * and counting rentals so Rent blocks at the bound. Return zeroes the used bytes before shelving a
 * buffer, and signals the condition variable only when a waiter is counted.
 */
#include "download/buffer_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace veltra::download {

BufferPool::BufferPool(std::size_t bufferSize, std::size_t maxBuffers)
    : bufferSize_(bufferSize), maxBuffers_(maxBuffers == 0 ? 1 : maxBuffers) {}

BufferPool::Buffer BufferPool::Rent(const std::function<bool()>& cancelled) {
    std::unique_lock lock(mutex_);
    while (outstanding_ >= maxBuffers_) {
        if (cancelled && cancelled()) return nullptr;
        ++waiting_;
        // The timed wait polls `cancelled` even when no Return ever signals.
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
    // The slot is already counted, so the allocation can run outside the lock.
    lock.unlock();
    return Buffer(new std::byte[bufferSize_]);
}

void BufferPool::Return(Buffer buffer, std::size_t used) {
    if (buffer) std::memset(buffer.get(), 0, std::min(used, bufferSize_));
    bool wake;
    {
        std::lock_guard lock(mutex_);
        if (buffer) free_.push_back(std::move(buffer));
        // A null buffer still frees a slot: the bound counts rentals, not stored buffers.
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
