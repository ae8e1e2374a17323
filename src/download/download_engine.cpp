#include "download/download_engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "app/format.h"
#include "app/logger.h"
#include "app/static_globals.h"
#include "download/entry_names.h"
#include "download/file_hasher.h"
#include "download/log_texts.h"
#include "download/sha256.h"
#include "download/transfer_sink.h"

namespace veltra::download {

namespace {

constexpr std::size_t kBlockSize = kWriteBlockSize;
// How much of a body a stopping transfer still writes, and for how long: what is already on
// its way, not what the server would send next.
constexpr std::int64_t kStopDrainBytes = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kStopDrainTime{20};
// Files a check worker counts before it tells the progress tracker.
constexpr std::size_t kCountedEvery = 64;

// Re-applies our stamps on every way out, after the handle's last write (POSIX moves the
// modification time on each write), then closes.
struct StampedFile {
    platform::File file;
    platform::FileTimes stamps;
    ~StampedFile() {
        if (!file.IsOpen()) return;
        try {
            file.SetTimes(stamps);
        } catch (...) {
        }
    }
    void Close() {
        if (!file.IsOpen()) return;
        file.SetTimes(stamps);
        file.Close();
    }
};

void DeleteFile(const std::string& path) {
    if (!platform::Stat(path).exists) return;
    platform::SetNormalAttributes(path);
    platform::RemoveFile(path);
}

// The SHA-256 of one asset's bytes as they stream, checked when the last one has arrived. It
// covers every byte: those already held when a transfer resumes are read back first. Without an
// expected digest it does nothing.
class StreamingDigest {
public:
    StreamingDigest(std::string expected, std::string name, std::stop_token stop)
        : expected_(std::move(expected)), name_(std::move(name)), stop_(std::move(stop)) {}

    bool Active() const { return !expected_.empty(); }
    // Makes the digest cover exactly the first `held` bytes: kept when it already does (the
    // attempt before streamed them), else started over and fed by `readBack(sha, held)`.
    template <class ReadBack>
    void Cover(std::int64_t held, ReadBack&& readBack) {
        if (!Active() || held == hashed_) return;
        sha_.Reset();
        hashed_ = 0;
        if (held > 0 && !readBack(sha_, held)) throw TransferStopped();
        hashed_ = held;
    }
    void Reset() {
        if (Active()) sha_.Reset();
        hashed_ = 0;
    }
    void Update(std::span<const std::byte> block) {
        if (!Active()) return;
        sha_.Update(block);
        hashed_ += static_cast<std::int64_t>(block.size());
    }
    // Throws DigestMismatch (and starts over) when the bytes are not the release's.
    void Check() {
        if (!Active()) return;
        const std::string actual = sha_.FinalHex();
        hashed_ = 0;
        if (actual != expected_)
            throw DigestMismatch(FormatComposite(log::kDigestMismatch,
                                                 std::vector<std::string>{name_, actual, expected_})
                                     .value_or(name_));
    }

private:
    std::string expected_;
    std::string name_;
    std::stop_token stop_;
    Sha256 sha_;
    std::int64_t hashed_ = 0;
};

// Where a whole file's progress is recorded: its entry in the run's store, with one record
// named by the asset. Recorded only for files that take a while, so a run of many small files
// adds nothing to "chunks.meta".
struct WholeFileRecord {
    ChunkMetadataManager* store = nullptr;
    std::string key;
    std::string display;  // the file's path for the log
    // Progress is synced and recorded at least this often while bytes arrive, and after this
    // many bytes.
    std::chrono::milliseconds every{50};
    std::int64_t everyBytes = 16LL * 1024 * 1024;
    std::function<void()> recorded;  // the run saves the store soon
};

// The sink of a whole file: the target itself, stamped with the asset's upload time after every
// write, so a partial file stays recognisable as ours. Its length and tail are recorded in the
// store now and then, so a kill between a write and its stamp does not cost what is on disk.
class WholeFileSink : public TransferSink {
public:
    // `path`: the final path; the bytes go to its partial name until they are verified.
    WholeFileSink(const std::string& path, std::string name, std::uint64_t size,
                  platform::FileTime created, std::string sha256, std::stop_token stop,
                  WholeFileRecord record = {})
        : path_(PartialPathOf(path)),
          finalPath_(path),
          name_(std::move(name)),
          expectedSize_(size),
          target_{platform::File(), {created, created}},
          digest_(std::move(sha256), name_, stop),
          stop_(std::move(stop)),
          store_(std::move(record)),
          lastRecord_(std::chrono::steady_clock::now()) {}

    std::int64_t Held() override {
        target_.Close();
        // Never written through a link: the link goes (not what it leads to), the file takes
        // its place.
        for (const auto* p : {&path_, &finalPath_})
            if (platform::Stat(*p).isLink) platform::RemoveFile(*p);
        const bool first = first_;
        first_ = false;
        if (first) AdoptPartialAtFinalPath();
        const auto info = platform::Stat(path_);
        if (!info.exists || info.size == 0) {
            if (first) Logger::Info(log::kNewFile, name_);
            at_ = 0;
        } else if (info.times.creation == target_.stamps.creation &&
                   info.times.lastWrite == target_.stamps.lastWrite) {
            at_ = static_cast<std::int64_t>(info.size);
        } else if (const std::int64_t stored = StoredHeld(info); stored > 0) {
            Logger::Info(log::kWrittenAfterStamp, store_.display);
            at_ = stored;
        } else {
            Logger::Info(log::kFileUpdated, name_);
            DeleteFile(path_);
            at_ = 0;
        }
        if (at_ == 0) ClearRecord();
        digest_.Cover(at_, [this](Sha256& sha, std::int64_t held) {
            const platform::File file(path_, platform::OpenMode::Read);
            return sha.UpdateFromFile(file, 0, static_cast<std::uint64_t>(held), stop_);
        });
        return at_;
    }
    void Restart() override {
        at_ = 0;
        gathered_.clear();
        digest_.Reset();
        ClearRecord();
        if (target_.file.IsOpen())
            target_.file.SetLength(0);
        else
            DeleteFile(path_);
    }
    void Write(std::span<const std::byte> block) override {
        // Blocks arrive as the connection hands them over (16 KiB with libcurl); they are
        // gathered and written a MiB at a time, each write followed by our stamps.
        if (gathered_.capacity() == 0)
            gathered_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
                kGatherBytes, expectedSize_ - static_cast<std::uint64_t>(at_))));
        gathered_.insert(gathered_.end(), block.begin(), block.end());
        digest_.Update(block);
        at_ += static_cast<std::int64_t>(block.size());
        unrecorded_ += static_cast<std::int64_t>(block.size());
        if (gathered_.size() >= kGatherBytes) WriteGathered();
        if (store_.store && (unrecorded_ >= store_.everyBytes ||
                             std::chrono::steady_clock::now() - lastRecord_ >= store_.every))
            Record();
    }
    void EndAttempt() override {
        // What arrived in this attempt is written, and recorded for a file that is recorded at
        // all. A write that fails here leaves the file shorter: Held() reads its length anew.
        WriteGathered();
        if (record_ && target_.file.IsOpen() && unrecorded_ > 0) Record();
        target_.Close();
    }
    void Complete() override {
        target_.Close();
        try {
            digest_.Check();
        } catch (const DigestMismatch&) {
            // Not the release's bytes: none of them is kept, the next attempt starts at 0.
            DeleteFile(path_);
            at_ = 0;
            ClearRecord();
            throw;
        }
        // An empty asset has no write to create its file.
        if (!platform::Stat(path_).exists) {
            target_.file = platform::File(path_, platform::OpenMode::ReadWrite);
            target_.Close();
        }
        // Every byte is there and carries our stamps: the record has nothing left to say.
        if (record_) {
            store_.store->RemoveFile(store_.key);
            record_.reset();
        }
    }

private:
    static constexpr std::size_t kGatherBytes = 1024 * 1024;

    void WriteGathered() {
        if (gathered_.empty()) return;
        const std::int64_t from = at_ - static_cast<std::int64_t>(gathered_.size());
        try {
            if (!target_.file.IsOpen()) {
                target_.file = platform::File(path_, platform::OpenMode::ReadWrite);
                if (static_cast<std::int64_t>(target_.file.Size()) != from)
                    target_.file.SetLength(static_cast<std::uint64_t>(from));
            }
            target_.file.WriteAt(static_cast<std::uint64_t>(from), gathered_);
            target_.file.SetTimes(target_.stamps);
        } catch (...) {
            // These bytes are not the file's: nothing may record them, the next attempt asks
            // for them again.
            at_ = from;
            gathered_.clear();
            throw;
        }
        gathered_.clear();
    }

    // A partial file left at the final path (by a launcher that downloaded in place) carries
    // our stamps and is shorter than the asset: it moves to the partial name and resumes there.
    void AdoptPartialAtFinalPath() {
        if (platform::Stat(path_).exists) return;
        const auto info = platform::Stat(finalPath_);
        if (!info.exists || info.isDirectory || info.size == 0 || info.size >= expectedSize_ ||
            info.times.creation != target_.stamps.creation ||
            info.times.lastWrite != target_.stamps.lastWrite)
            return;
        platform::SetNormalAttributes(finalPath_);
        platform::RenameReplace(finalPath_, path_);
    }

    // What a kill between a write and its stamp leaves: the partial file modified after the
    // asset's upload time (an older upload's copy carries that upload's earlier time). The
    // stamp then says nothing about whose bytes these are; the store does: it must name this
    // upload for the file, and the 64 KiB below its stored length must read back as recorded.
    // The bytes held are read into the SHA-256 afterwards all the same. 0: nothing to trust.
    std::int64_t StoredHeld(const platform::FileInfo& info) {
        const platform::FileTime created = target_.stamps.lastWrite;
        if (!store_.store || info.times.lastWrite <= created ||
            store_.store->CreatedOf(store_.key) != created)
            return 0;
        record_ = store_.store->GetOrCreateChunk(store_.key, name_);
        const auto [length, tail] = record_->Snapshot();
        if (length <= 0 || tail == 0 || static_cast<std::uint64_t>(length) > info.size ||
            static_cast<std::uint64_t>(length) > expectedSize_)
            return 0;
        std::uint64_t actual = 0;
        try {
            const platform::File file(path_, platform::OpenMode::Read);
            actual = FileHasher::WindowHashBelow(file, 0, length);
        } catch (const std::exception&) {
            actual = 0;
        }
        return actual == tail ? length : 0;
    }

    // The bytes written so far are synced, then recorded with the tail below them, so the store
    // never claims a byte that is not on disk.
    void Record() {
        if (!record_) {
            const platform::FileTime created = target_.stamps.lastWrite;
            if (store_.store->CreatedOf(store_.key) != created)
                store_.store->ResetFile(store_.key, created);
            record_ = store_.store->GetOrCreateChunk(store_.key, name_);
        }
        WriteGathered();
        target_.file.Flush();
        record_->Advance(at_, FileHasher::WindowHashBelow(target_.file, 0, at_));
        unrecorded_ = 0;
        lastRecord_ = std::chrono::steady_clock::now();
        if (store_.recorded) store_.recorded();
    }
    void ClearRecord() {
        unrecorded_ = 0;
        if (record_) record_->Clear();
    }

    std::string path_;
    std::string finalPath_;
    std::string name_;
    std::uint64_t expectedSize_;
    StampedFile target_;
    StreamingDigest digest_;
    std::stop_token stop_;
    WholeFileRecord store_;
    std::shared_ptr<ChunkMetadata> record_;
    // Received bytes not yet written: they end at at_.
    std::vector<std::byte> gathered_;
    std::int64_t unrecorded_ = 0;
    std::chrono::steady_clock::time_point lastRecord_;
    std::int64_t at_ = 0;
    bool first_ = true;
};

// The sink of one part of a large file: blocks go to the file's writer at the part's offsets,
// gathered into full pooled buffers first (fewer, larger writes).
class PartSink : public TransferSink {
public:
    // `halted`: the run is stopping or the file went away; then a block that would have to wait
    // for a buffer is not taken. `handOverAfter`: gathered bytes go to the writer at least this
    // often, so a slow transfer is not held back from being written and recorded.
    PartSink(std::shared_ptr<ChunkMappedFileWriter> writer, std::shared_ptr<ChunkMetadata> record,
             std::string name, std::int64_t chunkStart, std::function<bool()> halted,
             std::string sha256, std::stop_token stop, std::chrono::milliseconds handOverAfter)
        : writer_(std::move(writer)),
          record_(std::move(record)),
          name_(std::move(name)),
          chunkStart_(chunkStart),
          halted_(std::move(halted)),
          digest_(std::move(sha256), name_, stop),
          stop_(std::move(stop)),
          handOverAfter_(handOverAfter) {}
    ~PartSink() override {
        if (gather_) writer_->Return(std::move(gather_));
    }

    std::int64_t Held() override {
        if (first_) {
            first_ = false;
            if (writer_->IsNew() || writer_->IsUpdated()) {
                Logger::Info(writer_->IsUpdated() ? log::kChunkedUpdated : log::kNewPart, name_);
                writer_->ResetPart(*record_);
                produced_ = 0;
            } else {
                produced_ = record_->Length.load();
            }
        }
        digest_.Cover(produced_, [this](Sha256& sha, std::int64_t held) {
            return writer_->HashRange(sha, chunkStart_, held, stop_);
        });
        return produced_;
    }
    void Restart() override {
        ReturnGather();
        writer_->ResetPart(*record_);
        produced_ = 0;
        digest_.Reset();
    }
    void Write(std::span<const std::byte> block) override {
        // A stopping run still writes what it was handed (those bytes have arrived); it only
        // does not wait for a buffer.
        while (!block.empty()) {
            if (writer_->IsDestroyed()) throw TransferStopped();
            if (!gather_) {
                gather_ = writer_->Rent(halted_);
                if (!gather_) throw TransferStopped();
                gatherSince_ = std::chrono::steady_clock::now();
            }
            const std::size_t n = std::min(block.size(), kWriteBlockSize - gathered_);
            std::memcpy(gather_.get() + gathered_, block.data(), n);
            digest_.Update(block.first(n));
            gathered_ += n;
            block = block.subspan(n);
            if (gathered_ == kWriteBlockSize) HandOver();
        }
        if (gathered_ > 0 && std::chrono::steady_clock::now() - gatherSince_ >= handOverAfter_)
            HandOver();
    }
    void EndAttempt() override {
        // What arrived is good even when the transfer broke off: keep it.
        HandOver();
        ReturnGather();
    }
    void Complete() override {
        try {
            digest_.Check();
        } catch (const DigestMismatch&) {
            // Not the release's bytes: the part's stored length drops to 0 (queued blocks are
            // no longer acknowledged) and the next attempt writes it over from its first byte.
            writer_->ResetPart(*record_);
            produced_ = 0;
            throw;
        }
        Logger::Ok(log::kPartDone, name_);
    }
    // Bytes received so far, handed over or still gathered.
    std::int64_t Received() const { return produced_ + static_cast<std::int64_t>(gathered_); }

private:
    void HandOver() {
        if (gathered_ == 0) return;
        const std::int64_t end = produced_ + static_cast<std::int64_t>(gathered_);
        const auto count = static_cast<std::int32_t>(gathered_);
        gathered_ = 0;
        writer_->Produce(std::move(gather_), chunkStart_ + produced_, count,
                         {record_, record_->Epoch.load(), end, chunkStart_});
        produced_ = end;
    }
    void ReturnGather() {
        gathered_ = 0;
        if (gather_) writer_->Return(std::move(gather_));
    }

    std::shared_ptr<ChunkMappedFileWriter> writer_;
    std::shared_ptr<ChunkMetadata> record_;
    std::string name_;
    std::int64_t chunkStart_;
    std::function<bool()> halted_;
    StreamingDigest digest_;
    std::stop_token stop_;
    std::chrono::milliseconds handOverAfter_;
    BufferPool::Buffer gather_;
    std::chrono::steady_clock::time_point gatherSince_;
    std::size_t gathered_ = 0;
    std::int64_t produced_ = 0;
    bool first_ = true;
};

// Fails an attempt whose bytes arrive slower than the floor over a whole window (a trickling
// server would otherwise hold a slot for hours); a silent one is the HTTP stall limit's.
class LowSpeedRule {
public:
    LowSpeedRule(std::uint64_t bytesPerSecond, std::chrono::milliseconds window)
        : floor_(bytesPerSecond), window_(window), start_(std::chrono::steady_clock::now()) {}
    void Add(std::size_t bytes) {
        if (floor_ == 0 || window_.count() <= 0) return;
        bytes_ += bytes;
        const auto now = std::chrono::steady_clock::now();
        const auto elapsed = now - start_;
        if (elapsed < window_) return;
        const double seconds = std::chrono::duration<double>(elapsed).count();
        if (static_cast<double>(bytes_) < static_cast<double>(floor_) * seconds)
            throw HttpError(HttpError::Kind::Stalled, "The transfer was slower than " +
                                                          std::to_string(floor_) + " bytes/s for " +
                                                          std::to_string(window_.count()) + " ms");
        start_ = now;
        bytes_ = 0;
    }
    // Time spent waiting for the bandwidth limit is the player's choice, not the server's pace.
    void Exclude(std::chrono::nanoseconds waited) {
        start_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(waited);
    }

private:
    std::uint64_t floor_;
    std::chrono::milliseconds window_;
    std::chrono::steady_clock::time_point start_;
    std::uint64_t bytes_ = 0;
};

// "Content-Range: bytes A-B/C" (C may be "*").
struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::optional<std::int64_t> total;
};

std::optional<ContentRange> ParseContentRange(const HttpResponse& head) {
    const auto value = head.Header("Content-Range");
    if (!value) return std::nullopt;
    std::string_view v = *value;
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    const auto number = [&v](std::int64_t& out) {
        std::size_t i = 0;
        out = 0;
        for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
            if (out > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return false;
            out = out * 10 + (v[i] - '0');
        }
        v.remove_prefix(i);
        return i > 0;
    };
    ContentRange range;
    if (!number(range.first) || !v.starts_with('-')) return std::nullopt;
    v.remove_prefix(1);
    if (!number(range.last) || !v.starts_with('/') || range.last < range.first) return std::nullopt;
    v.remove_prefix(1);
    if (v == "*") return range;
    std::int64_t total = 0;
    if (!number(total) || !v.empty()) return std::nullopt;
    range.total = total;
    return range;
}

}  // namespace

std::string DisplayPath(const IndexData& entry) {
    std::string path;
    for (const auto step : FolderSteps(entry.directory)) (path += step) += '/';
    return path + entry.name;
}

bool EndsWithPartialSuffix(std::string_view name) {
    const std::string_view suffix = kPartialSuffix;
    if (name.size() < suffix.size()) return false;
    const auto tail = name.substr(name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

std::string AttemptErrorLine(const std::string& message, const std::string& name, int attempt) {
    return std::string(log::kAttemptErrorHead) + message + ", Name: " + name + ", Attempt " +
           std::to_string(attempt) + ".";
}

namespace {

// Which failed attempts are tried again: what the policy retries, a 403 too (the storage address
// expired: the next attempt asks the API for a fresh one) and a 416. A stop is never retried.
bool IsTransferFault(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TransferStopped&) {
        return false;
    } catch (const WriterStoppedError&) {
        return false;
    } catch (const HttpError& e) {
        // 416: this transfer starts over from byte 0 on the next attempt.
        if (e.GetKind() == HttpError::Kind::Status && (e.Status() == 403 || e.Status() == 416))
            return true;
        return IsTransient(error);
    } catch (...) {
        return IsTransient(error);
    }
}

}  // namespace

bool DownloadEngine::TransferAsset(const GithubAsset& asset, TransferSink& sink, bool part,
                                   const std::string& file,
                                   const std::function<void(std::int64_t)>& report) {
    const auto expected = static_cast<std::int64_t>(asset.size);
    const auto stop = stopSource_.get_token();
    ProgressTracker& tracker = *tracker_;
    const int attempts = retryPolicy_.MaxAttempts();
    try {
        retryPolicy_.Run(
            stop,
            [&](int attempt) {
                if (stop.stop_requested()) throw TransferStopped();
                std::int64_t held = sink.Held();
                if (held > expected) {
                    sink.Restart();
                    held = 0;
                }
                tracker.Attempt(file, asset.name, attempt, attempts);
                tracker.Bytes(file, asset.name, static_cast<std::uint64_t>(held));
                HttpRequest request;
                // The API address every time: the storage address it leads to expires.
                request.url = asset.url;
                request.stop = stop;
                if (held > 0 && held < expected) {
                    request.rangeStart = static_cast<std::uint64_t>(held);
                    Logger::Info(log::kTryingRange, asset.name);
                }
                std::int64_t at = held;
                if (held < expected) {
                    LowSpeedRule lowSpeed(options_.lowSpeedBytesPerSecond, options_.lowSpeedWindow);
                    bool stopped = false;
                    const auto onHeaders = [&](const HttpResponse& head) {
                        if (head.status == 416) {
                            // The server holds fewer bytes than we think we have: ours are not
                            // known to be its bytes, so this transfer starts over.
                            Logger::Warn(log::kRangeIgnored, asset.name);
                            sink.Restart();
                            throw HttpError(HttpError::Kind::Status, "HTTP status 416", 416);
                        }
                        EnsureSuccessKeepingRetryAfter(head);
                        if (request.rangeStart) {
                            const auto range =
                                head.status == 206 ? ParseContentRange(head) : std::nullopt;
                            if (head.status != 206) {
                                Logger::Warn(log::kRangeIgnored, asset.name);
                                sink.Restart();
                                at = 0;
                                tracker.Bytes(file, asset.name, 0);
                            } else if (!range || range->first != held ||
                                       (range->total && *range->total != expected)) {
                                // Bytes from elsewhere must not land here: the next attempt
                                // starts this transfer over (other parts keep their bytes).
                                Logger::Warn(log::kRangeIgnored, asset.name);
                                sink.Restart();
                                throw std::runtime_error(
                                    "The answer's Content-Range does not start at byte " +
                                    std::to_string(held));
                            }
                        }
                        Logger::Info(part ? log::kPartStarted : log::kFileStarted, asset.name);
                        return true;
                    };
                    // After a stop, the bytes already on their way (in this block, the
                    // connection's buffers) are written rather than fetched again next time:
                    // the body is taken for a little longer, then ended.
                    std::int64_t drained = 0;
                    std::chrono::steady_clock::time_point drainUntil;
                    const auto onBody = [&](std::span<const std::byte> block) {
                        if (static_cast<std::int64_t>(block.size()) > expected - at)
                            throw std::runtime_error(
                                "The server sent more bytes than the asset holds (" +
                                std::to_string(expected) + ")");
                        bool draining = stop.stop_requested();
                        if (!draining) {
                            const auto waited = limit_->Acquire(block.size(), stop);
                            if (waited) {
                                lowSpeed.Exclude(*waited);
                            } else {
                                draining = true;
                            }
                        }
                        if (draining) {
                            const auto now = std::chrono::steady_clock::now();
                            if (!stopped) {
                                stopped = true;
                                drainUntil = now + kStopDrainTime;
                            }
                            if (drained >= kStopDrainBytes || now > drainUntil) return false;
                            drained += static_cast<std::int64_t>(block.size());
                        }
                        sink.Write(block);
                        at += static_cast<std::int64_t>(block.size());
                        tracker.Bytes(file, asset.name, static_cast<std::uint64_t>(at));
                        if (report) report(at);
                        if (!draining) lowSpeed.Add(block.size());
                        return true;
                    };
                    try {
                        transport_->SendAsset(asset, request, onHeaders, onBody);
                    } catch (...) {
                        sink.EndAttempt();
                        throw;
                    }
                    sink.EndAttempt();
                    if (stopped && at != expected) throw TransferStopped();
                    // A body that ended early would leave a hole that the digests cannot see.
                    if (at != expected)
                        throw std::runtime_error("The transfer ended after " + std::to_string(at) +
                                                 " of " + std::to_string(expected) + " bytes");
                }
                if (report) report(at);
                sink.Complete();
            },
            [&](const RetryPolicy::Failure& failure) {
                Logger::Error(AttemptErrorLine(failure.message, asset.name, failure.attempt));
                if (failure.nextDelay)
                    tracker.Retrying(file, asset.name, failure.attempt + 1, failure.maxAttempts);
            },
            IsTransferFault);
        return true;
    } catch (const TransferStopped&) {
        return false;
    } catch (const WriterStoppedError&) {
        return false;
    } catch (const RetryStopped&) {
        return false;
    } catch (const std::exception& e) {
        // Given up (or stopped mid-attempt): every byte received stays for the next run.
        if (!stop.stop_requested()) Logger::Error(log::kTransferGivenUp, asset.name, e.what());
        return false;
    }
}

// --- One download run ------------------------------------------------------------------------

struct DownloadEngine::Run {
    Run(const EngineOptions& options, ProgressSink sink, std::shared_ptr<ChunkMetadataManager> s)
        : buffers(kBlockSize, std::max<std::size_t>(options.maxQueuedBytes / kBlockSize, 1)),
          store(std::move(s)),
          progress(std::move(sink)),
          saveInterval(options.storeSaveInterval),
          io(2) {}

    void Report(const std::string& name, std::int64_t count) {
        if (progress) progress(name, static_cast<std::uint64_t>(count));
    }
    // Saves the part lengths now and then while the run goes, so a killed launcher resumes.
    void SaveStoreSoon() {
        std::unique_lock lock(saveMutex, std::try_to_lock);
        if (!lock) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastSave < saveInterval) return;
        lastSave = now;
        try {
            store->Save();
        } catch (const std::exception& e) {
            // The next save (at the latest the run's last) writes the lengths.
            Logger::Warn(log::kStoreNotSaved, e.what());
        }
    }

    BufferPool buffers;
    std::shared_ptr<ChunkMetadataManager> store;
    ProgressSink progress;
    std::mutex saveMutex;
    std::chrono::steady_clock::time_point lastSave{};
    std::chrono::milliseconds saveInterval;
    // Declared last: destroyed first, so queued disk work finishes while the rest is alive.
    WorkQueue io;
};

// A file in parts during a run: the first of its parts to get a transfer thread sets up its
// writer, and the last one to end finishes the file.
struct DownloadEngine::ChunkedFile {
    std::vector<const GithubAsset*> parts;
    std::string key;  // in the store
    std::once_flag setUp;
    // Set once under setUp; read only by parts that went through setUp.
    std::shared_ptr<ChunkMappedFileWriter> writer;
    // Parts a check found right in the file already there: kept, not downloaded.
    std::set<std::size_t> good;
    std::atomic<std::size_t> left{0};
    std::mutex mutex;
    bool ok = true;
    std::exception_ptr error;
};

// One transfer of a run: a whole file, or part `part` of a file in parts.
struct DownloadEngine::Job {
    std::uint32_t entry = 0;  // in the run's list
    std::uint32_t part = 0;
    std::shared_ptr<ChunkedFile> chunked;
};

// --- Engine ----------------------------------------------------------------------------------

DownloadEngine::DownloadEngine(std::shared_ptr<DownloadTransport> transport, EngineOptions options)
    : transport_(std::move(transport)),
      options_(std::move(options)),
      tracker_(options_.progress ? options_.progress : std::make_shared<ProgressTracker>()),
      limit_(options_.limit ? options_.limit : std::make_shared<BandwidthLimit>()),
      retryPolicy_(options_.retry) {
    if (options_.stop.stop_possible()) stopSource_ = options_.stop;
    if (options_.rootDir.empty()) options_.rootDir = StaticGlobals::Locations::RootDir();
    if (options_.launcherDir.empty())
        options_.launcherDir = StaticGlobals::Locations::LauncherDir();
    if (options_.transferSlots == 0) options_.transferSlots = 1;
    if (options_.validationParallelism == 0) options_.validationParallelism = 1;
}

DownloadEngine::~DownloadEngine() {
    Stop();
}

namespace {

// A plan's problem as a small number in its row, and back.
constexpr const char* kPlanProblems[] = {nullptr,    "refused path", "bad index entry",
                                         "no asset", "no hash list", "duplicate path"};

std::uint8_t ProblemCode(const char* problem) {
    if (!problem) return 0;
    for (std::uint8_t i = 1; i < std::size(kPlanProblems); ++i)
        if (std::string_view(kPlanProblems[i]) == problem) return i;
    throw std::logic_error(std::string("Unknown plan problem: ") + problem);
}

std::size_t KeyHash(std::string_view directory, std::string_view name) {
    const std::hash<std::string_view> h;
    return h(directory) * 31 + h(name);
}

// Windows folds letter case: two entries that differ only in case are one file there.
void FoldInPlace(std::string& path) {
    for (auto& c : path)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::string FoldedPath(std::string path) {
    FoldInPlace(path);
    return path;
}

}  // namespace

void PositionTable::Reset(std::size_t count, bool keepHashes) {
    // At most two thirds full: short probes, and a third less memory than half full (each table
    // is written whole before planning starts).
    std::size_t size = 16;
    while (size < count + count / 2) size *= 2;
    slots_.assign(size, 0);
    if (keepHashes)
        hashes_.assign(size, 0);
    else
        hashes_.clear();
    slots_.shrink_to_fit();
    hashes_.shrink_to_fit();
}

void DownloadEngine::SetRelease(GithubRelease release, IndexFiles index) {
    release_ = std::move(release);
    index_ = std::move(index);
    const std::size_t n = index_.size();
    // Positions are kept in 32 bits; no index near that size is read (64 MiB at most).
    if (n >= std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("The index lists too many files.");
    assets_ = std::make_unique<AssetIndex>(release_);
    plan_.assign(n, PlanRow{});
    plan_.shrink_to_fit();
    planAssets_.clear();
    planAssets_.reserve(n);
    byKey_.Reset(n, false);
    byName_.Reset(n, false);
    // Matching entries to assets and hashing their keys and paths is the costly part: it runs on
    // up to validationParallelism threads, which take the index in chunks (a thread that starts
    // late takes fewer). The duplicate-path check and the lookups follow in index order, so the
    // first entry of a path keeps it. The hashes live only while planning, and only their low 32
    // bits, all a table of positions looks at.
    std::vector<std::uint32_t> pathHashes(n), keyHashes(n), nameHashes(n);
    {
        constexpr std::size_t kChunk = 512;
        const std::size_t chunks = (n + kChunk - 1) / kChunk;
        const std::size_t threads =
            std::clamp<std::size_t>(n / 1024, 1, options_.validationParallelism);
        std::vector<std::vector<const GithubAsset*>> assets(chunks);
        const auto planChunk = [&](std::size_t c, std::string& path) {
            for (std::size_t at = c * kChunk; at < std::min(n, (c + 1) * kChunk); ++at) {
                // Views of the index's row; the target's paths are made only to hash them.
                const PlanInput input{index_.Name(at), index_.Directory(at), index_.Asset(at),
                                      index_.HashListSize(at), index_.Parts(at)};
                const EntryPlan plan = Plan(input, false);
                PlanRow& row = plan_[at];
                row.size = plan.size;
                row.problem = ProblemCode(plan.problem);
                row.chunked = plan.chunked;
                // Plan looks at the target right after the name; any later problem has one.
                row.hasTarget = !input.name.empty() &&
                                !(plan.problem && std::string_view(plan.problem) == "refused path");
                // Only an entry that can be downloaded claims its path.
                row.claims = !plan.problem;
                if (row.claims) {
                    path.clear();
                    AppendTargetPath(path, input.name, input.directory);
                    FoldInPlace(path);
                    pathHashes[at] =
                        static_cast<std::uint32_t>(std::hash<std::string_view>()(path));
                }
                keyHashes[at] = static_cast<std::uint32_t>(KeyHash(input.directory, input.name));
                nameHashes[at] =
                    static_cast<std::uint32_t>(std::hash<std::string_view>()(input.name));
                row.assetsAt = static_cast<std::uint32_t>(assets[c].size());  // in this chunk
                row.assetCount = static_cast<std::uint32_t>(plan.assets.size());
                assets[c].insert(assets[c].end(), plan.assets.begin(), plan.assets.end());
            }
        };
        std::atomic<std::size_t> nextChunk{0};
        std::vector<std::exception_ptr> errors(threads);
        const auto planChunks = [&](std::size_t t) noexcept {
            std::string path;  // reused: no allocation per entry
            try {
                for (std::size_t c = nextChunk++; c < chunks; c = nextChunk++) planChunk(c, path);
            } catch (...) {
                errors[t] = std::current_exception();
            }
        };
        {
            std::vector<std::jthread> workers;
            for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(planChunks, t);
            planChunks(0);
        }
        for (const auto& error : errors)
            if (error) std::rethrow_exception(error);
        for (std::size_t c = 0; c < chunks; ++c) {
            const auto base = static_cast<std::uint32_t>(planAssets_.size());
            for (std::size_t at = c * kChunk; at < std::min(n, (c + 1) * kChunk); ++at)
                plan_[at].assetsAt += base;
            planAssets_.insert(planAssets_.end(), assets[c].begin(), assets[c].end());
        }
    }
    // The paths claimed so far, only while planning.
    PositionTable paths;
    paths.Reset(n, true);
    const auto foldedPath = [&](std::uint32_t p) {
        const auto target = TargetOf(index_.Name(p), index_.Directory(p));
        return target ? FoldedPath(target->path) : std::string();
    };
    for (std::uint32_t at = 0; at < n; ++at) {
        const auto name = index_.Name(at);
        const auto directory = index_.Directory(at);
        byKey_.Insert(keyHashes[at], at, [&](std::uint32_t p) {
            return index_.Name(p) == name && index_.Directory(p) == directory;
        });
        if (const auto first = byName_.Insert(
                nameHashes[at], at, [&](std::uint32_t p) { return index_.Name(p) == name; }))
            plan_[*first].sharedName = true;
        if (!plan_[at].claims) continue;
        // Paths are compared in full only when their hashes agree.
        if (paths.Insert(pathHashes[at], at,
                         [&](std::uint32_t p) { return foldedPath(p) == foldedPath(at); }))
            plan_[at].problem = ProblemCode("duplicate path");
    }
    planAssets_.shrink_to_fit();
}

EntryPlan DownloadEngine::Plan(const IndexData& entry) const {
    return Plan({entry.name, entry.directory, entry.asset, entry.hash_list.size(), entry.parts});
}

EntryPlan DownloadEngine::Plan(const PlanInput& entry, bool withTarget) const {
    EntryPlan plan;
    if (entry.name.empty()) {
        plan.problem = "bad index entry";
        return plan;
    }
    if (!TargetAllowed(entry.name, entry.directory)) {
        plan.problem = "refused path";
        return plan;
    }
    if (withTarget) plan.target = MakeTarget(entry.name, entry.directory);
    AssetLayout layout = assets_ ? assets_->Layout(entry.name, entry.asset, entry.parts)
                                 : LayoutOf(release_, entry.name, entry.asset, entry.parts);
    plan.chunked = layout.chunked;
    plan.assets = std::move(layout.assets);
    std::uint64_t total = 0;
    for (const auto* asset : plan.assets) {
        if (asset->size >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - total) {
            plan.problem = "bad index entry";
            return plan;
        }
        total += asset->size;
    }
    plan.size = static_cast<std::int64_t>(total);
    if (plan.assets.empty()) {
        plan.problem = "no asset";
    } else if (plan.chunked && entry.hashListSize == 0) {
        plan.problem = "no hash list";
    } else if (plan.chunked && entry.hashListSize != plan.assets.size()) {
        // One digest per part: any other count would fail every download of the file.
        plan.problem = "bad index entry";
    }
    return plan;
}

EntryPlan DownloadEngine::PlanAt(std::size_t at) const {
    const PlanRow& row = plan_[at];
    EntryPlan plan;
    plan.problem = kPlanProblems[row.problem];
    plan.chunked = row.chunked;
    plan.size = row.size;
    plan.assets.assign(planAssets_.begin() + row.assetsAt,
                       planAssets_.begin() + row.assetsAt + row.assetCount);
    if (row.hasTarget) plan.target = TargetOf(index_.Name(at), index_.Directory(at));
    return plan;
}

std::optional<std::uint32_t> DownloadEngine::FirstWithKey(std::string_view directory,
                                                          std::string_view name) const {
    return byKey_.Find(KeyHash(directory, name), [&](std::uint32_t p) {
        return index_.Name(p) == name && index_.Directory(p) == directory;
    });
}

std::optional<std::size_t> DownloadEngine::PositionOf(const IndexData& entry) const {
    const auto first = FirstWithKey(entry.directory, entry.name);
    if (!first) return std::nullopt;
    // Entries with the same folder and name follow the first one in the index.
    for (std::size_t p = *first; p < index_.size(); ++p)
        if (index_.Same(p, entry)) return p;
    return std::nullopt;
}

EntryPlan DownloadEngine::PlanOf(const IndexData& entry) const {
    if (const auto at = FirstWithKey(entry.directory, entry.name)) return PlanAt(*at);
    return Plan(entry);
}

std::string DownloadEngine::StoreKey(const IndexData& entry) const {
    const auto first = byName_.Find(std::hash<std::string_view>()(entry.name),
                                    [&](std::uint32_t p) { return index_.Name(p) == entry.name; });
    if (!first || !plan_[*first].sharedName) return entry.name;
    // The folder as Windows writes it: "\" between names, no empty or "." steps.
    std::string key;
    for (const auto step : FolderSteps(entry.directory)) (key += step) += '\\';
    return key + entry.name;
}

std::optional<TargetPath> DownloadEngine::ResolveTarget(const IndexData& entry) const {
    auto target = TargetOf(entry.name, entry.directory);
    if (!target) Logger::Error(log::kUnsafeEntry, entry.name);
    return target;
}

bool DownloadEngine::TargetAllowed(std::string_view name, std::string_view directory) const {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos)
        return false;
    if (!IsWindowsSafeName(name)) return false;
    // The launcher's own partial files are not the release's to name.
    if (EndsWithPartialSuffix(name)) return false;
    if (!directory.empty() && (directory.front() == '/' || directory.front() == '\\')) return false;
    if (directory.find_first_of(std::string_view(":\0", 2)) != std::string::npos) return false;
    if (IsLauncherOwnedPath(directory, name)) return false;
    return ForEachFolderStep(
        directory, [](std::string_view step) { return step != ".." && IsWindowsSafeName(step); });
}

void DownloadEngine::AppendTargetPath(std::string& out, std::string_view name,
                                      std::string_view directory) const {
    const char sep = platform::PathSeparator();
    out += options_.rootDir;
    ForEachFolderStep(directory, [&](std::string_view step) {
        (out += sep) += step;
        return true;
    });
    (out += sep) += name;
}

TargetPath DownloadEngine::MakeTarget(std::string_view name, std::string_view directory) const {
    std::string path;
    AppendTargetPath(path, name, directory);
    std::string dir = path.substr(0, path.size() - name.size() - 1);
    return TargetPath{std::move(dir), std::move(path)};
}

std::optional<TargetPath> DownloadEngine::TargetOf(std::string_view name,
                                                   std::string_view directory) const {
    if (!TargetAllowed(name, directory)) return std::nullopt;
    return MakeTarget(name, directory);
}

std::int64_t DownloadEngine::ExpectedSize(const IndexData& entry) const {
    const auto plan = PlanOf(entry);
    if (plan.assets.empty()) return 0;
    if (plan.problem && plan.size == 0)
        throw std::overflow_error("The size of " + entry.name + " does not fit 64 bits");
    return plan.size;
}

bool DownloadEngine::ValidateDate(const IndexData& entry, const platform::File& file) const {
    const auto plan = PlanOf(entry);
    if (plan.assets.empty()) return false;
    const auto t = plan.assets.front()->createdAtTime;
    const auto times = file.GetTimes();
    return times.creation == t && times.lastWrite == t;
}

bool DownloadEngine::ValidateSize(const IndexData& entry, const platform::File& file) const {
    return ExpectedSize(entry) == static_cast<std::int64_t>(file.Size());
}

bool DownloadEngine::ValidateChunked(const IndexData& entry, const platform::File& file) const {
    const auto plan = PlanOf(entry);
    const auto count = static_cast<std::uint32_t>(plan.chunked ? plan.assets.size() : 0);
    return FileHasher::XxHashFromChunkedFile(file, count, options_.chunkSize) == entry.hash_list;
}

void DownloadEngine::LogProblem(const IndexData& entry, const char* problem) {
    const std::string_view p = problem;
    if (p == "refused path")
        Logger::Error(log::kUnsafeEntry, entry.name);
    else if (p == "no asset")
        Logger::Error(log::kNoAsset, entry.name);
    else if (p == "no hash list")
        Logger::Error(log::kNoHashList, entry.name);
    else if (p == "duplicate path")
        Logger::Error(log::kDuplicatePath, entry.directory, entry.name);
    else
        Logger::Error(log::kBadEntry, entry.directory, entry.name);
}

const char* DownloadEngine::CheckEntry(const IndexData& entry, const EntryPlan& plan,
                                       LogBatch& lines) {
    if (plan.problem) {
        lines.Flush();
        LogProblem(entry, plan.problem);
        return plan.problem;
    }
    // One look at the file answers whether it and its folder exist, its stamps and its size:
    // this runs for every entry of the index, so each system call counts.
    const auto& target = plan.target;
    const auto info = platform::Stat(target->path);
    // A link where a release file belongs may lead out of the game folder: it is replaced by
    // the file, never followed.
    if (info.isLink) return "link";
    if (!info.exists || info.isDirectory) return "missing";
    if (info.restricted) platform::SetNormalAttributes(target->path);
    const auto t = plan.assets.front()->createdAtTime;
    if (info.times.creation != t || info.times.lastWrite != t) {
        // Another upload's stamps: a release that uploaded the same bytes again costs no
        // download.
        lines.Flush();
        return RestampWhenSame(entry, plan, target->path) ? nullptr : "stamps";
    }
    const auto length = static_cast<std::int64_t>(info.size);
    if (length != plan.size) return "size";
    const platform::File file(target->path, platform::OpenMode::Read);
    return CheckWindows(entry, plan, file, length, lines);
}

const char* DownloadEngine::CheckWindows(const IndexData& entry, const EntryPlan& plan,
                                         const platform::File& file, std::int64_t length,
                                         LogBatch& lines) const {
    if (length <= options_.chunkSize) {
        lines.Info(log::kCalculatingHash, entry.name);
        return !entry.hash.empty() && FileHasher::XxHashFromFile(file, length) == entry.hash
                   ? nullptr
                   : "digest";
    }
    lines.Info(log::kCalculatingHashes, entry.name);
    const auto count = static_cast<std::uint32_t>(plan.chunked ? plan.assets.size() : 0);
    return FileHasher::XxHashFromChunkedFile(file, count, options_.chunkSize) == entry.hash_list
               ? nullptr
               : "digest";
}

FileStates DownloadEngine::Validate() {
    std::vector<std::size_t> list;
    for (std::size_t i = 0; i < index_.size(); ++i)
        if (!IsSkippedEntryName(index_.Name(i))) list.push_back(i);
    if (list.empty()) Logger::Exception(std::runtime_error(log::kValidateCountZero));
    tracker_->Begin(RunPhase::Validating, 0, list.size());

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr error;
    // A stop ends the check between files (and a file's re-stamp check between blocks).
    const auto stop = stopSource_.get_token();
    const auto worker = [&] {
        // Lines and counts go out in groups: per file, the log's write and the tracker's lock
        // would cost more than the check.
        LogBatch lines;
        std::size_t counted = 0;
        const auto report = [&] {
            lines.Flush();
            if (counted > 0) tracker_->Counted(counted, 0);
            counted = 0;
        };
        for (;;) {
            if (failed || stop.stop_requested()) break;
            const std::size_t i = next++;
            if (i >= list.size()) break;
            try {
                const auto at = list[i];
                if (const char* reason = CheckEntry(index_[at], PlanAt(at), lines))
                    AddInvalidAt(at, reason);
                if (++counted == kCountedEvery) report();
            } catch (...) {
                report();
                std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
                failed = true;
            }
        }
        report();
    };
    std::vector<std::thread> threads;
    const std::size_t n = std::min(BoundedByHardware(options_.validationParallelism), list.size());
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    {
        // The workers add entries as they finish them: the lists people read follow the index.
        std::lock_guard lock(invalidMutex_);
        std::sort(invalid_.refs_.begin(), invalid_.refs_.end(), [](const auto& a, const auto& b) {
            return std::tie(a.foreign, a.at) < std::tie(b.foreign, b.at);
        });
    }
    if (stop.stop_requested() && !error) {
        // Stopped before every file was seen: the list is partial, and says so.
        tracker_->SetPhase(RunPhase::Idle);
        return FileStates::NeedUpdate;
    }
    tracker_->SetPhase(error ? RunPhase::Failed : RunPhase::Done);
    if (error) std::rethrow_exception(error);

    const std::size_t m = InvalidCount();
    if (m == list.size()) return FileStates::Every;
    return m > 0 ? FileStates::NeedUpdate : FileStates::NoFiles;
}

void DownloadEngine::EnsureHash(const IndexData& entry, const std::string& path) const {
    bool ok = false;
    {
        platform::File file(path, platform::OpenMode::Read);
        const auto length = static_cast<std::int64_t>(file.Size());
        // A file of the wrong length is wrong even when its last window happens to match.
        if (length == ExpectedSize(entry)) {
            if (length > options_.chunkSize) {
                const auto count = FileHasher::ChunkCount(length, options_.chunkSize);
                Logger::Info(log::kCalculatingHashes, entry.name);
                ok = FileHasher::XxHashFromChunkedFile(file, count, options_.chunkSize) ==
                     entry.hash_list;
            } else {
                Logger::Info(log::kCalculatingHash, entry.name);
                ok = FileHasher::XxHashFromFile(path) == entry.hash;
            }
        }
        file.Close();
    }
    if (!ok) {
        DeleteFile(path);
        Logger::Exception(std::runtime_error(log::kHashMismatch + entry.name));
    }
}

std::vector<IndexData> DownloadEngine::InvalidFiles() const {
    std::vector<IndexData> files;
    ForEach(InvalidSnapshot(),
            [&](const IndexData& entry, std::string_view) { files.push_back(entry); });
    return files;
}

std::vector<InvalidEntry> DownloadEngine::InvalidEntries() const {
    std::vector<InvalidEntry> entries;
    ForEach(InvalidSnapshot(), [&](const IndexData& entry, std::string_view reason) {
        entries.push_back({entry, std::string(reason)});
    });
    return entries;
}

std::size_t DownloadEngine::InvalidCount() const {
    std::lock_guard lock(invalidMutex_);
    return invalid_.size();
}

InvalidList DownloadEngine::InvalidSnapshot() const {
    std::lock_guard lock(invalidMutex_);
    return invalid_;
}

IndexData DownloadEngine::EntryOf(const InvalidList& list, const InvalidList::Ref& ref) const {
    return ref.foreign ? list.foreign_[ref.at] : index_[ref.at];
}

EntryPlan DownloadEngine::PlanOf(const InvalidList& list, const InvalidList::Ref& ref) const {
    if (ref.foreign) return PlanOf(list.foreign_[ref.at]);
    // The plan of the first entry with this folder and name, as PlanOf gives it.
    const auto first = FirstWithKey(index_.Directory(ref.at), index_.Name(ref.at));
    return PlanAt(first ? *first : ref.at);
}

void DownloadEngine::GiveBack(const InvalidList& list, const InvalidList::Ref& ref,
                              const char* reason) {
    if (ref.foreign) return AddInvalid(list.foreign_[ref.at], reason);
    AddInvalidAt(ref.at, reason);
}

void DownloadEngine::ForEach(
    const InvalidList& list,
    const std::function<void(const IndexData&, std::string_view reason)>& visit) const {
    for (const auto& ref : list.refs_) visit(EntryOf(list, ref), ref.reason);
}

void DownloadEngine::AddInvalid(const IndexData& entry, const char* reason) {
    if (const auto at = PositionOf(entry)) return AddInvalidAt(*at, reason);
    std::lock_guard lock(invalidMutex_);
    invalid_.refs_.push_back({static_cast<std::uint32_t>(invalid_.foreign_.size()), true, reason});
    invalid_.foreign_.push_back(entry);
}

void DownloadEngine::AddInvalidAt(std::size_t at, const char* reason) {
    std::lock_guard lock(invalidMutex_);
    invalid_.refs_.push_back({static_cast<std::uint32_t>(at), false, reason});
}

std::int64_t DownloadEngine::Size() const {
    const auto snapshot = InvalidSnapshot();
    std::int64_t total = 0;
    for (const auto& ref : snapshot.refs_) {
        // An entry that cannot be planned (or a second one for the same file) is not downloaded:
        // it weighs nothing here.
        if (std::string_view(ref.reason) == "duplicate path") continue;
        std::int64_t size = 0;
        if (ref.foreign) {
            const auto plan = PlanOf(snapshot.foreign_[ref.at]);
            if (plan.problem) continue;
            size = plan.size;
        } else {
            // The plan of the first entry with this folder and name, as PlanOf gives it.
            const auto first = FirstWithKey(index_.Directory(ref.at), index_.Name(ref.at));
            const PlanRow& row = plan_[first ? *first : ref.at];
            if (row.problem) continue;
            size = row.size;
        }
        if (size <= std::numeric_limits<std::int64_t>::max() - total) total += size;
    }
    return total;
}

bool DownloadEngine::CheckFreeSpace(const InvalidList& list,
                                    const std::vector<std::uint32_t>& order) const {
    std::uint64_t need = 0;
    for (const auto i : order) {
        const auto plan = PlanOf(list, list.refs_[i]);
        if (plan.problem) continue;
        const auto expected = static_cast<std::uint64_t>(plan.size);
        // Bytes already held: the partial file's, or those of the file at the final path that
        // moves to the partial name (a file in parts), or that a whole file resumes from.
        std::uint64_t have = 0;
        for (const auto& path : {PartialPathOf(plan.target->path), plan.target->path}) {
            const auto info = platform::Stat(path);
            if (info.exists && !info.isDirectory) have = std::max(have, info.size);
        }
        // Saturate: sizes from an outside release must not wrap around into a small need.
        if (expected > have)
            need = expected - have > UINT64_MAX - need ? UINT64_MAX : need + (expected - have);
    }
    if (need == 0) return true;
    // The game root may not exist yet on a first install: ask the nearest folder that does.
    std::string probe = options_.rootDir;
    while (!platform::Stat(probe).exists) {
        const auto cut = probe.find_last_of("/\\");
        if (cut == std::string::npos || cut == 0) {
            probe = cut == 0 ? probe.substr(0, 1) : ".";
            break;
        }
        probe.resize(cut);
    }
    const auto free = platform::FreeDiskSpace(probe);
    if (need <= free) return true;
    Logger::Error(log::kNotEnoughSpace, need, free);
    return false;
}

bool DownloadEngine::SaveStoreNow() const noexcept {
    std::shared_ptr<ChunkMetadataManager> store;
    {
        // The failing thread may be the one setting it: not waited for.
        std::unique_lock lock(storeMutex_, std::try_to_lock);
        if (!lock) return false;
        store = store_;
    }
    return store && store->TrySave();
}

void DownloadEngine::Stop() {
    RequestStop();
    std::unique_lock lock(runMutex_);
    runCv_.wait(lock, [&] { return !running_; });
}

bool DownloadEngine::DownloadInvalid(ProgressSink progress) {
    {
        std::lock_guard lock(runMutex_);
        if (running_ || StopRequested()) return false;
        running_ = true;
    }
    bool ok = true;
    // The run's entries: the taken invalid set, and the positions in it of the entries this run
    // downloads. An entry is made from the index only when its transfer starts, so a run of
    // hundreds of thousands of files holds a few bytes per file, not a copy of each entry.
    InvalidList taken;
    std::vector<std::uint32_t> order;
    // Until every entry has been handed to a download, a failure must give the entries back:
    // they are still invalid, and the next run must not take an empty set for success.
    bool dispatched = false;
    std::size_t examined = 0;  // entries of `taken` either in `order` or given back
    std::shared_ptr<ChunkMetadataManager> store;
    try {
        store = ChunkMetadataManager::GetInstance(options_.launcherDir);
        {
            std::lock_guard lock(storeMutex_);
            store_ = store;
        }
        if (progress && !store->Empty())
            store->ForEach([&](const std::string&, const std::string& part, std::int64_t length) {
                progress(part, static_cast<std::uint64_t>(length));
            });
        {
            std::lock_guard lock(invalidMutex_);
            std::swap(taken, invalid_);
        }
        order.reserve(taken.size());
        std::uint64_t bytes = 0;
        {
            // One transfer per file: a second entry for a path already in this run waits out.
            // The paths are found by a hash of the folded path; equal hashes compare the paths.
            PositionTable paths;
            paths.Reset(taken.size(), true);
            for (std::uint32_t i = 0; i < taken.size(); ++i) {
                const auto& ref = taken.refs_[i];
                const auto plan = PlanOf(taken, ref);
                // Only an entry that can be downloaded claims its path: one that cannot (no
                // asset, say) must not turn the real file into a duplicate, whatever order
                // validation's threads listed them in.
                if (plan.target && !plan.problem) {
                    const std::string key = FoldedPath(plan.target->path);
                    const auto first =
                        paths.Insert(std::hash<std::string>()(key), i, [&](std::uint32_t other) {
                            const auto seen = PlanOf(taken, taken.refs_[other]);
                            return FoldedPath(seen.target->path) == key;
                        });
                    if (first) {
                        GiveBack(taken, ref, "duplicate path");
                        examined = i + 1;
                        continue;
                    }
                }
                order.push_back(i);
                examined = i + 1;
                // What this run may fetch: entries that cannot be planned weigh nothing.
                const auto size = plan.problem ? 0 : static_cast<std::uint64_t>(plan.size);
                bytes = size > UINT64_MAX - bytes ? UINT64_MAX : bytes + size;
            }
        }
        // Files enter the tracker's list when their first transfer starts; the totals count
        // every file of the run from the start.
        tracker_->Begin(RunPhase::Downloading, bytes, order.size());
        if (!CheckFreeSpace(taken, order)) {
            ok = false;
        } else {
            // Every transfer of the run, in index order (the parts of a file one after another).
            std::vector<Job> jobs;
            jobs.reserve(order.size());
            std::vector<char> finished(order.size(), 0);  // 1: downloaded and verified
            for (std::uint32_t i = 0; i < order.size(); ++i) {
                const auto& ref = taken.refs_[order[i]];
                const auto plan = PlanOf(taken, ref);
                if (plan.problem) {
                    const IndexData entry = EntryOf(taken, ref);
                    LogProblem(entry, plan.problem);
                    GiveBack(taken, ref, plan.problem);
                    tracker_->FileFailed(DisplayPath(entry));
                } else if (plan.chunked) {
                    auto file = std::make_shared<ChunkedFile>();
                    file->parts = plan.assets;
                    file->key = StoreKey(EntryOf(taken, ref));
                    file->left = plan.assets.size();
                    for (std::uint32_t k = 0; k < plan.assets.size(); ++k)
                        jobs.push_back({i, k, file});
                } else {
                    jobs.push_back({i, 0, nullptr});
                }
            }
            dispatched = true;
            {
                Run run(options_, std::move(progress), store);
                // The transfer slots are threads: each takes the next job until none is left, so
                // at most transferSlots transfers run at once and jobs start in order.
                std::atomic<std::size_t> next{0};
                const auto work = [&] {
                    for (std::size_t j = next++; j < jobs.size(); j = next++) {
                        const IndexData entry = EntryOf(taken, taken.refs_[order[jobs[j].entry]]);
                        RunJob(run, entry, jobs[j], finished);
                    }
                };
                {
                    std::vector<std::jthread> slots;
                    const std::size_t n = std::min(options_.transferSlots, jobs.size());
                    for (std::size_t t = 0; t < n; ++t) slots.emplace_back(work);
                }
                peakQueuedBlocks_ = run.buffers.PeakOutstanding();
            }
            for (const char f : finished) ok = f != 0 && ok;
            if (ok && !StopRequested()) {
                store->Destroy();
            } else {
                store->Save();
            }
        }
    } catch (const std::exception& e) {
        Logger::Error(log::kRunFailed, e.what());
        ok = false;
    }
    if (!dispatched) {
        for (const auto i : order) GiveBack(taken, taken.refs_[i], "download failed");
        for (std::size_t i = examined; i < taken.size(); ++i)
            GiveBack(taken, taken.refs_[i], "download failed");
    }
    const bool stopped = StopRequested();
    if (stopped) Logger::Warn(log::kRunStopped);
    // A stopped run is not a failed one: it resumes.
    tracker_->SetPhase(stopped ? RunPhase::Idle : ok ? RunPhase::Done : RunPhase::Failed);
    {
        std::lock_guard lock(runMutex_);
        running_ = false;
    }
    runCv_.notify_all();
    return ok && !stopped;
}

void DownloadEngine::RunJob(Run& run, const IndexData& entry, const Job& job,
                            std::vector<char>& finished) {
    const auto plan = PlanOf(entry);
    const std::string& path = plan.target->path;
    if (!job.chunked) {
        tracker_->FileQueued(DisplayPath(entry), static_cast<std::uint64_t>(plan.size));
        bool transferred = false;
        std::exception_ptr error;
        try {
            if (!StopRequested()) {
                platform::CreateDirectories(plan.target->directory);
                const GithubAsset& asset = *plan.assets.front();
                WholeFileRecord record;
                record.store = run.store.get();
                record.key = StoreKey(entry);
                record.display = DisplayPath(entry);
                record.every = options_.recordInterval;
                record.everyBytes = options_.flushEveryBytes;
                record.recorded = [&run] { run.SaveStoreSoon(); };
                WholeFileSink sink(path, asset.name, asset.size, asset.createdAtTime,
                                   ExpectedSha256(entry, asset, std::nullopt),
                                   stopSource_.get_token(), std::move(record));
                transferred = TransferAsset(asset, sink, false, DisplayPath(entry),
                                            [&](std::int64_t n) { run.Report(asset.name, n); });
            }
        } catch (...) {
            error = std::current_exception();
        }
        finished[job.entry] = FinishEntry(entry, path, transferred, error);
        return;
    }
    ChunkedFile& file = *job.chunked;
    bool partOk = false;
    std::exception_ptr error;
    // Every part goes through setUp (the writer is only read after it); a stop before the first
    // part got there leaves the file without a writer, untouched.
    std::call_once(file.setUp, [&] {
        tracker_->FileQueued(DisplayPath(entry), static_cast<std::uint64_t>(plan.size));
        if (StopRequested()) return;
        try {
            platform::CreateDirectories(plan.target->directory);
            OpenChunked(run, entry, path, file);
        } catch (...) {
            std::lock_guard lock(file.mutex);
            file.error = std::current_exception();
        }
    });
    try {
        if (file.writer)
            partOk = DownloadPart(run, entry, file.key, *file.parts[job.part], job.part,
                                  file.writer, file.good.contains(job.part));
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(file.mutex);
        file.ok = file.ok && partOk;
        if (error && !file.error) file.error = error;
    }
    if (--file.left != 0) return;
    // The last part to end finishes the file; every other part's work on it is done.
    if (file.writer) {
        try {
            file.writer->Dispose();
        } catch (...) {
            if (!file.error) file.error = std::current_exception();
        }
        if (file.writer->IsDestroyed()) file.ok = false;
    }
    run.SaveStoreSoon();
    finished[job.entry] =
        FinishEntry(entry, path, file.ok && file.writer && !file.error, file.error);
}

void DownloadEngine::OpenChunked(Run& run, const IndexData& entry, const std::string& path,
                                 ChunkedFile& file) {
    const auto& parts = file.parts;
    const std::string& key = file.key;
    std::int64_t total = 0;
    for (const auto* p : parts) {
        if (p->size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - total))
            throw std::overflow_error("The size of " + entry.name + " does not fit 64 bits");
        total += static_cast<std::int64_t>(p->size);
    }
    // The target carries the first part's upload time. The stored part lengths are trusted only
    // for the parts they were stored for: their mark is the latest upload time of all parts, so
    // a part uploaded again within a release also starts every part over.
    const platform::FileTime created = parts.front()->createdAtTime;
    platform::FileTime partsUploaded = created;
    for (const auto* p : parts) partsUploaded = std::max(partsUploaded, p->createdAtTime);
    const std::int64_t storedFor = run.store->CreatedOf(key);
    WriterOptions writerOptions;
    writerOptions.io = &run.io;
    writerOptions.buffers = &run.buffers;
    writerOptions.flushEveryBytes = options_.flushEveryBytes;
    writerOptions.flushInterval = options_.recordInterval;
    writerOptions.onFlushed = [&run] { run.SaveStoreSoon(); };
    // The file is assembled under its partial name; what stands at the final path moves there
    // first, so the parts it already holds can be kept.
    const std::string partial = PartialPathOf(path);
    // Parts a check found right in the file at the final path: kept when that file is the one
    // the parts are assembled in.
    std::set<std::size_t> good = TakeGoodParts(key);
    if (!platform::Stat(partial).exists && platform::Stat(path).exists) {
        platform::SetNormalAttributes(path);
        platform::RenameReplace(path, partial);
    } else {
        good.clear();
    }
    auto writer = std::make_shared<ChunkMappedFileWriter>(partial, total, created, writerOptions);
    if (writer->IsNew() || writer->IsUpdated() || storedFor != partsUploaded) {
        // Every part starts over, and the store says so before the first byte of the new
        // content lands: a stop before some part has run must not leave that part's old length
        // beside a target that already carries the new stamps. Lengths stored without a release
        // time are not known to be this release's either.
        run.store->ResetFile(key, partsUploaded);
        run.store->Save();
    } else {
        // The store names this release. A stamp a kill left unset (WrittenAfterStamp) does not
        // say the bytes are another's; the tails below decide, and every resumed part's bytes
        // are read back into its SHA-256 before it is taken as done.
        if (writer->WrittenAfterStamp()) Logger::Info(log::kWrittenAfterStamp, DisplayPath(entry));
        // A stored length is built on only when the bytes below it are still the ones written
        // (damage, or somebody else's file put back with our stamps, would not be).
        bool dropped = false;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const auto record = run.store->GetOrCreateChunk(key, parts[k]->name);
            const auto [length, tail] = record->Snapshot();
            if (length <= 0) continue;
            std::uint64_t actual = 0;
            try {
                actual =
                    writer->PartTail(static_cast<std::int64_t>(k) * options_.chunkSize, length);
            } catch (const std::exception&) {
                actual = 0;
            }
            if (tail == 0 || actual != tail) {
                Logger::Warn(log::kPartNotAsStored, parts[k]->name);
                writer->ResetPart(*record);
                dropped = true;
            }
        }
        if (dropped) run.store->Save();
    }
    writer->Start();
    file.good = std::move(good);
    file.writer = std::move(writer);
}

bool DownloadEngine::DownloadPart(Run& run, const IndexData& entry, const std::string& key,
                                  const GithubAsset& part, std::size_t k,
                                  const std::shared_ptr<ChunkMappedFileWriter>& writer,
                                  bool knownGood) {
    const auto record = run.store->GetOrCreateChunk(key, part.name);
    const std::int64_t chunkStart = static_cast<std::int64_t>(k) * options_.chunkSize;
    const auto partSize = static_cast<std::int64_t>(part.size);
    if (knownGood) {
        // Every byte of it matched the release's SHA-256 moments ago: kept, and stored as
        // complete so a stop before the file is done does not lose it.
        try {
            record->Advance(partSize, writer->PartTail(chunkStart, partSize));
        } catch (const WriterStoppedError&) {
            return false;
        }
        Logger::Ok(log::kChunkValid, part.name);
        tracker_->Bytes(DisplayPath(entry), part.name, part.size);
        return true;
    }
    const std::string sha256 = ExpectedSha256(entry, part, k);
    if (!writer->IsNew() && !writer->IsUpdated() && record->Length.load() == partSize) {
        bool same = false;
        try {
            same = k < entry.hash_list.size() &&
                   writer->ChunkDigest(static_cast<std::uint32_t>(k + 1), options_.chunkSize) ==
                       entry.hash_list[k];
            // A part stored as complete was not necessarily checked whole before the last run
            // ended: every byte of it is read back against its SHA-256.
            if (same && !sha256.empty()) {
                Sha256 sha;
                if (!writer->HashRange(sha, chunkStart, partSize, stopSource_.get_token()))
                    return false;
                same = sha.FinalHex() == sha256;
            }
        } catch (const WriterStoppedError&) {
            return false;  // another part gave up and removed the file
        }
        if (same) {
            Logger::Ok(log::kChunkValid, part.name);
            tracker_->Bytes(DisplayPath(entry), part.name, part.size);
            return true;
        }
        writer->ResetPart(*record);
    }
    PartSink sink(
        writer, record, part.name, chunkStart,
        [this, writer] { return StopRequested() || writer->IsDestroyed(); }, sha256,
        stopSource_.get_token(), options_.recordInterval);
    return TransferAsset(part, sink, true, DisplayPath(entry),
                         [&](std::int64_t n) { run.Report(part.name, n); });
}

std::string DownloadEngine::ExpectedSha256(const IndexData& entry, const GithubAsset& asset,
                                           std::optional<std::size_t> part) const {
    std::string sha256 = AssetSha256(asset);
    if (sha256.empty()) {
        if (!part)
            sha256 = entry.sha256;
        else if (*part < entry.parts.size())
            sha256 = entry.parts[*part].sha256;
    }
    if (sha256.empty()) {
        std::lock_guard lock(unverifiedMutex_);
        if (unverifiedLogged_.insert(asset.name).second)
            Logger::Warn(log::kUnverifiedAsset, asset.name);
    }
    return sha256;
}

bool DownloadEngine::FinishEntry(const IndexData& entry, const std::string& path, bool transferred,
                                 std::exception_ptr error) {
    const std::string file = DisplayPath(entry);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            Logger::Error(log::kRunFailed, e.what());
        } catch (...) {
            Logger::Error(log::kRunFailed, "unknown error");
        }
        AddInvalid(entry);
        tracker_->FileFailed(file);
        return false;
    }
    if (!transferred) {
        AddInvalid(entry);
        tracker_->FileFailed(file);
        return false;
    }
    try {
        tracker_->FileVerifying(file);
        const std::string partial = PartialPathOf(path);
        EnsureHash(entry, partial);
        if (platform::Stat(path).exists) platform::SetNormalAttributes(path);
        platform::RenameReplace(partial, path);
        tracker_->FileDone(file);
        return true;
    } catch (const std::exception& e) {
        Logger::Error(log::kRunFailed, e.what());
        AddInvalid(entry);
        tracker_->FileFailed(file);
        return false;
    }
}

}  // namespace veltra::download
