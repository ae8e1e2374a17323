#pragma once
// Transfer buffers of one size, reused, with a hard bound on how many are out: the bound on the
// memory queued for writing.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace veltra::download {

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
