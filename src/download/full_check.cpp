// The full check behind Repair, and the re-stamp of files that already hold a release's bytes:
// both read every byte of a file (or part) and compare its SHA-256 with the release's.
#include <algorithm>
#include <atomic>
#include <thread>

#include "app/logger.h"
#include "download/download_engine.h"
#include "download/entry_names.h"
#include "download/log_texts.h"
#include "download/sha256.h"

namespace veltra::download {

// Hashes each whole file or part against the release's SHA-256. Only when the length is right and
// every one matches are the file's creation and write times set to the first asset's upload time,
// returning true. Otherwise it returns false, and a chunked file's matching parts are remembered
// so a download can skip them. A part with no known SHA-256, or one reaching past the file's end,
// counts as not matching.
bool DownloadEngine::RestampWhenSame(const IndexData& entry, const EntryPlan& plan,
                                     const std::string& path) {
    std::set<std::size_t> good;
    bool all = true;
    {
        const platform::File file(path, platform::OpenMode::Read);
        const std::uint64_t size = file.Size();
        if (static_cast<std::int64_t>(size) != plan.size) all = false;
        // A whole file of another length cannot hold the release's bytes; parts may still.
        if (!all && !plan.chunked) return false;
        const auto stop = stopSource_.get_token();
        for (std::size_t k = 0; k < plan.assets.size(); ++k) {
            const GithubAsset& asset = *plan.assets[k];
            const std::string sha256 =
                ExpectedSha256(entry, asset, plan.chunked ? std::optional(k) : std::nullopt);
            // Part k starts at k * chunkSize: with a chunk size of 1,000 bytes, part 2 covers
            // bytes from 2,000 on.
            const std::uint64_t begin =
                plan.chunked ? k * static_cast<std::uint64_t>(options_.chunkSize) : 0;
            bool same = !sha256.empty() && begin + asset.size <= size;
            if (same) {
                Sha256 sha;
                // A read that UpdateFromFile reports as incomplete or stopped ends the check with
                // false, and no parts are remembered.
                if (!sha.UpdateFromFile(file, begin, asset.size, stop)) return false;
                same = sha.FinalHex() == sha256;
            }
            if (same)
                good.insert(k);
            else
                all = false;
        }
    }
    // The file was closed when its block ended, so its times are set on a file no longer open
    // here.
    if (all) {
        const auto t = plan.assets.front()->createdAtTime;
        platform::SetFileTimes(path, {t, t});
        Logger::Info(log::kRestamped, DisplayPath(entry));
        return true;
    }
    if (plan.chunked && !good.empty()) RememberGoodParts(entry, std::move(good));
    return false;
}

// Replaces any set stored earlier for the same entry key, under the mutex the invalid list shares.
void DownloadEngine::RememberGoodParts(const IndexData& entry, std::set<std::size_t> parts) {
    std::lock_guard lock(invalidMutex_);
    goodParts_[StoreKey(entry)] = std::move(parts);
}

// Hands the set over once: it is erased, so a second call for the same key gets an empty set.
std::set<std::size_t> DownloadEngine::TakeGoodParts(const std::string& key) {
    std::lock_guard lock(invalidMutex_);
    const auto it = goodParts_.find(key);
    if (it == goodParts_.end()) return {};
    auto parts = std::move(it->second);
    goodParts_.erase(it);
    return parts;
}

// Builds one hashing unit per whole file or part with a known SHA-256, hashes the units on a pool
// of threads, then judges each file. Any differing unit marks the file invalid as "sha256",
// keeping its good parts; a file with unhashed assets is judged by CheckEntry; a fully matching
// file is re-stamped when its times differ.
FileStates DownloadEngine::VerifyFull() {
    std::vector<std::size_t> list;
    for (std::size_t i = 0; i < index_.size(); ++i)
        if (!IsSkippedEntryName(index_.Name(i))) list.push_back(i);
    if (list.empty()) Logger::Exception(std::runtime_error(log::kValidateCountZero));
    {
        // A full check replaces what any earlier check found.
        std::lock_guard lock(invalidMutex_);
        invalid_ = InvalidList();
        goodParts_.clear();
    }

    // One unit per whole file or part with a known SHA-256; the largest are hashed first, so
    // the threads finish together.
    struct Unit {
        std::size_t file;  // in `files`
        std::size_t part;
        std::uint64_t offset;
        std::uint64_t length;
        std::string sha256;
        std::string name;
    };
    struct FileCheck {
        std::size_t at;  // index position
        std::string path;
        bool windowsOnly = false;  // some asset has no SHA-256: Validate's check decides
        std::vector<std::size_t> units;
    };
    std::vector<FileCheck> files;
    std::vector<Unit> units;
    std::uint64_t totalBytes = 0;
    for (const std::size_t at : list) {
        const IndexData entry = index_[at];
        const EntryPlan plan = PlanAt(at);
        // Entries that cannot be planned, are missing or have the wrong length are marked invalid
        // without hashing and get no FileCheck, so the tracker never queues them.
        if (plan.problem) {
            LogProblem(entry, plan.problem);
            AddInvalidAt(at, plan.problem);
            continue;
        }
        const auto info = platform::Stat(plan.target->path);
        if (!info.exists || info.isDirectory) {
            AddInvalidAt(at, "missing");
            continue;
        }
        if (static_cast<std::int64_t>(info.size) != plan.size) {
            AddInvalidAt(at, "size");
            continue;
        }
        FileCheck check{at, plan.target->path, false, {}};
        for (std::size_t k = 0; k < plan.assets.size(); ++k) {
            const GithubAsset& asset = *plan.assets[k];
            std::string sha256 =
                ExpectedSha256(entry, asset, plan.chunked ? std::optional(k) : std::nullopt);
            if (sha256.empty()) {
                check.windowsOnly = true;
                continue;
            }
            const std::uint64_t offset =
                plan.chunked ? k * static_cast<std::uint64_t>(options_.chunkSize) : 0;
            check.units.push_back(units.size());
            units.push_back({files.size(), k, offset, asset.size, std::move(sha256), asset.name});
            // Only hashed bytes count towards the total the tracker and the final log report.
            totalBytes += asset.size;
        }
        files.push_back(std::move(check));
    }
    tracker_->Begin(RunPhase::Verifying, totalBytes, files.size());
    for (const auto& f : files)
        tracker_->FileQueued(DisplayPath(index_[f.at]),
                             static_cast<std::uint64_t>(plan_[f.at].size));

    std::vector<std::size_t> order(units.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The stable sort keeps index order among units of equal length.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return units[a].length > units[b].length;
    });
    // 1: the bytes are the release's; 0: they differ (or could not be read).
    std::vector<char> same(units.size(), 0);
    std::atomic<std::size_t> next{0};
    const auto stop = stopSource_.get_token();
    const auto worker = [&] {
        for (;;) {
            // The atomic counter hands each position in `order` to exactly one thread.
            const std::size_t i = next++;
            if (i >= order.size() || stop.stop_requested()) return;
            const Unit& unit = units[order[i]];
            const std::string path = DisplayPath(index_[files[unit.file].at]);
            try {
                const platform::File file(files[unit.file].path, platform::OpenMode::Read);
                Sha256 sha;
                tracker_->Bytes(path, unit.name, 0);
                const bool whole = sha.UpdateFromFile(
                    file, unit.offset, unit.length, stop,
                    [&](std::uint64_t done) { tracker_->Bytes(path, unit.name, done); });
                // A read that did not cover the whole unit leaves its result at 0.
                if (whole) same[order[i]] = sha.FinalHex() == unit.sha256 ? 1 : 0;
            } catch (const std::exception& e) {
                Logger::Error(log::kFullCheckDiffers, path, e.what());
            }
        }
    };
    // A parallelism of 0 asks for 16 threads, which BoundedByHardware may lower.
    const std::size_t threads =
        BoundedByHardware(options_.hashParallelism == 0 ? 16 : options_.hashParallelism);
    {
        std::vector<std::jthread> pool;
        // No more threads than units, none at all for zero units; the jthreads join when the block
        // ends, so every result is written before it is read below.
        for (std::size_t i = 0; i < std::min(threads, units.size()); ++i) pool.emplace_back(worker);
    }
    // A stopped check judges no file: the invalid list holds only the entries rejected before
    // hashing.
    if (stop.stop_requested()) {
        tracker_->SetPhase(RunPhase::Idle);
        return FileStates::NeedUpdate;
    }

    for (const auto& f : files) {
        const IndexData entry = index_[f.at];
        const EntryPlan plan = PlanAt(f.at);
        std::set<std::size_t> good;
        for (const std::size_t u : f.units) {
            if (same[u])
                good.insert(units[u].part);
            else if (plan.chunked)
                // Which part: Repair fetches that one only.
                Logger::Warn(log::kFullCheckPartDiffers, units[u].name, DisplayPath(entry),
                             units[u].offset, units[u].offset + units[u].length);
        }
        const char* reason = nullptr;
        // A file is judged by its worst evidence: any differing unit makes it invalid; with all
        // units matching but some asset unhashed, CheckEntry's window check decides.
        if (good.size() != f.units.size()) {
            reason = "sha256";
            if (plan.chunked && !good.empty()) RememberGoodParts(entry, std::move(good));
        } else if (f.windowsOnly) {
            LogBatch lines;
            reason = CheckEntry(entry, plan, lines);
        } else {
            const auto t = plan.assets.front()->createdAtTime;
            const auto times = platform::Stat(f.path).times;
            // Times are rewritten only when they differ from the upload time, so a second full
            // check writes nothing.
            if (times.creation != t || times.lastWrite != t) {
                platform::SetFileTimes(f.path, {t, t});
                Logger::Info(log::kRestamped, DisplayPath(entry));
            }
        }
        if (reason) {
            Logger::Warn(log::kFullCheckDiffers, DisplayPath(entry), reason);
            AddInvalidAt(f.at, reason);
            tracker_->FileFailed(DisplayPath(entry));
        } else {
            tracker_->FileDone(DisplayPath(entry));
        }
    }
    const std::size_t invalid = InvalidCount();
    Logger::Info(log::kFullCheckDone, list.size(), invalid, totalBytes);
    tracker_->SetPhase(RunPhase::Done);
    // Every checked entry invalid gives Every, some give NeedUpdate, none give NoFiles.
    if (invalid == list.size()) return FileStates::Every;
    return invalid > 0 ? FileStates::NeedUpdate : FileStates::NoFiles;
}

}  // namespace veltra::download
