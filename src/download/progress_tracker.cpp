/*
 * Keeps one run's progress behind a single mutex: writers report files, parts ("units") and
 * attempts, and Snapshot copies out a consistent view for readers. Each file is a record in files_
 * keyed by path. A unit's report of the bytes it holds is turned into a change to bytesDone_ and
 * to the file's done count. New bytes also go to Moved, which keeps timed samples of the
 * cumulative bytes for the speed. Derive then recomputes the file's stage and attempt, and gives
 * it a permanent place in active_ once it leaves Queued. Finish drops the record. The private
 * helpers rely on their caller holding mutex_.
 */
#include "download/progress_tracker.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace veltra::download {

namespace {

using SteadyClock = std::chrono::steady_clock;

}  // namespace

// Delegates with default-constructed Options, so the speed window and stall span are the ones
// declared in Options.
ProgressTracker::ProgressTracker(Clock clock) : ProgressTracker(std::move(clock), Options{}) {}

ProgressTracker::ProgressTracker(Clock clock, Options options)
    : clock_(clock ? std::move(clock) : Clock([] { return SteadyClock::now(); })),
      options_(options) {}

// nextOrder_ is not reset here, so order numbers keep rising across phases and stay unique and
// nonzero.
void ProgressTracker::Begin(RunPhase phase, std::uint64_t bytesTotal, std::size_t filesTotal) {
    std::lock_guard lock(mutex_);
    phase_ = phase;
    bytesTotal_ = bytesTotal;
    filesTotal_ = filesTotal;
    filesDone_ = 0;
    bytesDone_ = 0;
    files_.clear();
    active_.clear();
    moved_ = 0;
    samples_.clear();
    // With no last move, the next Moved call starts a fresh window, and Snapshot reports speed 0
    // until bytes arrive.
    lastMove_.reset();
}

void ProgressTracker::SetPhase(RunPhase phase) {
    std::lock_guard lock(mutex_);
    phase_ = phase;
}

void ProgressTracker::AddTotals(std::uint64_t bytes, std::size_t files) {
    std::lock_guard lock(mutex_);
    bytesTotal_ += bytes;
    filesTotal_ += files;
}

// A file's record is created on the first mention of its path, so Bytes or Retrying for a path
// never queued still work; its total then stays 0.
ProgressTracker::File& ProgressTracker::FileAt(const std::string& path) {
    auto [it, added] = files_.try_emplace(path);
    if (added) it->second.progress.path = path;
    return it->second;
}

void ProgressTracker::FileQueued(const std::string& path, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    File& file = FileAt(path);
    file.progress.total = total;
}

void ProgressTracker::Derive(const std::string& path, File& file) {
    auto& p = file.progress;
    // Once Verifying is set it sticks. Otherwise, one retrying unit makes the whole file Retrying,
    // no units leaves it Queued, and any other case is Transferring.
    if (p.stage != FileStage::Verifying) {
        bool retrying = false;
        for (const auto& [name, unit] : file.units) retrying = retrying || unit.retrying;
        p.stage = retrying             ? FileStage::Retrying
                  : file.units.empty() ? FileStage::Queued
                                       : FileStage::Transferring;
    }
    // Takes the unit with the highest attempt; on a tie the first in name order wins. Example:
    // parts on attempts 1 and 3 show the file on attempt 3.
    const Unit* furthest = nullptr;
    for (const auto& [name, unit] : file.units)
        if (!furthest || unit.attempt > furthest->attempt) furthest = &unit;
    if (furthest) {
        p.attempt = furthest->attempt;
        p.attempts = furthest->attempts;
    }
    // The order is assigned only once, so a file keeps its place in active_ while it goes from
    // Transferring to Retrying and back.
    if (p.stage != FileStage::Queued && file.order == 0) {
        file.order = nextOrder_++;
        active_.emplace(file.order, path);
    }
}

void ProgressTracker::Moved(std::uint64_t bytes) {
    const auto now = clock_();
    // Stalled when nothing moved before or the gap reached stalledAfter. Example: with 3 s, bytes
    // at t=10 s and then at t=14 s restart the window with the single sample from t=14 s.
    const bool stalled = !lastMove_ || now - *lastMove_ >= options_.stalledAfter;
    moved_ += bytes;
    lastMove_ = now;
    if (stalled) {
        // After a pause the window starts afresh here: neither the silence nor the bytes that
        // ended it (they arrived over an unknown span) are part of the speed.
        samples_.clear();
        samples_.push_back({now, moved_});
        return;
    }
    // Samples at least 1/16 of the window apart: a bounded number however often bytes arrive.
    const auto spacing = options_.speedWindow / 16;
    if (samples_.size() >= 2 && now - samples_[samples_.size() - 2].at < spacing)
        samples_.back() = {now, moved_};
    else
        samples_.push_back({now, moved_});
    // Keep one sample at or before the window's start as the base.
    while (samples_.size() > 2 && samples_[1].at <= now - options_.speedWindow)
        samples_.pop_front();
}

void ProgressTracker::Bytes(const std::string& path, const std::string& unit, std::uint64_t held) {
    std::lock_guard lock(mutex_);
    File& file = FileAt(path);
    Unit& u = file.units[unit];
    // held is the unit's cumulative count, not a delta; exchange marks the unit reported and tells
    // whether this is its first report.
    if (!std::exchange(u.reported, true)) {
        // What it held already: done, not speed.
        bytesDone_ += held;
        file.progress.done += held;
    } else if (held >= u.held) {
        const std::uint64_t delta = held - u.held;
        bytesDone_ += delta;
        file.progress.done += delta;
        if (delta > 0) {
            u.retrying = false;
            Moved(delta);
        }
    } else {
        // Started over: its bytes are no longer held.
        const std::uint64_t lost = u.held - held;
        // min keeps both unsigned counts from wrapping. Example: held 800 and then 200 subtracts
        // 600.
        bytesDone_ -= std::min(bytesDone_, lost);
        file.progress.done -= std::min(file.progress.done, lost);
    }
    // Stored so that the next report's delta is measured from this one.
    u.held = held;
    Derive(path, file);
}

void ProgressTracker::Retrying(const std::string& path, const std::string& unit, int attempt,
                               int attempts) {
    std::lock_guard lock(mutex_);
    File& file = FileAt(path);
    Unit& u = file.units[unit];
    u.retrying = true;
    u.attempt = attempt;
    u.attempts = attempts;
    Derive(path, file);
}

void ProgressTracker::Attempt(const std::string& path, const std::string& unit, int attempt,
                              int attempts) {
    std::lock_guard lock(mutex_);
    File& file = FileAt(path);
    Unit& u = file.units[unit];
    // Unlike Retrying and Bytes, this leaves the retrying flag as it was.
    u.attempt = attempt;
    u.attempts = attempts;
    Derive(path, file);
}

void ProgressTracker::FileVerifying(const std::string& path) {
    std::lock_guard lock(mutex_);
    File& file = FileAt(path);
    // Set before Derive so that Derive keeps Verifying and only updates the attempt and the active
    // order.
    file.progress.stage = FileStage::Verifying;
    Derive(path, file);
}

// The caller holds mutex_. A done path with no record still counts as a finished file.
void ProgressTracker::Finish(const std::string& path, bool done) {
    const auto it = files_.find(path);
    if (it == files_.end()) {
        if (done) ++filesDone_;
        return;
    }
    File& file = it->second;
    if (done) {
        ++filesDone_;
        // Counts bytes never reported as done on completion. Example: total 1000 with 700 done
        // adds 300. A failed file keeps only what was already counted.
        if (file.progress.total > file.progress.done)
            bytesDone_ += file.progress.total - file.progress.done;
    }
    // Both maps are erased together; Snapshot looks up every active_ path in files_ with at().
    if (file.order != 0) active_.erase(file.order);
    files_.erase(it);
}

void ProgressTracker::FileDone(const std::string& path) {
    std::lock_guard lock(mutex_);
    Finish(path, true);
}

void ProgressTracker::FileFailed(const std::string& path) {
    std::lock_guard lock(mutex_);
    Finish(path, false);
}

void ProgressTracker::Counted(std::size_t files, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    filesDone_ += files;
    bytesDone_ += bytes;
    // Counted bytes feed the speed but belong to no file record.
    if (bytes > 0) Moved(bytes);
}

void ProgressTracker::RateLimitWait(std::optional<std::chrono::system_clock::time_point> until) {
    std::lock_guard lock(mutex_);
    rateLimitUntil_ = until;
}

void ProgressTracker::OtherLauncherWait(bool waiting) {
    std::lock_guard lock(mutex_);
    otherLauncher_ = waiting;
}

ProgressSnapshot ProgressTracker::Snapshot() const {
    std::lock_guard lock(mutex_);
    ProgressSnapshot s;
    s.phase = phase_;
    s.bytesDone = bytesDone_;
    // Raising the totals to at least the done counts keeps done ≤ total for readers and keeps the
    // subtraction for the time left from wrapping.
    s.bytesTotal = std::max(bytesTotal_, bytesDone_);
    s.filesDone = filesDone_;
    s.filesTotal = std::max(filesTotal_, filesDone_);
    s.waitingForRateLimitUntil = rateLimitUntil_;
    s.waitingForOtherLauncher = otherLauncher_;

    const auto now = clock_();
    // Past stalledAfter without bytes, the speed stays 0 even though old samples remain.
    const bool moving = lastMove_ && now - *lastMove_ < options_.stalledAfter;
    if (moving && samples_.size() >= 2) {
        // Up to the last bytes, not up to now: a short silence leaves the figure (and the time
        // left) where it was instead of letting it climb.
        const auto& base = samples_.front();
        const auto& last = samples_.back();
        // Example: a base at t=0 s with 0 moved and a last sample at t=4 s with 8,000,000 moved
        // give 2,000,000 B/s.
        const double span = std::chrono::duration<double>(last.at - base.at).count();
        if (span > 0) s.bytesPerSecond = static_cast<double>(last.moved - base.moved) / span;
    }
    const std::string* current = nullptr;
    // Walks files in start order: the first Transferring one becomes current, and the highest
    // attempt among Retrying files is reported.
    for (const auto& [order, path] : active_) {
        const File& file = files_.at(path);
        s.active.push_back(file.progress);
        if (file.progress.stage == FileStage::Retrying && file.progress.attempt > s.retryAttempt) {
            s.retryAttempt = file.progress.attempt;
            s.retryAttempts = file.progress.attempts;
        }
        if (!current && file.progress.stage == FileStage::Transferring) current = &path;
    }
    if (current)
        s.currentFile = *current;
    else if (!s.active.empty())
        s.currentFile = s.active.front().path;
    // A time left only while bytes move: not while every transfer waits to retry, nor while the
    // rate limit holds requests back.
    if (s.bytesPerSecond > 0 && current && !rateLimitUntil_) {
        // Rounded up to whole seconds. Example: 10,500,000 bytes left at 2,000,000 B/s is 5.25,
        // shown as 6 s.
        const double left = static_cast<double>(s.bytesTotal - s.bytesDone) / s.bytesPerSecond;
        s.timeLeft = std::chrono::seconds(static_cast<std::int64_t>(std::ceil(left)));
    }
    return s;
}

const char* RunPhaseName(RunPhase phase) {
    switch (phase) {
        case RunPhase::Idle:
            return "idle";
        case RunPhase::Validating:
            return "validating";
        case RunPhase::Downloading:
            return "downloading";
        case RunPhase::Verifying:
            return "verifying";
        case RunPhase::Repairing:
            return "repairing";
        case RunPhase::Done:
            return "done";
        case RunPhase::Failed:
            return "failed";
    }
    // A value outside the enum falls back to "idle".
    return "idle";
}

const char* FileStageName(FileStage stage) {
    switch (stage) {
        case FileStage::Queued:
            return "queued";
        case FileStage::Transferring:
            return "transferring";
        case FileStage::Retrying:
            return "retrying";
        case FileStage::Verifying:
            return "verifying";
        case FileStage::Done:
            return "done";
        case FileStage::Failed:
            return "failed";
    }
    // A value outside the enum falls back to "queued".
    return "queued";
}

}  // namespace veltra::download
