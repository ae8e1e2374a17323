#pragma once
// A scripted engine for the home page: validation results, a download that waits until the test
// lets it finish, progress snapshots set by the test, and errors on demand.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "ViewModels/files_engine.h"

namespace veltra::ui::test {

class FakeFilesEngine : public FilesEngine {
public:
    // What the next calls do.
    download::FileStates states = download::FileStates::Every;
    bool startupFails = false;
    // The cause of a failed start-up read (a generic one when startupFails alone is set).
    std::exception_ptr startupCause;
    bool validationThrows = false;
    bool downloadThrows = false;
    std::uint64_t total = 1000;
    std::atomic<bool> rateLimited{false};
    // The last download limit set, KiB/s.
    std::atomic<std::uint64_t> limit{0};
    ReleaseSummary summary;

    ReleaseSummary Summary() const override { return summary; }

    void WaitForRelease() override {
        if (startupCause) throw StartupReadError(startupCause);
        if (startupFails)
            throw StartupReadError(
                std::make_exception_ptr(std::runtime_error("401 Bad credentials")));
    }
    download::FileStates Validate() override {
        if (validationThrows) throw std::runtime_error("gamedata.db0 is locked by another process");
        return states;
    }
    std::uint64_t Size() override { return total; }
    // What a full check finds, and how many ran.
    download::FileStates verifyStates = download::FileStates::NoFiles;
    std::atomic<int> fullChecks{0};
    download::FileStates VerifyFull() override {
        ++fullChecks;
        return verifyStates;
    }
    bool DownloadInvalid() override {
        std::unique_lock lock(mutex_);
        started_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return result_.has_value(); });
        const bool ok = *result_;
        result_.reset();
        started_ = false;
        if (downloadThrows) throw std::runtime_error("disk full");
        return ok;
    }
    bool IsRateLimited() const override { return rateLimited.load(); }
    void SetDownloadLimit(std::uint64_t kibPerSecond) override { limit = kibPerSecond; }
    // A stopped download ends unsuccessfully, like the engine's.
    void RequestStop() override {
        ++stops;
        Finish(false);
    }
    std::atomic<int> stops{0};

    download::ProgressSnapshot Snapshot() const override {
        std::lock_guard lock(mutex_);
        return progress_;
    }

    // A download is inside DownloadInvalid now.
    bool Running() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    // Waits until a download has started.
    // The bound only guards against hanging.
    bool WaitStarted() { return WaitStartedWithin(std::chrono::minutes(2)); }
    bool WaitStartedWithin(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return started_; });
    }
    // What the tracker says from now on.
    void SetProgress(const download::ProgressSnapshot& snapshot) {
        std::lock_guard lock(mutex_);
        progress_ = snapshot;
    }
    // A download under way: `done` of `of` bytes, moving at `perSecond`, on `file`.
    void Downloading(std::uint64_t done, std::uint64_t of, double perSecond = 0,
                     const std::string& file = "a.bin") {
        download::ProgressSnapshot s;
        s.phase = download::RunPhase::Downloading;
        s.bytesDone = done;
        s.bytesTotal = of;
        s.bytesPerSecond = perSecond;
        s.currentFile = file;
        SetProgress(s);
    }
    // Lets the running download end with `ok`.
    void Finish(bool ok) {
        std::lock_guard lock(mutex_);
        result_ = ok;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    download::ProgressSnapshot progress_;
    bool started_ = false;
    std::optional<bool> result_;
};

}  // namespace veltra::ui::test
