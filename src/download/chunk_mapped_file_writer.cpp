#include "download/chunk_mapped_file_writer.h"

#include "download/file_hasher.h"

namespace veltra::download {

namespace {
constexpr std::size_t kBlockSize = kWriteBlockSize;
// Under 16 MiB of blocks in flight per pool.
constexpr std::size_t kMaxBlocks = (16 * 1024 * 1024) / kBlockSize - 2;
}  // namespace

ChunkMappedFileWriter::ChunkMappedFileWriter(std::string path, std::int64_t length,
                                             platform::FileTime created)
    : ChunkMappedFileWriter(std::move(path), length, created, Options{}) {}

ChunkMappedFileWriter::ChunkMappedFileWriter(std::string path, std::int64_t length,
                                             platform::FileTime created, Options options)
    : path_(std::move(path)),
      length_(length),
      stamps_{created, created},
      options_(std::move(options)) {
    if (!options_.io) {
        ownIo_ = std::make_unique<WorkQueue>(1);
        options_.io = ownIo_.get();
    }
    if (!options_.buffers) {
        ownBuffers_ = std::make_unique<BufferPool>(kBlockSize, kMaxBlocks);
        options_.buffers = ownBuffers_.get();
    }
    // A link in the file's place is removed (not what it leads to): parts are never written
    // through one.
    if (platform::Stat(path_).isLink) platform::RemoveFile(path_);
    file_ = platform::File(path_, platform::OpenMode::ReadWrite);
    const auto size = file_.Size();
    const auto resize = [&] {
        if (options_.preallocate) file_.Preallocate(static_cast<std::uint64_t>(length_));
        if (file_.Size() != static_cast<std::uint64_t>(length_))
            file_.SetLength(static_cast<std::uint64_t>(length_));
    };
    if (size == 0) {
        resize();
        isNew_ = true;
    } else {
        const auto times = platform::Stat(path_).times;
        if (times.creation != created || times.lastWrite != created) {
            if (size == static_cast<std::uint64_t>(length_) && times.lastWrite > created) {
                // Written after its last stamp: on POSIX every write moves the modification
                // time, and a kill between a write and the stamp that follows leaves it so.
                // Another upload's copy carries that upload's earlier time instead. Whether the
                // bytes are ours is for the stored tails to say, not the stamp.
                writtenAfterStamp_ = true;
            } else {
                resize();
                isUpdated_ = true;
            }
        }
    }
    file_.SetTimes(stamps_);
}

ChunkMappedFileWriter::~ChunkMappedFileWriter() {
    try {
        Dispose();
    } catch (...) {
    }
    // ownIo_ joins its thread before the members the consumer uses go away.
    ownIo_.reset();
}

void ChunkMappedFileWriter::Start() {
    std::lock_guard lock(mutex_);
    if (working_ || disposed_) return;
    accepting_ = true;
    working_ = true;
}

BufferPool::Buffer ChunkMappedFileWriter::Rent(const std::function<bool()>& cancelled) {
    return options_.buffers->Rent(cancelled);
}

void ChunkMappedFileWriter::Produce(BufferPool::Buffer mem, std::int64_t pos, std::int32_t count,
                                    LengthMark mark) {
    if (!mem) throw std::invalid_argument("Value cannot be null. (Parameter 'mem')");
    if (pos < 0) {
        options_.buffers->Return(std::move(mem));
        throw std::invalid_argument(
            "Specified argument was out of the range of valid values. (Parameter 'pos')");
    }
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (!accepting_ || error_) {
            options_.buffers->Return(std::move(mem));
            throw WriterStoppedError("The writer of '" + path_ + "' takes no more blocks");
        }
        queue_.push_back(Block{std::move(mem), pos, count, std::move(mark)});
        if (!draining_) {
            draining_ = true;
            schedule = true;
        }
    }
    if (schedule) options_.io->Post([this] { Drain(); });
}

void ChunkMappedFileWriter::Drain() {
    for (;;) {
        Block block;
        bool failed;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                draining_ = false;
                idle_.notify_all();
                return;
            }
            block = std::move(queue_.front());
            queue_.pop_front();
            failed = error_ != nullptr;
        }
        if (!failed) {
            try {
                file_.WriteAt(static_cast<std::uint64_t>(block.pos),
                              std::span<const std::byte>(block.mem.get(),
                                                         static_cast<std::size_t>(block.count)));
                // POSIX moves the modification time on every write; keep our stamp on the file
                // so a partial file left by a crash is still recognised as ours.
                file_.SetTimes(stamps_);
                bool flush = false;
                std::map<ChunkMetadata*, LengthMark> marks;
                {
                    std::lock_guard lock(mutex_);
                    if (block.mark.record) {
                        // Blocks of one part are queued in order, so the last one wins.
                        pendingMarks_[block.mark.record.get()] = block.mark;
                    }
                    unflushed_ += block.count;
                    const auto now = std::chrono::steady_clock::now();
                    const bool due = unflushed_ >= options_.flushEveryBytes ||
                                     (options_.flushInterval.count() > 0 &&
                                      now - lastFlush_ >= options_.flushInterval);
                    if (due && !flushing_) {
                        lastFlush_ = now;
                        // Flush on another thread while this one keeps writing: the disk
                        // works while the queue drains. Only marks of blocks written so far go
                        // with it.
                        flush = true;
                        flushing_ = true;
                        unflushed_ = 0;
                        marks.swap(pendingMarks_);
                    }
                }
                if (flush)
                    options_.io->Post(
                        [this, marks = std::move(marks)] { FlushInBackground(marks); });
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!error_) error_ = std::current_exception();
                accepting_ = false;
                working_ = false;
            }
        }
        options_.buffers->Return(std::move(block.mem), static_cast<std::size_t>(block.count));
    }
}

void ChunkMappedFileWriter::FlushAndAdvance() {
    file_.Flush();
    std::map<ChunkMetadata*, LengthMark> marks;
    {
        std::lock_guard lock(mutex_);
        unflushed_ = 0;
        marks.swap(pendingMarks_);
    }
    const auto tails = TailsOf(marks);
    std::lock_guard lock(mutex_);
    ApplyMarks(marks, tails);
}

std::map<ChunkMetadata*, std::uint64_t> ChunkMappedFileWriter::TailsOf(
    const std::map<ChunkMetadata*, LengthMark>& marks) const {
    std::map<ChunkMetadata*, std::uint64_t> tails;
    for (const auto& [record, mark] : marks) {
        std::uint64_t tail = 0;
        try {
            if (mark.length > 0)
                tail = FileHasher::WindowHashBelow(file_, mark.partStart,
                                                   mark.partStart + mark.length);
        } catch (const std::exception&) {
            tail = 0;  // unknown: a resume then starts the part over
        }
        tails[record] = tail;
    }
    return tails;
}

void ChunkMappedFileWriter::ApplyMarks(const std::map<ChunkMetadata*, LengthMark>& marks,
                                       const std::map<ChunkMetadata*, std::uint64_t>& tails) {
    for (const auto& [record, mark] : marks) {
        // A part that started over since this block was queued ignores it.
        if (mark.record->Epoch.load() == mark.epoch) {
            const auto tail = tails.find(record);
            mark.record->Advance(mark.length, tail == tails.end() ? 0 : tail->second);
        }
    }
}

std::uint64_t ChunkMappedFileWriter::PartTail(std::int64_t partStart, std::int64_t length) const {
    std::shared_lock lock(handleMutex_);
    if (closed_) throw WriterStoppedError("The file '" + path_ + "' is closed");
    return FileHasher::WindowHashBelow(file_, partStart, partStart + length);
}

void ChunkMappedFileWriter::FlushInBackground(const std::map<ChunkMetadata*, LengthMark>& marks) {
    bool ok = true;
    try {
        file_.Flush();
    } catch (...) {
        ok = false;
        std::lock_guard lock(mutex_);
        if (!error_) error_ = std::current_exception();
        accepting_ = false;
        working_ = false;
    }
    if (ok) {
        const auto tails = TailsOf(marks);
        {
            std::lock_guard lock(mutex_);
            ApplyMarks(marks, tails);
        }
        if (options_.onFlushed) options_.onFlushed();
    }
    // Blocks written meanwhile may already be due: flush them now rather than at the next block.
    std::map<ChunkMetadata*, LengthMark> next;
    {
        std::lock_guard lock(mutex_);
        if (ok && !error_ && unflushed_ >= options_.flushEveryBytes) {
            unflushed_ = 0;
            next.swap(pendingMarks_);
        } else {
            // Last touch of this object: Dispose may return and the writer go away right after.
            flushing_ = false;
            idle_.notify_all();
            return;
        }
    }
    options_.io->Post([this, next = std::move(next)] { FlushInBackground(next); });
}

void ChunkMappedFileWriter::ResetPart(ChunkMetadata& record) {
    std::lock_guard lock(mutex_);
    record.Epoch.fetch_add(1);
    record.Clear();
    pendingMarks_.erase(&record);
}

bool ChunkMappedFileWriter::HashRange(Sha256& sha, std::int64_t offset, std::int64_t length,
                                      std::stop_token stop) const {
    std::shared_lock lock(handleMutex_);
    if (closed_) throw WriterStoppedError("The file '" + path_ + "' is closed");
    return sha.UpdateFromFile(file_, static_cast<std::uint64_t>(offset),
                              static_cast<std::uint64_t>(length), std::move(stop));
}

std::string ChunkMappedFileWriter::ChunkDigest(std::uint32_t k, std::int64_t chunkSize) const {
    // Another part's last failure may close the file at any moment.
    std::shared_lock lock(handleMutex_);
    if (closed_) throw WriterStoppedError("The file '" + path_ + "' is closed");
    return FileHasher::XxHashFromChunk(file_, k, chunkSize);
}

void ChunkMappedFileWriter::Dispose() {
    std::lock_guard disposeLock(disposeMutex_);
    if (disposed_) return;
    std::exception_ptr error;
    {
        std::unique_lock lock(mutex_);
        working_ = false;
        accepting_ = false;
        idle_.wait(lock, [&] { return !draining_ && queue_.empty() && !flushing_; });
        error = error_;
    }
    if (!error) {
        try {
            FlushAndAdvance();
        } catch (...) {
            error = std::current_exception();
        }
    }
    try {
        file_.SetTimes(stamps_);
    } catch (...) {
        if (!error) error = std::current_exception();
    }
    try {
        std::unique_lock lock(handleMutex_);
        closed_ = true;
        file_.Close();
    } catch (...) {
        if (!error) error = std::current_exception();
    }
    disposed_ = true;
    if (error) std::rethrow_exception(error);
}

void ChunkMappedFileWriter::Destroy() {
    if (destroyed_.exchange(true)) return;
    try {
        Dispose();
    } catch (...) {
    }
    try {
        platform::SetNormalAttributes(path_);
    } catch (...) {
    }
    platform::RemoveFile(path_);
}

}  // namespace veltra::download
