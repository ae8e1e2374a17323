#include "download/download_engine.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "app/logger.h"
#include "app/static_globals.h"
#include "download/entry_names.h"
#include "download/file_hasher.h"
#include "download/log_texts.h"

namespace veltra::download {

namespace {

constexpr std::size_t kBlockSize = kWriteBlockSize;

bool ListsBytes(const std::optional<std::string>& acceptRanges) {
    if (!acceptRanges) return false;
    std::string_view rest = *acceptRanges;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view token = rest.substr(0, comma);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
        if (token.size() == 5) {
            std::string lower(token);
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower == "bytes") return true;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

// First byte position of "Content-Range: bytes A-B/C", or nothing.
std::optional<std::int64_t> ContentRangeStart(const HttpResponse& head) {
    const auto value = head.Header("Content-Range");
    if (!value) return std::nullopt;
    std::string_view v = *value;
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    std::int64_t start = 0;
    std::size_t i = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        if (start > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
        start = start * 10 + (v[i] - '0');
    }
    if (i == 0 || i >= v.size() || v[i] != '-') return std::nullopt;
    return start;
}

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

}  // namespace

std::string AttemptErrorLine(const std::string& message, const std::string& name, int attempt) {
    return std::string(log::kAttemptErrorHead) + message + ", Name: " + name + ", Attempt " + std::to_string(attempt) +
           ".";
}

// --- One download run ------------------------------------------------------------------------

struct DownloadEngine::Run {
    Run(const EngineOptions& options, ProgressSink sink, std::shared_ptr<ChunkMetadataManager> s)
        : buffers(kBlockSize, std::max<std::size_t>(options.maxQueuedBytes / kBlockSize, 1)),
          slots(options.transferSlots),
          store(std::move(s)),
          progress(std::move(sink)),
          saveInterval(options.storeSaveInterval),
          io(2),
          pool(options.transferSlots + 2) {}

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
        } catch (const std::exception&) {
        }
    }
    // Runs `fn` on the pool after `delay`, sooner when the run is told to stop.
    void After(std::chrono::milliseconds delay, const std::atomic<bool>& stop, std::function<void()> fn) {
        constexpr std::chrono::milliseconds step(100);
        if (delay.count() <= 0 || stop.load()) {
            pool.Post(std::move(fn));
            return;
        }
        const auto wait = std::min(delay, step);
        pool.PostAfter(wait, [this, delay, wait, &stop, fn = std::move(fn)]() mutable { After(delay - wait, stop, std::move(fn)); });
    }

    BufferPool buffers;
    AsyncSemaphore slots;
    std::shared_ptr<ChunkMetadataManager> store;
    ProgressSink progress;
    std::mutex saveMutex;
    std::chrono::steady_clock::time_point lastSave{};
    std::chrono::milliseconds saveInterval;
    // Declared last: destroyed first, so queued work finishes while everything above is alive.
    WorkerPool io;
    WorkerPool pool;
};

// A whole-file transfer: each attempt waits for a slot (holding no thread), runs on the pool and
// gives the slot back; a failed attempt waits briefly and queues again.
class DownloadEngine::WholeFileDownload : public std::enable_shared_from_this<WholeFileDownload> {
public:
    WholeFileDownload(DownloadEngine& engine, Run& run, GithubAsset asset, std::string path,
                      std::function<void(bool)> done)
        : engine_(engine), run_(run), asset_(std::move(asset)), path_(std::move(path)), done_(std::move(done)) {}

    void Start() { WaitForSlot(); }

private:
    enum class Outcome { Done, Stopped };

    void WaitForSlot() {
        auto self = shared_from_this();
        run_.slots.WaitAsync([self] { self->run_.pool.Post([self] { self->Attempt(); }); });
    }

    void Attempt() {
        if (engine_.stop_) {
            run_.slots.Release();
            done_(false);
            return;
        }
        std::optional<Outcome> outcome;
        std::string error;
        try {
            outcome = Transfer();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        run_.slots.Release();
        if (outcome) {
            done_(*outcome == Outcome::Done);
            return;
        }
        if (engine_.stop_) {
            // Interrupted by the stop (a rate-limit wait woken, say): not a failed attempt.
            done_(false);
            return;
        }
        ++attempts_;
        Logger::Error(AttemptErrorLine(error, asset_.name, attempts_));
        if (attempts_ >= 5) {
            try {
                DeleteFile(path_);
            } catch (const std::exception&) {
            }
            done_(false);
            return;
        }
        auto self = shared_from_this();
        run_.After(engine_.RetryDelay(attempts_), engine_.stop_, [self] { self->WaitForSlot(); });
    }

    Outcome Transfer() {
        const platform::FileTimes stamps{asset_.createdAtTime, asset_.createdAtTime};
        HttpRequest request;
        request.url = asset_.url;
        std::int64_t kept = 0;
        const auto info = platform::Stat(path_);
        if (info.exists) kept = static_cast<std::int64_t>(info.size);
        if (kept == 0) {
            Logger::Info(log::kNewFile, asset_.name);
        } else if (info.times.creation == asset_.createdAtTime && info.times.lastWrite == asset_.createdAtTime) {
            if (engine_.AddRangeRequest(request, asset_.url, asset_.name, kept)) {
                Logger::Info(log::kTryingRange, asset_.name);
            } else {
                Logger::Error(log::kRangeNotSupportedFile, asset_.name);
                DeleteFile(path_);
                kept = 0;
            }
        } else {
            Logger::Info(log::kFileUpdated, asset_.name);
            kept = 0;
            DeleteFile(path_);
        }

        StampedFile target{platform::File(), stamps};
        std::int64_t count = kept;
        bool stopped = false;
        for (int pass = 0; pass < 2; ++pass) {
            bool retryWithoutRange = false;
            const auto onHeaders = [&](const HttpResponse& head) {
                EnsureSuccess(head);
                std::int64_t start = 0;
                if (request.rangeStart) {
                    // Only a 206 that starts where we asked may be appended; anything else
                    // starts the file over so no byte lands at the wrong place.
                    const auto rangeStart = head.status == 206 ? ContentRangeStart(head) : std::optional<std::int64_t>(0);
                    if (rangeStart && *rangeStart == kept) {
                        start = kept;
                    } else if (rangeStart && *rangeStart == 0) {
                        Logger::Warn(log::kRangeIgnored, asset_.name);
                    } else {
                        Logger::Warn(log::kRangeIgnored, asset_.name);
                        retryWithoutRange = true;
                        return false;
                    }
                }
                target.file = platform::File(path_, platform::OpenMode::ReadWrite);
                if (static_cast<std::int64_t>(target.file.Size()) != start)
                    target.file.SetLength(static_cast<std::uint64_t>(start));
                target.file.SetTimes(stamps);
                count = start;
                Logger::Info(log::kFileStarted, asset_.name);
                return true;
            };
            const auto onBody = [&](std::span<const std::byte> block) {
                if (engine_.stop_) {
                    stopped = true;
                    return false;
                }
                if (count + static_cast<std::int64_t>(block.size()) > std::numeric_limits<std::int32_t>::max())
                    throw std::overflow_error("The file is too large for a single-asset download");
                target.file.WriteAt(static_cast<std::uint64_t>(count), block);
                target.file.SetTimes(stamps);
                count += static_cast<std::int64_t>(block.size());
                run_.Report(asset_.name, count);
                return true;
            };
            engine_.transport_->SendAsset(request, onHeaders, onBody);
            if (!retryWithoutRange) break;
            request.rangeStart.reset();
            kept = 0;
            DeleteFile(path_);
        }
        if (stopped) {
            target.Close();
            return Outcome::Stopped;
        }
        if (!target.file.IsOpen()) throw std::runtime_error("The server did not send the file");
        run_.Report(asset_.name, count);
        target.Close();
        return Outcome::Done;
    }

    DownloadEngine& engine_;
    Run& run_;
    GithubAsset asset_;
    std::string path_;
    std::function<void(bool)> done_;
    int attempts_ = 0;
};

// --- Engine ----------------------------------------------------------------------------------

DownloadEngine::DownloadEngine(std::shared_ptr<DownloadTransport> transport, EngineOptions options)
    : transport_(std::move(transport)), options_(std::move(options)) {
    if (options_.rootDir.empty()) options_.rootDir = StaticGlobals::Locations::RootDir();
    if (options_.launcherDir.empty()) options_.launcherDir = StaticGlobals::Locations::LauncherDir();
    if (options_.transferSlots == 0) options_.transferSlots = 1;
    if (options_.validationParallelism == 0) options_.validationParallelism = 1;
}

DownloadEngine::~DownloadEngine() { Stop(); }

void DownloadEngine::SetRelease(GithubRelease release, std::vector<IndexData> index) {
    release_ = std::move(release);
    index_ = std::move(index);
    sharedNames_.clear();
    std::set<std::string> seen;
    for (const auto& entry : index_)
        if (!seen.insert(entry.name).second) sharedNames_.insert(entry.name);
    assets_ = std::make_unique<AssetIndex>(release_);
    plan_.clear();
    plan_.reserve(index_.size());
    planAt_.clear();
    planAt_.reserve(index_.size());
    std::unordered_set<std::string> paths;
    paths.reserve(index_.size());
    for (std::size_t i = 0; i < index_.size(); ++i) {
        plan_.push_back(Plan(index_[i], &paths));
        planAt_.emplace(index_[i].directory + '\0' + index_[i].name, i);
    }
}

EntryPlan DownloadEngine::Plan(const IndexData& entry, std::unordered_set<std::string>* paths) const {
    EntryPlan plan;
    if (entry.name.empty()) {
        plan.problem = "bad index entry";
        return plan;
    }
    plan.target = TargetOf(entry);
    if (!plan.target) {
        plan.problem = "refused path";
        return plan;
    }
    AssetLayout layout = assets_ ? assets_->Layout(entry) : LayoutOf(release_, entry);
    plan.chunked = layout.chunked;
    plan.assets = std::move(layout.assets);
    std::uint64_t total = 0;
    for (const auto* asset : plan.assets) {
        if (asset->size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - total) {
            plan.problem = "bad index entry";
            return plan;
        }
        total += asset->size;
    }
    plan.size = static_cast<std::int64_t>(total);
    if (plan.assets.empty()) {
        plan.problem = "no asset";
    } else if (plan.chunked && entry.hash_list.empty()) {
        plan.problem = "no hash list";
    } else if (plan.chunked && entry.hash_list.size() != plan.assets.size()) {
        // One digest per part: any other count would fail every download of the file.
        plan.problem = "bad index entry";
    } else if (paths) {
        // Windows folds letter case: two entries that differ only in case are one file there.
        std::string key = plan.target->path;
        for (auto& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!paths->insert(std::move(key)).second) plan.problem = "duplicate path";
    }
    return plan;
}

EntryPlan DownloadEngine::PlanOf(const IndexData& entry) const {
    const auto it = planAt_.find(entry.directory + '\0' + entry.name);
    if (it != planAt_.end()) return plan_[it->second];
    return Plan(entry, nullptr);
}

std::string DownloadEngine::StoreKey(const IndexData& entry) const {
    if (!sharedNames_.contains(entry.name)) return entry.name;
    // The folder as Windows writes it: "\" between names, no empty or "." steps.
    std::string key;
    for (const auto& step : FolderSteps(entry.directory)) key += step + "\\";
    return key + entry.name;
}

std::chrono::milliseconds DownloadEngine::RetryDelay(int failedAttempts) const {
    if (options_.retryDelays.empty() || failedAttempts <= 0) return std::chrono::milliseconds(0);
    const auto i = std::min<std::size_t>(static_cast<std::size_t>(failedAttempts - 1), options_.retryDelays.size() - 1);
    return options_.retryDelays[i];
}

void DownloadEngine::SleepUnlessStopped(std::chrono::milliseconds delay) const {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (!stop_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
}

std::optional<TargetPath> DownloadEngine::ResolveTarget(const IndexData& entry) const {
    auto target = TargetOf(entry);
    if (!target) Logger::Error(log::kUnsafeEntry, entry.name);
    return target;
}

std::optional<TargetPath> DownloadEngine::TargetOf(const IndexData& entry) const {
    const auto refuse = []() -> std::optional<TargetPath> { return std::nullopt; };
    const std::string& name = entry.name;
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos)
        return refuse();
    if (!IsWindowsSafeName(name)) return refuse();
    const std::string& directory = entry.directory;
    if (!directory.empty() && (directory.front() == '/' || directory.front() == '\\')) return refuse();
    if (directory.find_first_of(std::string_view(":\0", 2)) != std::string::npos) return refuse();
    if (IsLauncherOwnedPath(directory, name)) return refuse();
    const char sep = platform::PathSeparator();
    std::string dir = options_.rootDir;
    for (const auto& step : FolderSteps(directory)) {
        if (step == ".." || !IsWindowsSafeName(step)) return refuse();
        dir += sep + step;
    }
    return TargetPath{dir, dir + sep + name};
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
    if (p == "refused path") Logger::Error(log::kUnsafeEntry, entry.name);
    else if (p == "no asset") Logger::Error(log::kNoAsset, entry.name);
    else if (p == "no hash list") Logger::Error(log::kNoHashList, entry.name);
    else if (p == "duplicate path") Logger::Error(log::kDuplicatePath, entry.directory, entry.name);
    else Logger::Error(log::kBadEntry, entry.directory, entry.name);
}

const char* DownloadEngine::CheckEntry(const IndexData& entry, const EntryPlan& plan) {
    if (plan.problem) {
        LogProblem(entry, plan.problem);
        return plan.problem;
    }
    const auto& target = plan.target;
    const auto dirInfo = platform::Stat(target->directory);
    if (!dirInfo.exists || !dirInfo.isDirectory) return "missing";
    const auto info = platform::Stat(target->path);
    if (!info.exists || info.isDirectory) return "missing";
    platform::SetNormalAttributes(target->path);
    const platform::File file(target->path, platform::OpenMode::Read);
    const auto t = plan.assets.front()->createdAtTime;
    const auto times = file.GetTimes();
    if (times.creation != t || times.lastWrite != t) return "stamps";
    if (static_cast<std::int64_t>(file.Size()) != plan.size) return "size";
    if (static_cast<std::int64_t>(file.Size()) <= options_.chunkSize) {
        Logger::Info(log::kCalculatingHash, entry.name);
        return !entry.hash.empty() && FileHasher::XxHashFromFile(file) == entry.hash ? nullptr : "digest";
    }
    Logger::Info(log::kCalculatingHashes, entry.name);
    const auto count = static_cast<std::uint32_t>(plan.chunked ? plan.assets.size() : 0);
    return FileHasher::XxHashFromChunkedFile(file, count, options_.chunkSize) == entry.hash_list ? nullptr : "digest";
}

FileStates DownloadEngine::Validate() {
    std::vector<std::size_t> list;
    for (std::size_t i = 0; i < index_.size(); ++i)
        if (!IsSkippedEntryName(index_[i].name)) list.push_back(i);
    if (list.empty()) Logger::Exception(std::runtime_error(log::kValidateCountZero));

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr error;
    const auto worker = [&] {
        for (;;) {
            if (failed) return;
            const std::size_t i = next++;
            if (i >= list.size()) return;
            try {
                const auto at = list[i];
                if (const char* reason = CheckEntry(index_[at], plan_[at])) AddInvalid(index_[at], reason);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> threads;
    const std::size_t n = std::min(options_.validationParallelism, list.size());
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    if (error) std::rethrow_exception(error);

    const std::size_t m = InvalidFiles().size();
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
                ok = FileHasher::XxHashFromChunkedFile(file, count, options_.chunkSize) == entry.hash_list;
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

bool DownloadEngine::AddRangeRequest(HttpRequest& request, const std::string& url, const std::string& name,
                                     std::int64_t position) {
    const HttpResponse head = transport_->Probe(url);
    if (!ListsBytes(head.Header("Accept-Ranges"))) {
        Logger::Warn(log::kNoBytesRange, name);
        return false;
    }
    const auto length = head.ContentLength();
    if (!length) {
        Logger::Warn(log::kNoContentLength, name);
        return false;
    }
    if (position >= 0 && static_cast<std::uint64_t>(position) < *length) {
        request.rangeStart = static_cast<std::uint64_t>(position);
        return true;
    }
    Logger::Warn(log::kInvalidRange, position, *length, name);
    return false;
}

std::vector<IndexData> DownloadEngine::InvalidFiles() const {
    std::lock_guard lock(invalidMutex_);
    return invalidFiles_;
}

std::vector<InvalidEntry> DownloadEngine::InvalidEntries() const {
    std::lock_guard lock(invalidMutex_);
    std::vector<InvalidEntry> entries;
    entries.reserve(invalidFiles_.size());
    for (std::size_t i = 0; i < invalidFiles_.size(); ++i) entries.push_back({invalidFiles_[i], invalidReasons_[i]});
    return entries;
}

void DownloadEngine::AddInvalid(const IndexData& entry, const char* reason) {
    std::lock_guard lock(invalidMutex_);
    invalidFiles_.push_back(entry);
    invalidReasons_.emplace_back(reason);
}

std::int64_t DownloadEngine::Size() const {
    const auto snapshot = InvalidEntries();
    std::int64_t total = 0;
    for (const auto& [entry, reason] : snapshot) {
        // An entry that cannot be planned (or a second one for the same file) is not downloaded:
        // it weighs nothing here.
        if (reason == "duplicate path") continue;
        const auto plan = PlanOf(entry);
        if (!plan.problem && plan.size <= std::numeric_limits<std::int64_t>::max() - total) total += plan.size;
    }
    return total;
}

bool DownloadEngine::CheckFreeSpace(const std::vector<IndexData>& entries) const {
    std::uint64_t need = 0;
    for (const auto& entry : entries) {
        const auto plan = PlanOf(entry);
        if (plan.problem) continue;
        const auto expected = static_cast<std::uint64_t>(plan.size);
        const auto info = platform::Stat(plan.target->path);
        const std::uint64_t have = info.exists && !info.isDirectory ? info.size : 0;
        // Saturate: sizes from an outside release must not wrap around into a small need.
        if (expected > have) need = expected - have > UINT64_MAX - need ? UINT64_MAX : need + (expected - have);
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

void DownloadEngine::Stop() {
    RequestStop();
    std::unique_lock lock(runMutex_);
    runCv_.wait(lock, [&] { return !running_; });
}

bool DownloadEngine::DownloadInvalid(ProgressSink progress) {
    {
        std::lock_guard lock(runMutex_);
        if (running_ || stop_) return false;
        running_ = true;
    }
    bool ok = true;
    std::vector<IndexData> snapshot;
    // Until every entry has been handed to a download, a failure must give the snapshot back:
    // the entries are still invalid, and the next run must not take an empty set for success.
    bool dispatched = false;
    std::shared_ptr<ChunkMetadataManager> store;
    try {
        store = ChunkMetadataManager::GetInstance(options_.launcherDir);
        if (progress && !store->Empty())
            store->ForEach([&](const std::string&, const std::string& part, std::int64_t length) {
                progress(part, static_cast<std::uint64_t>(length));
            });
        {
            std::lock_guard lock(invalidMutex_);
            snapshot.swap(invalidFiles_);
            invalidReasons_.clear();
        }
        {
            // One transfer per file: a second entry for a path already in this run waits out.
            std::unordered_set<std::string> paths;
            std::vector<IndexData> unique;
            unique.reserve(snapshot.size());
            for (auto& entry : snapshot) {
                const auto plan = PlanOf(entry);
                std::string key = plan.target ? plan.target->path : std::string();
                for (auto& c : key)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                if (!key.empty() && !paths.insert(key).second) {
                    AddInvalid(entry, "duplicate path");
                    continue;
                }
                unique.push_back(std::move(entry));
            }
            snapshot.swap(unique);
        }
        if (!CheckFreeSpace(snapshot)) {
            ok = false;
        } else {
            std::vector<Task<bool>> done(snapshot.size());
            {
                Run run(options_, std::move(progress), store);
                for (std::size_t i = 0; i < snapshot.size(); ++i)
                    run.pool.Post([this, &run, &snapshot, &done, i] { StartEntry(run, snapshot[i], done[i]); });
                dispatched = true;
                for (const auto& d : done) ok = d.Get() && ok;
                peakQueuedBlocks_ = run.buffers.PeakOutstanding();
            }
            if (ok && !stop_) {
                store->Destroy();
            } else {
                store->Save();
            }
        }
    } catch (const std::exception& e) {
        Logger::Error(log::kRunFailed, e.what());
        ok = false;
    }
    if (!dispatched)
        for (const auto& entry : snapshot) AddInvalid(entry);
    if (stop_) Logger::Warn(log::kRunStopped);
    {
        std::lock_guard lock(runMutex_);
        running_ = false;
    }
    runCv_.notify_all();
    return ok && !stop_;
}

void DownloadEngine::StartEntry(Run& run, const IndexData& entry, Task<bool> done) {
    std::string path;
    try {
        if (stop_) {
            AddInvalid(entry);
            done.SetValue(false);
            return;
        }
        const auto plan = PlanOf(entry);
        if (plan.problem) {
            LogProblem(entry, plan.problem);
            AddInvalid(entry, plan.problem);
            done.SetValue(false);
            return;
        }
        const auto& target = plan.target;
        path = target->path;
        const auto& layout = plan;
        platform::CreateDirectories(target->directory);
        if (layout.chunked) {
            StartChunked(run, entry, *target, layout.assets, done);
            return;
        }
        auto whole = std::make_shared<WholeFileDownload>(
            *this, run, *layout.assets.front(), path, [this, &run, entry, path, done](bool transferred) {
                run.pool.Post([this, &run, entry, path, done, transferred] {
                    FinishEntry(run, entry, path, transferred, nullptr, done);
                });
            });
        whole->Start();
    } catch (...) {
        FinishEntry(run, entry, path, false, std::current_exception(), done);
    }
}

void DownloadEngine::StartChunked(Run& run, const IndexData& entry, const TargetPath& target,
                                  std::vector<const GithubAsset*> parts, Task<bool> done) {
    std::int64_t total = 0;
    for (const auto* p : parts) {
        if (p->size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - total))
            throw std::overflow_error("The size of " + entry.name + " does not fit 64 bits");
        total += static_cast<std::int64_t>(p->size);
    }
    // The target carries the first part's upload time. The stored part lengths are trusted only
    // for the parts they were stored for: their mark is the latest upload time of all parts, so
    // a part uploaded again within a release also starts every part over.
    const std::string key = StoreKey(entry);
    const platform::FileTime created = parts.front()->createdAtTime;
    platform::FileTime partsUploaded = created;
    for (const auto* p : parts) partsUploaded = std::max(partsUploaded, p->createdAtTime);
    const std::int64_t storedFor = run.store->CreatedOf(key);
    WriterOptions writerOptions;
    writerOptions.io = &run.io;
    writerOptions.buffers = &run.buffers;
    writerOptions.flushEveryBytes = options_.flushEveryBytes;
    writerOptions.onFlushed = [&run] { run.SaveStoreSoon(); };
    auto writer = std::make_shared<ChunkMappedFileWriter>(target.path, total, created, writerOptions);
    if (writer->IsNew() || writer->IsUpdated() || storedFor != partsUploaded) {
        // Every part starts over, and the store says so before the first byte of the new
        // content lands: a stop before some part has run must not leave that part's old length
        // beside a target that already carries the new stamps. Lengths stored without a release
        // time are not known to be this release's either.
        run.store->ResetFile(key, partsUploaded);
        run.store->Save();
    } else {
        // A stored length is built on only when the bytes below it are still the ones written
        // (damage, or somebody else's file put back with our stamps, would not be).
        bool dropped = false;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const auto record = run.store->GetOrCreateChunk(key, parts[k]->name);
            const auto [length, tail] = record->Snapshot();
            if (length <= 0) continue;
            std::uint64_t actual = 0;
            try {
                actual = writer->PartTail(static_cast<std::int64_t>(k) * options_.chunkSize, length);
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
    std::vector<std::size_t> indices(parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k) indices[k] = k;
    auto tasks = WithMaxConcurrency(indices, run.slots, run.pool, [this, &run, entry, key, parts, writer](std::size_t k) {
        return DownloadPart(run, entry, key, *parts[k], k, writer);
    });
    const std::string path = target.path;
    WhenAll(tasks, [this, &run, entry, path, tasks, writer, done] {
        run.pool.Post([this, &run, entry, path, tasks, writer, done] {
            bool ok = true;
            std::exception_ptr error;
            for (const auto& t : tasks) {
                try {
                    ok = t.Get() && ok;
                } catch (...) {
                    if (!error) error = std::current_exception();
                }
            }
            try {
                writer->Dispose();
            } catch (...) {
                if (!error) error = std::current_exception();
            }
            if (writer->IsDestroyed()) ok = false;
            run.SaveStoreSoon();
            FinishEntry(run, entry, path, ok && !error, error, done);
        });
    });
}

bool DownloadEngine::DownloadPart(Run& run, const IndexData& entry, const std::string& key, const GithubAsset& part,
                                  std::size_t k, const std::shared_ptr<ChunkMappedFileWriter>& writer) {
    const auto record = run.store->GetOrCreateChunk(key, part.name);
    const std::int64_t chunkStart = static_cast<std::int64_t>(k) * options_.chunkSize;
    const auto partSize = static_cast<std::int64_t>(part.size);
    if (!writer->IsNew() && !writer->IsUpdated() && record->Length.load() == partSize) {
        std::string digest;
        try {
            digest = writer->ChunkDigest(static_cast<std::uint32_t>(k + 1), options_.chunkSize);
        } catch (const WriterStoppedError&) {
            return false;  // another part gave up and removed the file
        }
        if (k < entry.hash_list.size() && digest == entry.hash_list[k]) {
            Logger::Ok(log::kChunkValid, part.name);
            return true;
        }
        writer->ResetPart(*record);
    }
    const auto halted = [&] { return stop_.load() || writer->IsDestroyed(); };
    int attempts = 0;
    std::int64_t produced = 0;  // bytes of this part handed to the writer
    while (attempts < 5) {
        if (halted()) return false;
        try {
            HttpRequest request;
            request.url = part.url;
            if (attempts == 0 && (writer->IsNew() || writer->IsUpdated())) {
                Logger::Info(writer->IsUpdated() ? log::kChunkedUpdated : log::kNewPart, part.name);
                writer->ResetPart(*record);
                produced = 0;
            } else {
                const std::int64_t resume = attempts == 0 ? record->Length.load() : produced;
                if (AddRangeRequest(request, part.url, part.name, resume)) {
                    Logger::Info(log::kTryingRange, part.name);
                    produced = resume;
                } else {
                    Logger::Error(log::kRangeNotSupportedPart, part.name);
                    writer->ResetPart(*record);
                    produced = 0;
                }
            }
            bool stopped = false;
            for (int pass = 0; pass < 2; ++pass) {
                bool retryWithoutRange = false;
                const auto onHeaders = [&](const HttpResponse& head) {
                    EnsureSuccess(head);
                    if (request.rangeStart) {
                        const auto rangeStart =
                            head.status == 206 ? ContentRangeStart(head) : std::optional<std::int64_t>(0);
                        if (!rangeStart || *rangeStart != produced) {
                            Logger::Warn(log::kRangeIgnored, part.name);
                            writer->ResetPart(*record);
                            produced = 0;
                            if (!rangeStart || *rangeStart != 0) {
                                retryWithoutRange = true;
                                return false;
                            }
                        }
                    }
                    Logger::Info(log::kPartStarted, part.name);
                    return true;
                };
                // Received bytes are gathered into full pooled blocks before they go to the
                // writer: fewer, larger writes.
                BufferPool::Buffer gather;
                std::size_t gathered = 0;
                const auto handOver = [&] {
                    if (gathered == 0) return;
                    const std::int64_t end = produced + static_cast<std::int64_t>(gathered);
                    const auto count = static_cast<std::int32_t>(gathered);
                    gathered = 0;
                    writer->Produce(std::move(gather), chunkStart + produced, count,
                                    {record, record->Epoch.load(), end, chunkStart});
                    produced = end;
                };
                const auto onBody = [&](std::span<const std::byte> block) {
                    while (!block.empty()) {
                        if (halted()) {
                            stopped = true;
                            return false;
                        }
                        if (!gather) {
                            gather = writer->Rent(halted);
                            if (!gather) {
                                stopped = true;
                                return false;
                            }
                        }
                        const std::size_t n = std::min(block.size(), kWriteBlockSize - gathered);
                        if (produced + static_cast<std::int64_t>(gathered + n) > partSize)
                            throw std::runtime_error("The server sent more bytes than the part holds");
                        std::memcpy(gather.get() + gathered, block.data(), n);
                        gathered += n;
                        block = block.subspan(n);
                        if (gathered == kWriteBlockSize) handOver();
                        run.Report(part.name, produced + static_cast<std::int64_t>(gathered));
                    }
                    return true;
                };
                try {
                    transport_->SendAsset(request, onHeaders, onBody);
                    // What arrived is good even when the transfer broke off: keep it.
                    handOver();
                } catch (...) {
                    try {
                        handOver();
                    } catch (...) {
                    }
                    if (gather) writer->Return(std::move(gather));
                    throw;
                }
                if (gather) writer->Return(std::move(gather));
                if (!retryWithoutRange) break;
                request.rangeStart.reset();
            }
            if (stopped) return false;
            // A body that ended early would leave a hole that the window digests cannot see.
            if (produced != partSize)
                throw std::runtime_error("The part ended after " + std::to_string(produced) + " of " +
                                         std::to_string(partSize) + " bytes");
            run.Report(part.name, produced);
            Logger::Ok(log::kPartDone, part.name);
            return true;
        } catch (const WriterStoppedError&) {
            return false;
        } catch (const std::exception& e) {
            if (stop_) return false;
            ++attempts;
            Logger::Error(AttemptErrorLine(e.what(), part.name, attempts));
            if (attempts >= 5) {
                writer->Destroy();
                return false;
            }
            SleepUnlessStopped(RetryDelay(attempts));
        }
    }
    return false;
}

void DownloadEngine::FinishEntry(Run& run, const IndexData& entry, const std::string& path, bool transferred,
                                 std::exception_ptr error, Task<bool> done) {
    (void)run;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            Logger::Error(log::kRunFailed, e.what());
        } catch (...) {
            Logger::Error(log::kRunFailed, "unknown error");
        }
        AddInvalid(entry);
        done.SetValue(false);
        return;
    }
    if (!transferred) {
        AddInvalid(entry);
        done.SetValue(false);
        return;
    }
    try {
        EnsureHash(entry, path);
        done.SetValue(true);
    } catch (const std::exception& e) {
        Logger::Error(log::kRunFailed, e.what());
        AddInvalid(entry);
        done.SetValue(false);
    }
}

}  // namespace veltra::download
