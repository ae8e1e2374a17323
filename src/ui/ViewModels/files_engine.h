#pragma once
// What the home page needs from the validation and download engine. The operations block, so the
// page calls them on worker threads; IsRateLimited, Snapshot and RequestStop may be called from
// any thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "download/bandwidth_limit.h"
#include "download/download_engine.h"
#include "download/progress_tracker.h"

namespace veltra {
struct Settings;
}

namespace veltra::ui {

// The start-up read of the release and its index failed (no network, a bad token, a private
// repository): nothing can be validated until it is read again. `Cause` says why (a
// ReleaseError with its reason, mostly).
class StartupReadError : public std::runtime_error {
public:
    explicit StartupReadError(std::exception_ptr cause);
    std::exception_ptr Cause() const { return cause_; }

private:
    std::exception_ptr cause_;
};

// The release being installed, as the player sees it.
struct ReleaseSummary {
    std::string tagName;
    std::string name;
    std::string notes;             // Markdown
    std::int64_t publishedAt = 0;  // UTC ticks; 0 when unknown
};

class FilesEngine {
public:
    FilesEngine()
        : progress_(std::make_shared<download::ProgressTracker>()),
          limit_(std::make_shared<download::BandwidthLimit>()) {}
    virtual ~FilesEngine() = default;
    // The progress of the running validation or download: poll its Snapshot() from any thread.
    const std::shared_ptr<download::ProgressTracker>& Progress() const noexcept {
        return progress_;
    }
    // The bandwidth limit of the engine's transfers: SetRate(KiB/s * 1024) from any thread, also
    // while a download runs (0 lifts it).
    const std::shared_ptr<download::BandwidthLimit>& Limit() const noexcept { return limit_; }
    // The release read at start-up (after WaitForRelease); empty when unknown.
    virtual ReleaseSummary Summary() const { return {}; }
    // Waits for the start-up read; raises StartupReadError when it failed.
    virtual void WaitForRelease() = 0;
    virtual download::FileStates Validate() = 0;
    // Repair's check: hashes every byte of every file against the release (progress in
    // Progress(), phase Verifying), replacing what Validate found; Size() and DownloadInvalid()
    // then fetch only what differs (phase Downloading).
    virtual download::FileStates VerifyFull() = 0;
    // Bytes of the files now found invalid (taken before DownloadInvalid empties that set).
    virtual std::uint64_t Size() = 0;
    // Downloads the invalid files; true when every one arrived and was verified.
    virtual bool DownloadInvalid() = 0;
    virtual bool IsRateLimited() const = 0;
    // Where the running validation, download or repair stands, as the page polls it.
    virtual download::ProgressSnapshot Snapshot() const { return progress_->Snapshot(); }
    // The bandwidth limit for all transfers together, KiB/s (0: none); takes effect at once, a
    // running download included.
    virtual void SetDownloadLimit(std::uint64_t kibPerSecond) {
        limit_->SetRate(kibPerSecond * 1024);
    }
    // The page's stop (pause, cancel, exit), without waiting: a running validation, download or
    // repair ends in order soon after (its progress stored), and so do the requests in progress
    // (the start-up read too). Nothing is sent afterwards.
    virtual void RequestStop() = 0;
    // The fatal path: saves the progress of a running download (the chunk store) without waiting
    // for any lock; false when there is nothing to save or it could not be written.
    virtual bool SaveProgressNow() noexcept { return false; }

protected:
    // The engine writes into it (an engine without one of its own may leave it idle).
    std::shared_ptr<download::ProgressTracker> progress_;
    std::shared_ptr<download::BandwidthLimit> limit_;
};

// Makes a new engine; each one starts its own start-up read.
using FilesEngineFactory = std::function<std::shared_ptr<FilesEngine>()>;

}  // namespace veltra::ui
