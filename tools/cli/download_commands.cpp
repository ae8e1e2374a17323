// `veltra verify` and `veltra update`: validation and the download run,
// with progress for people or JSON lines for programs.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/logger.h"
#include "commands.h"
#include "download/constants.h"
#include "download/github_download_manager.h"
#include "download/progress_tracker.h"
#include "platform/platform.h"

namespace veltra::cli {
namespace {

using download::FileStates;

const char* StateName(FileStates s) {
    switch (s) {
        case FileStates::NoFiles:
            return "NoFiles";
        case FileStates::NeedUpdate:
            return "NeedUpdate";
        case FileStates::Every:
            return "Every";
    }
    return "NoFiles";
}

struct Verdict {
    FileStates state = FileStates::NoFiles;
    std::int64_t bytes = 0;
    std::vector<download::InvalidEntry> files;
};

nlohmann::json FilesJson(const std::vector<download::InvalidEntry>& files) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : files)
        list.push_back(
            {{"name", f.entry.name}, {"directory", f.entry.directory}, {"reason", f.reason}});
    return list;
}

std::string DisplayPath(const IndexData& e) {
    std::string dir = e.directory;
    std::replace(dir.begin(), dir.end(), '\\', '/');
    return dir.empty() ? e.name : dir + "/" + e.name;
}

// The full check's progress from the engine's tracker, about twice a second.
void PrintHashProgress(Output& out, const download::ProgressTracker& tracker,
                       std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            if (cv.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; }) ||
                stop.stop_requested())
                return;
        }
        const auto s = tracker.Snapshot();
        if (s.phase != download::RunPhase::Verifying) continue;
        out.Event({{"event", "progress"},
                   {"phase", "verifying"},
                   {"bytes", s.bytesDone},
                   {"total", s.bytesTotal}});
        out.Progress("Checking every byte: " + HumanBytes(s.bytesDone) + " / " +
                     HumanBytes(s.bytesTotal) + ", " + std::to_string(s.filesDone) + " of " +
                     std::to_string(s.filesTotal) + " files");
    }
}

Verdict RunVerify(download::GithubDownloadManager& manager, Output& out, bool full = false) {
    out.Progress("Reading the release...", true);
    manager.WaitAsync().get();
    Verdict v;
    if (full) {
        out.Progress("Checking every byte of every file...", true);
        std::jthread printer([&out, &manager](std::stop_token stop) {
            PrintHashProgress(out, *manager.Engine().Progress(), stop);
        });
        v.state = manager.VerifyFull();
    } else {
        out.Progress("Validating files...", true);
        v.state = manager.Validate();
    }
    v.files = manager.Engine().InvalidEntries();
    v.bytes = manager.Size();
    out.EndProgress();
    for (const auto& f : v.files) out.Line("  " + DisplayPath(f.entry) + "  (" + f.reason + ")");
    return v;
}

nlohmann::json Summary(const Verdict& v) {
    return {{"event", "summary"},
            {"state", StateName(v.state)},
            {"bytes", v.bytes},
            {"files", FilesJson(v.files)}};
}

download::EngineOptions EngineOptionsFor(const Context& ctx) {
    download::EngineOptions options;
    options.chunkSize = ctx.chunkSize.value_or(ctx.settings.chunkSize);
    return options;
}

// Sums the latest count of every asset and part, and prints it about twice a second.
class ProgressPrinter {
public:
    ProgressPrinter(Output& out, download::GithubDownloadManager& manager, std::int64_t total)
        : out_(out), manager_(manager), total_(total), thread_([this] { Loop(); }) {}
    ~ProgressPrinter() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void Report(const std::string& name, std::uint64_t held) {
        std::lock_guard lock(mutex_);
        latest_[name] = held;
    }

private:
    std::uint64_t Sum() {
        std::lock_guard lock(mutex_);
        std::uint64_t sum = 0;
        for (const auto& [name, held] : latest_) sum += held;
        return sum;
    }

    void Loop() {
        using clock = std::chrono::steady_clock;
        auto lastTime = clock::now();
        bool haveFirst = false;
        std::uint64_t lastSum = 0;
        double speed = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return done_; }))
                    return;
            }
            const std::uint64_t sum = Sum();
            if (!haveFirst) {
                // Bytes already held when the run began (resumed parts) are not speed.
                lastSum = sum;
                haveFirst = true;
            }
            const auto now = clock::now();
            const double dt = std::chrono::duration<double>(now - lastTime).count();
            const double instant =
                sum >= lastSum && dt > 0 ? static_cast<double>(sum - lastSum) / dt : 0;
            speed = speed == 0 ? instant : 0.7 * speed + 0.3 * instant;
            lastTime = now;
            lastSum = sum;
            const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(total_, 0));
            const double percent = total == 0 ? 100.0
                                              : 100.0 * static_cast<double>(std::min(sum, total)) /
                                                    static_cast<double>(total);
            const bool limited = manager_.IsRateLimited();
            out_.Event({{"event", "progress"},
                        {"bytes", sum},
                        {"total", total},
                        {"speed", static_cast<std::uint64_t>(speed)},
                        {"rateLimited", limited}});
            char pct[16];
            std::snprintf(pct, sizeof pct, "%5.1f%%", percent);
            std::string line =
                std::string(pct) + "  " + HumanBytes(sum) + " / " + HumanBytes(total);
            if (limited) {
                line += "  waiting for the rate limit to reset";
            } else {
                const double left =
                    speed > 0 ? static_cast<double>(total - std::min(sum, total)) / speed : -1;
                line += "  " + HumanBytes(static_cast<std::uint64_t>(speed)) + "/s  " +
                        HumanDuration(left) + " left";
            }
            out_.Progress(line);
        }
    }

    Output& out_;
    download::GithubDownloadManager& manager_;
    std::int64_t total_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::map<std::string, std::uint64_t> latest_;
    std::thread thread_;
};

}  // namespace

std::pair<std::size_t, std::int64_t> FilesToDownload(Context& ctx) {
    download::GithubDownloadManager manager(GithubSettings::From(ctx.settings, true),
                                            EngineOptionsFor(ctx));
    const Verdict v = RunVerify(manager, *ctx.out);
    return {v.files.size(), v.state == FileStates::NoFiles ? 0 : v.bytes};
}

int Verify(Context& ctx) {
    download::GithubDownloadManager manager(GithubSettings::From(ctx.settings, true),
                                            EngineOptionsFor(ctx));
    // The full check stamps files anew: no other launcher may be writing them meanwhile.
    if (ctx.fullCheck) manager.LockFolder();
    const Verdict v = RunVerify(manager, *ctx.out, ctx.fullCheck);
    ctx.out->Event(Summary(v));
    if (v.state == FileStates::NoFiles) {
        ctx.out->Line("The game is up to date.");
        return kExitOk;
    }
    ctx.out->Line(std::to_string(v.files.size()) + " files need downloading, " +
                  HumanBytes(static_cast<std::uint64_t>(v.bytes)) + ".");
    return kExitIncomplete;
}

int Update(Context& ctx) {
    GithubSettings github = GithubSettings::From(ctx.settings, true);
    github.allowDowngrade = ctx.allowDowngrade;
    // Ctrl-C: transfers stop between blocks, writers drain, the store is saved; a second run
    // resumes. Routed before the manager starts its threads, so that none of them takes the
    // signal itself (which would end the process on the spot). The handler's state is shared:
    // it may still be running on its own thread while this function returns.
    struct StopState {
        std::atomic<bool> stopped{false};
        std::mutex mutex;
        download::GithubDownloadManager* manager = nullptr;  // set while it exists
    };
    const auto state = std::make_shared<StopState>();
    Output* out = ctx.out;
    platform::OnStopRequest([state, out] {
        if (state->stopped.exchange(true)) return;
        out->EndProgress();
        out->Line("Stopping...");
        std::lock_guard lock(state->mutex);
        if (state->manager) state->manager->Stop();
    });
    download::GithubDownloadManager manager(github, EngineOptionsFor(ctx));
    // One launcher at a time in a game folder: a second one says so and exits (1).
    manager.LockFolder();
    {
        std::lock_guard lock(state->mutex);
        state->manager = &manager;
        if (state->stopped) manager.Stop();
    }
    struct Forget {
        StopState& state;
        ~Forget() {
            std::lock_guard lock(state.mutex);
            state.manager = nullptr;
        }
    } forget{*state};
    const std::atomic<bool>& stopped = state->stopped;
    Verdict v;
    try {
        v = RunVerify(manager, *ctx.out, ctx.fullCheck);
    } catch (const std::exception&) {
        // The stop ended the release read or the validation: nothing failed.
        if (!stopped) throw;
        ctx.out->Event({{"event", "summary"}, {"complete", false}, {"stopped", true}});
        ctx.out->Line("Stopped. Run `veltra update` again to resume.");
        return kExitIncomplete;
    }
    if (v.state == FileStates::NoFiles) {
        ctx.out->Event(Summary(v));
        ctx.out->Line("The game is up to date.");
        return kExitOk;
    }
    ctx.out->Line("Downloading " + std::to_string(v.files.size()) + " files, " +
                  HumanBytes(static_cast<std::uint64_t>(v.bytes)) + ".");
    bool ok = false;
    {
        ProgressPrinter printer(*ctx.out, manager, v.bytes);
        if (!stopped)
            ok = manager.DownloadInvalid(
                [&](const std::string& name, std::uint64_t held) { printer.Report(name, held); });
    }
    ctx.out->EndProgress();
    nlohmann::json summary = Summary(v);
    const auto left = manager.Engine().InvalidEntries();
    summary["failed"] = FilesJson(left);
    summary["complete"] = ok;
    summary["stopped"] = stopped.load();
    ctx.out->Event(summary);
    if (ok) {
        platform::Beep();
        ctx.out->Line("The game is up to date.");
        return kExitOk;
    }
    if (stopped) ctx.out->Line("Stopped. Run `veltra update` again to resume.");
    for (const auto& f : left) ctx.out->Line("  failed: " + DisplayPath(f.entry));
    return kExitIncomplete;
}

}  // namespace veltra::cli
