#pragma once
// The target file of one chunked download. Parts hand it blocks tagged with their file offset;
// one consumer at a time (a strand on a shared I/O pool) writes them in the order they were
// queued, at their offsets. The part records learn their new lengths only once the bytes are
// written and flushed, so a stored length never covers bytes that are not on disk.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "download/buffer_pool.h"
#include "download/chunk_metadata_manager.h"
#include "download/constants.h"
#include "download/sha256.h"
#include "download/work_queue.h"
#include "platform/platform.h"

namespace veltra::download {

// Produce on a writer that no longer takes blocks (disposed, destroyed or failed).
class WriterStoppedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WriterOptions {
    // Pool that runs the consumer; null gives the writer a one-thread pool of its own.
    WorkQueue* io = nullptr;
    // Pool the blocks' buffers return to; null gives the writer its own (bounded) pool.
    BufferPool* buffers = nullptr;
    // Written bytes after which the file is flushed and the part records advanced.
    std::int64_t flushEveryBytes = 16LL * 1024 * 1024;
    // Written bytes wait at most this long for their flush (0: only flushEveryBytes counts).
    std::chrono::milliseconds flushInterval{0};
    // Called (on the consumer) after each such flush, e.g. to save the store.
    std::function<void()> onFlushed;
    // Reserve real disk blocks for a new or resized target.
    bool preallocate = true;
};

// What a block means for its part's record once the block is durable.
struct WriterLengthMark {
    std::shared_ptr<ChunkMetadata> record;
    std::uint64_t epoch = 0;
    std::int64_t length = 0;     // the record's Length once this block is on disk
    std::int64_t partStart = 0;  // the part's first byte in the file
};

class ChunkMappedFileWriter {
public:
    using Options = WriterOptions;
    using LengthMark = WriterLengthMark;

    // Opens or creates `path`. An empty file gets `length` (IsNew); a file of `length` bytes
    // modified after `created` (a write the stamp did not follow yet) stays as it is
    // (WrittenAfterStamp); any other file whose stamps differ from `created` gets `length`,
    // content kept (IsUpdated); a file with our stamps stays as it is. Then stamps the file with
    // `created`.
    ChunkMappedFileWriter(std::string path, std::int64_t length, platform::FileTime created,
                          Options options);
    ChunkMappedFileWriter(std::string path, std::int64_t length, platform::FileTime created);
    ~ChunkMappedFileWriter();
    ChunkMappedFileWriter(const ChunkMappedFileWriter&) = delete;
    ChunkMappedFileWriter& operator=(const ChunkMappedFileWriter&) = delete;

    void Start();
    // Queues one block without waiting. Throws std::invalid_argument naming "mem" or "pos", and
    // WriterStoppedError when the writer is not working; a refused block is returned to the
    // pool, never written.
    void Produce(BufferPool::Buffer mem, std::int64_t pos, std::int32_t count,
                 LengthMark mark = {});
    // Rents a buffer from the writer's pool (waits while the bytes in flight are at their bound).
    BufferPool::Buffer Rent(const std::function<bool()>& cancelled = {});
    // Gives back a rented buffer that was not produced.
    void Return(BufferPool::Buffer buffer) { options_.buffers->Return(std::move(buffer)); }
    // A part starting over: its record drops to 0 and acknowledgements of older blocks are ignored.
    void ResetPart(ChunkMetadata& record);
    // Digest of chunk k's window, read at explicit offsets from the open file. Throws
    // WriterStoppedError once the file is closed.
    std::string ChunkDigest(std::uint32_t k, std::int64_t chunkSize) const;
    // XXH3-64 of the part's last 64 KiB below `length` as the file holds them now (what a
    // record's Tail must match). Throws WriterStoppedError once the file is closed.
    std::uint64_t PartTail(std::int64_t partStart, std::int64_t length) const;
    // Feeds [offset, offset + length) of the file as it holds them now into `sha`; false when
    // `stop` came first. Throws WriterStoppedError once the file is closed.
    bool HashRange(Sha256& sha, std::int64_t offset, std::int64_t length,
                   std::stop_token stop = {}) const;

    // Stops taking blocks, writes every queued one, flushes, advances the records, stamps the
    // file again and closes it. Raises the consumer's error. A second call does nothing.
    void Dispose();
    // Dispose (errors swallowed), then deletes the file. A second call does nothing.
    void Destroy();

    bool IsNew() const noexcept { return isNew_; }
    bool IsUpdated() const noexcept { return isUpdated_; }
    bool WrittenAfterStamp() const noexcept { return writtenAfterStamp_; }
    bool IsWorking() const noexcept { return working_.load(); }
    bool IsDisposed() const noexcept { return disposed_.load(); }
    bool IsDestroyed() const noexcept { return destroyed_.load(); }
    const std::string& Path() const noexcept { return path_; }

private:
    struct Block {
        BufferPool::Buffer mem;
        std::int64_t pos = 0;
        std::int32_t count = 0;
        LengthMark mark;
    };

    void Drain();
    void FlushAndAdvance();  // once the consumer has finished
    void FlushInBackground(const std::map<ChunkMetadata*, LengthMark>& marks);
    // The tails of the marks' parts, read from the flushed file (0 where it cannot be read).
    std::map<ChunkMetadata*, std::uint64_t> TailsOf(
        const std::map<ChunkMetadata*, LengthMark>& marks) const;
    void ApplyMarks(const std::map<ChunkMetadata*, LengthMark>& marks,
                    const std::map<ChunkMetadata*, std::uint64_t>& tails);  // under mutex_

    std::string path_;
    std::int64_t length_;
    platform::FileTimes stamps_;
    Options options_;
    std::unique_ptr<WorkQueue> ownIo_;
    std::unique_ptr<BufferPool> ownBuffers_;
    platform::File file_;

    // Readers of the open file (digests) against its closing.
    mutable platform::SharedMutex handleMutex_;
    bool closed_ = false;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<Block> queue_;
    bool draining_ = false;
    bool flushing_ = false;
    bool accepting_ = false;
    std::exception_ptr error_;
    std::int64_t unflushed_ = 0;
    std::chrono::steady_clock::time_point lastFlush_ = std::chrono::steady_clock::now();
    std::map<ChunkMetadata*, LengthMark> pendingMarks_;

    bool isNew_ = false;
    bool isUpdated_ = false;
    bool writtenAfterStamp_ = false;
    std::atomic<bool> working_{false};
    std::atomic<bool> disposed_{false};
    std::atomic<bool> destroyed_{false};
    std::mutex disposeMutex_;
};

}  // namespace veltra::download
