#pragma once
// The validation and download engine: compares the files listed in the index with the disk,
// collects the invalid ones and downloads them (whole files streamed with resumption, chunked
// files part by part into one preallocated target), then verifies each by its digest.
//
// Threads: every public operation blocks its caller and runs its work on a bounded number of
// threads (a download: one per transfer slot, two for the writers' disk work; validation and the
// full check: at most the hardware's threads); the number never depends on the number of files.
// One stop: the engine's std::stop_token, fired by RequestStop/Stop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/logger.h"
#include "download/bandwidth_limit.h"
#include "download/buffer_pool.h"
#include "download/chunk_mapped_file_writer.h"
#include "download/chunk_metadata_manager.h"
#include "download/constants.h"
#include "download/download_transport.h"
#include "download/progress_tracker.h"
#include "download/work_queue.h"
#include "platform/platform.h"
#include "release/records.h"
#include "release/retry_policy.h"

namespace veltra::download {

class TransferSink;

enum class FileStates { NoFiles = 0, NeedUpdate = 1, Every = 2 };

// (asset or part name, bytes of it now held). Called from worker threads.
using ProgressSink = std::function<void(const std::string&, std::uint64_t)>;

struct EngineOptions {
    std::string rootDir;      // the game root; empty: the launcher's root folder
    std::string launcherDir;  // where "chunks.meta" lives; empty: the launcher folder
    std::int64_t chunkSize = kChunkSize;
    std::size_t transferSlots = 4;
    // Files checked at once by Validate (never more than the hardware's threads).
    std::size_t validationParallelism = 8;
    // Files or parts hashed at once by VerifyFull (never more than the hardware's threads);
    // 0: the hardware's threads, at most 16.
    std::size_t hashParallelism = 0;
    // How failed attempts of a transfer are tried again (the policy of every request).
    RetryOptions retry;
    // An attempt whose bytes arrive slower than this over a whole window fails and resumes.
    std::uint64_t lowSpeedBytesPerSecond = 4096;
    std::chrono::milliseconds lowSpeedWindow{30'000};
    // Written bytes of a chunked target between flushes (which also advance the stored lengths).
    std::int64_t flushEveryBytes = 16LL * 1024 * 1024;
    // Received bytes of a file in parts are handed to its writer, flushed and their lengths
    // advanced at least this often while they arrive, however slowly (besides every
    // flushEveryBytes), so a kill loses little of a slow transfer.
    std::chrono::milliseconds recordInterval{50};
    // Least time between two saves of "chunks.meta" while a run is going.
    std::chrono::milliseconds storeSaveInterval{0};
    // Bytes of blocks queued for writing in one run stay under this.
    std::size_t maxQueuedBytes = 16 * 1024 * 1024 - 256 * 1024;
    // Where validation and downloads report their progress; null: the engine makes its own.
    std::shared_ptr<ProgressTracker> progress;
    // The bandwidth limit every transfer draws from; null: the engine makes its own, unlimited.
    std::shared_ptr<BandwidthLimit> limit;
    // The stop of whoever owns the run (copies of a stop_source share one state): RequestStop
    // and Stop fire it, and it ends the run's requests and waits. None: the engine has its own.
    std::stop_source stop{std::nostopstate};
};

struct InvalidEntry {
    IndexData entry;
    std::string reason;
};

// The invalid set (or a copy of it taken at one moment) as positions in the engine's index, each
// with its reason: 16 bytes per entry, whatever the entry holds. Entries the index does not list
// are kept whole. Read it through DownloadEngine::ForEach.
class InvalidList {
public:
    std::size_t size() const noexcept { return refs_.size(); }
    bool empty() const noexcept { return refs_.empty(); }

private:
    friend class DownloadEngine;
    struct Ref {
        std::uint32_t at = 0;  // in the index, or in foreign_
        bool foreign = false;
        const char* reason = nullptr;
    };
    std::vector<Ref> refs_;
    std::vector<IndexData> foreign_;
};

// Positions in a list found by a key that the caller hashes and compares: open addressing with at
// most half the slots used, four bytes per slot (eight when hashes are kept, which spares the
// caller's comparison on most collisions).
class PositionTable {
public:
    void Reset(std::size_t count, bool keepHashes);
    // The position stored under a key equal to the caller's (`equal(position)`), if any.
    template <class Equal>
    std::optional<std::uint32_t> Find(std::size_t hash, Equal&& equal) const {
        if (slots_.empty()) return std::nullopt;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
            if (slots_[s] == 0) return std::nullopt;
            if ((hashes_.empty() || hashes_[s] == static_cast<std::uint32_t>(hash)) &&
                equal(slots_[s] - 1))
                return slots_[s] - 1;
        }
    }
    // Stores `at` under the caller's key unless an equal key is there: then returns its position.
    template <class Equal>
    std::optional<std::uint32_t> Insert(std::size_t hash, std::uint32_t at, Equal&& equal) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
            if (slots_[s] == 0) {
                slots_[s] = at + 1;
                if (!hashes_.empty()) hashes_[s] = static_cast<std::uint32_t>(hash);
                return std::nullopt;
            }
            if ((hashes_.empty() || hashes_[s] == static_cast<std::uint32_t>(hash)) &&
                equal(slots_[s] - 1))
                return slots_[s] - 1;
        }
    }

private:
    std::vector<std::uint32_t> slots_;   // position + 1; 0: empty
    std::vector<std::uint32_t> hashes_;  // beside slots_, when kept
};

// Where an index entry lives on disk, or nothing when its path is refused.
struct TargetPath {
    std::string directory;
    std::string path;
};

// An index entry matched once to its release asset(s): where it goes and what it weighs, or why
// it cannot be downloaded. Every other entry goes ahead without it.
struct EntryPlan {
    std::optional<TargetPath> target;
    bool chunked = false;
    // The parts in chunk order, or the single asset (pointers into the engine's release).
    std::vector<const GithubAsset*> assets;
    std::int64_t size = 0;
    // nullptr, or "refused path", "bad index entry" (no name, a hash_list whose length is not the
    // part count, sizes that do not add up), "no asset", "no hash list", "duplicate path" (a
    // second entry for a file already listed).
    const char* problem = nullptr;
};

class DownloadEngine {
public:
    DownloadEngine(std::shared_ptr<DownloadTransport> transport, EngineOptions options);
    ~DownloadEngine();

    // The release and index the engine works on (set once the release client has read them).
    // Plans every entry: time linear in the entry and asset counts.
    void SetRelease(GithubRelease release, IndexFiles index);
    // The plan of an index entry (found by folder and name; an entry the index does not list is
    // planned on the spot). Paths are made on demand: the engine keeps each plan in 24 bytes.
    EntryPlan PlanOf(const IndexData& entry) const;
    // The plan of the index's entry at position `at`.
    EntryPlan PlanAt(std::size_t at) const;
    const GithubRelease& Release() const noexcept { return release_; }
    const IndexFiles& Index() const noexcept { return index_; }

    // --- Validation --------------------------------------------------------------------------
    // Checks every listed file (".json" entries skipped), at most validationParallelism at once,
    // and adds the invalid ones to the invalid set. Throws on an empty list and on a file error.
    // A stop ends it between files (and a long re-stamp check between blocks): it then returns
    // NeedUpdate with what it found so far, and the caller reports the stop, not the list.
    FileStates Validate();
    bool ValidateDate(const IndexData& entry, const platform::File& file) const;
    bool ValidateSize(const IndexData& entry, const platform::File& file) const;
    bool ValidateChunked(const IndexData& entry, const platform::File& file) const;
    // Digest and length of a just-downloaded file against the release; on a mismatch deletes the
    // file, logs and throws.
    void EnsureHash(const IndexData& entry, const std::string& path) const;

    // The entry's place under the game root; nothing (after an error line) when `name` or
    // `directory` would leave it. Both "/" and "\" separate folders in `directory`.
    std::optional<TargetPath> ResolveTarget(const IndexData& entry) const;

    // --- Full check (Repair) -----------------------------------------------------------------
    // Hashes every byte of every listed file (each part of a file in parts on its own) with
    // SHA-256 against the release: the asset's digest, else the index's `sha256` or
    // `parts[i].sha256`; a file with neither gets Validate's window check. Up to
    // `hashParallelism` files or parts at once; progress in Progress() as RunPhase::Verifying.
    // What differs goes into the invalid set with its reason ("missing", "size", "sha256", or a
    // window-check reason), and DownloadInvalid then fetches only that: the parts found right
    // are kept. A file whose bytes are right but whose stamps are another upload's is stamped
    // anew. Returns like Validate; a stop ends it early (what was not checked is not listed).
    FileStates VerifyFull();

    // --- Downloads ---------------------------------------------------------------------------
    // Downloads every invalid entry; true when all were downloaded and verified. Never throws:
    // failures are logged, their entries stay invalid and the result is false.
    bool DownloadInvalid(ProgressSink progress);
    // Bytes of the entries now in the invalid set.
    std::int64_t Size() const;
    std::vector<IndexData> InvalidFiles() const;
    // The invalid entries with why each is invalid: "missing", "stamps", "size", "digest", a plan
    // problem (see EntryPlan), or "download failed" after a failed run.
    std::vector<InvalidEntry> InvalidEntries() const;
    // The same without copying every entry: the count, a compact copy of the set, and each entry
    // of such a copy handed over one at a time (made on demand, in the set's order).
    std::size_t InvalidCount() const;
    InvalidList InvalidSnapshot() const;
    void ForEach(const InvalidList& list,
                 const std::function<void(const IndexData&, std::string_view reason)>& visit) const;
    // `reason` must outlive the engine (a text literal).
    void AddInvalid(const IndexData& entry, const char* reason = "download failed");

    // Orderly stop: transfers stop between blocks, writers drain and close, stamps are
    // re-applied and the store is saved. Waits until a running download run has ended.
    void Stop();
    // Stop without waiting: transfers end between blocks, and a failure from now on is the
    // stop's doing, not a failed attempt. The engine's one stop: its stop token.
    void RequestStop() noexcept { stopSource_.request_stop(); }
    bool StopRequested() const noexcept { return stopSource_.stop_requested(); }
    // The engine's stop token, for waits of its transport (the rate-limit guard, the folder lock).
    std::stop_token StopToken() const noexcept { return stopSource_.get_token(); }
    // For the fatal path: saves the chunk store of a running (or stopped) download without
    // waiting for any lock another thread may hold (ChunkMetadataManager::TrySave); false when
    // there is no store or nothing could be written.
    bool SaveStoreNow() const noexcept;

    // The progress of the running (or last) validation or download, for any reader.
    const std::shared_ptr<ProgressTracker>& Progress() const noexcept { return tracker_; }
    // The launcher's folder ("chunks.meta", the game folder's lock).
    const std::string& LauncherDir() const noexcept { return options_.launcherDir; }
    // The length of one part of a file published in parts.
    std::int64_t ChunkSize() const noexcept { return options_.chunkSize; }
    // The bandwidth limit of every transfer together; its rate may change while a run goes.
    const std::shared_ptr<BandwidthLimit>& Limit() const noexcept { return limit_; }

    // Largest number of buffers that were queued for writing at once in the last run.
    std::size_t PeakQueuedBlocks() const noexcept { return peakQueuedBlocks_.load(); }

private:
    struct Run;
    struct ChunkedFile;
    struct Job;

    // One plan in 24 bytes: the assets are a range of planAssets_, the paths are made again
    // from the entry when asked for.
    struct PlanRow {
        std::int64_t size = 0;
        std::uint32_t assetsAt = 0;
        std::uint32_t assetCount = 0;
        std::uint8_t problem = 0;  // in kPlanProblems
        bool chunked = false;
        bool hasTarget = false;
        bool sharedName = false;  // the index lists this entry's name more than once
        bool claims = false;      // could be downloaded: its path is its own unless listed before
    };

    std::int64_t ExpectedSize(const IndexData& entry) const;
    // What planning reads of an entry: views of an IndexData or of the index's row.
    struct PlanInput {
        std::string_view name, directory, asset;
        std::size_t hashListSize = 0;
        const std::vector<IndexPart>& parts;
    };
    // The entry's plan on its own: every problem but "duplicate path", which needs the whole
    // index (SetRelease finds it). Without `withTarget` the target's paths are not made (the plan
    // says nothing of them; TargetAllowed does).
    EntryPlan Plan(const PlanInput& entry, bool withTarget = true) const;
    EntryPlan Plan(const IndexData& entry) const;
    // ResolveTarget without the log.
    std::optional<TargetPath> TargetOf(std::string_view name, std::string_view directory) const;
    // Whether TargetOf gives a path, without making it.
    bool TargetAllowed(std::string_view name, std::string_view directory) const;
    // Appends the target's path, as TargetOf makes it, to `out`.
    void AppendTargetPath(std::string& out, std::string_view name,
                          std::string_view directory) const;
    // The target's folder and path, for a name and folder TargetAllowed has accepted.
    TargetPath MakeTarget(std::string_view name, std::string_view directory) const;
    // The position of `entry` in the index (the same folder, name and contents), if listed.
    std::optional<std::size_t> PositionOf(const IndexData& entry) const;
    std::optional<std::uint32_t> FirstWithKey(std::string_view directory,
                                              std::string_view name) const;
    IndexData EntryOf(const InvalidList& list, const InvalidList::Ref& ref) const;
    // The plan of an entry of `list`, as PlanOf gives it, without making the entry.
    EntryPlan PlanOf(const InvalidList& list, const InvalidList::Ref& ref) const;
    // Puts an entry of a taken `list` back into the invalid set with `reason` (a text literal).
    void GiveBack(const InvalidList& list, const InvalidList::Ref& ref, const char* reason);
    void AddInvalidAt(std::size_t at, const char* reason);
    static void LogProblem(const IndexData& entry, const char* problem);
    // Why the entry's file must be downloaded, or nullptr when it is valid. The line for each
    // checked file goes to `lines`.
    const char* CheckEntry(const IndexData& entry, const EntryPlan& plan, LogBatch& lines);
    // The window-digest part of CheckEntry (stamps and size already checked).
    const char* CheckWindows(const IndexData& entry, const EntryPlan& plan,
                             const platform::File& file, std::int64_t length,
                             LogBatch& lines) const;
    // A file at `path` whose stamps are another upload's: true (after stamping it anew) when
    // every byte matches the release's SHA-256; otherwise the parts that match are remembered,
    // so the download keeps them.
    bool RestampWhenSame(const IndexData& entry, const EntryPlan& plan, const std::string& path);
    // Parts of the entry found right by a check, handed to one download (then forgotten).
    void RememberGoodParts(const IndexData& entry, std::set<std::size_t> parts);
    std::set<std::size_t> TakeGoodParts(const std::string& key);
    // One transfer of the run on a slot's thread, of `entry` (made for it from the run's list);
    // the job that ends an entry records in `finished` whether it was downloaded and verified.
    void RunJob(Run& run, const IndexData& entry, const Job& job, std::vector<char>& finished);
    // Sets up the writer of a file in parts (assembled under its partial name), its stored part
    // lengths checked against the file, and the parts already found right.
    void OpenChunked(Run& run, const IndexData& entry, const std::string& path, ChunkedFile& file);
    // Verifies a transferred entry and moves it into place; false (logged, the entry invalid
    // again) otherwise.
    bool FinishEntry(const IndexData& entry, const std::string& path, bool transferred,
                     std::exception_ptr error);
    // One part of a chunked file; `key` is the file's key in the store.
    bool DownloadPart(Run& run, const IndexData& entry, const std::string& key,
                      const GithubAsset& part, std::size_t k,
                      const std::shared_ptr<ChunkMappedFileWriter>& writer, bool knownGood);
    // Free space for the entries of `list` at the positions `order`.
    bool CheckFreeSpace(const InvalidList& list, const std::vector<std::uint32_t>& order) const;
    // The SHA-256 the bytes of `asset` (the entry's whole file, or its part `part`) must have:
    // the release's digest of the asset, else the index's. Empty when neither gives one; such an
    // asset is logged once as unverified.
    std::string ExpectedSha256(const IndexData& entry, const GithubAsset& asset,
                               std::optional<std::size_t> part) const;
    // The entry's key in "chunks.meta": its name, or, when the index lists the name in more than
    // one folder, its folder and name (two files must not share their part lengths).
    std::string StoreKey(const IndexData& entry) const;
    // The one transfer loop, for a whole file and for a part: attempts under the retry policy,
    // each a GET of the asset's address (ranged from what the sink holds). True when every byte
    // arrived and the sink completed; false when stopped or given up (the sink keeps its bytes).
    // `file` is the entry's path in the progress tracker.
    bool TransferAsset(const GithubAsset& asset, TransferSink& sink, bool part,
                       const std::string& file, const std::function<void(std::int64_t)>& report);

    std::shared_ptr<DownloadTransport> transport_;
    EngineOptions options_;
    std::shared_ptr<ProgressTracker> tracker_;
    std::shared_ptr<BandwidthLimit> limit_;
    GithubRelease release_;
    IndexFiles index_;
    std::unique_ptr<AssetIndex> assets_;
    std::vector<PlanRow> plan_;                   // by index position
    std::vector<const GithubAsset*> planAssets_;  // the plans' asset ranges
    // First positions by (directory, name) and by name.
    PositionTable byKey_;
    PositionTable byName_;

    mutable std::mutex invalidMutex_;
    InvalidList invalid_;

    std::stop_source stopSource_;
    RetryPolicy retryPolicy_;
    std::mutex runMutex_;
    std::condition_variable runCv_;
    bool running_ = false;
    std::atomic<std::size_t> peakQueuedBlocks_{0};
    std::map<std::string, std::set<std::size_t>> goodParts_;  // by store key, under invalidMutex_
    mutable std::mutex unverifiedMutex_;
    mutable std::set<std::string> unverifiedLogged_;
    // The chunk store of the running (or last) download, for the fatal path's save.
    mutable std::mutex storeMutex_;
    std::shared_ptr<ChunkMetadataManager> store_;
};

// An entry's path as the player reads it: folder and name, "/"-separated.
std::string DisplayPath(const IndexData& entry);

// True when `name` ends with the partial files' suffix, in any letter case.
bool EndsWithPartialSuffix(std::string_view name);

// "Error file during download. Exception: <message>, Name: <name>, Attempt <n>."
std::string AttemptErrorLine(const std::string& message, const std::string& name, int attempt);

}  // namespace veltra::download
