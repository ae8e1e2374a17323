// `veltra verify` and `veltra update`: validation and the download run,
// with progress for people or JSON lines for programs.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/global_exception_handler.h"
#include "app/logger.h"
#include "app/stop_wait.h"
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
    // The check was stopped before it ended: the rest says nothing about the files.
    bool stopped = false;
    FileStates state = FileStates::NoFiles;
    std::int64_t bytes = 0;
    // Positions in the engine's index: a fresh install of a long index lists every entry.
    download::InvalidList files;
};

// Lines for people name at most this many files unless --verbose asks for all.
constexpr std::size_t kListedFiles = 20;

std::string DisplayPath(const IndexData& e) {
    std::string dir = e.directory;
    std::replace(dir.begin(), dir.end(), '\\', '/');
    return dir.empty() ? e.name : dir + "/" + e.name;
}

// One line per file of `list` (`line` makes it), the first kListedFiles of them unless verbose,
// then how many more there are.
void ListFiles(Output& out, const download::DownloadEngine& engine,
               const download::InvalidList& list, bool verbose,
               const std::function<std::string(const IndexData&, std::string_view)>& line) {
    if (out.Json()) return;
    std::size_t listed = 0;
    engine.ForEach(list, [&](const IndexData& entry, std::string_view reason) {
        if (verbose || listed < kListedFiles) out.Line(line(entry, reason));
        ++listed;
    });
    if (!verbose && listed > kListedFiles)
        out.Line("  ... and " + std::to_string(listed - kListedFiles) +
                 " more (--verbose lists them all)");
}

// The summary event, written as it goes: its lists of files may hold every entry of a long
// index, so they are never built as one JSON value.
void SummaryEvent(
    Output& out, const download::DownloadEngine& engine, const nlohmann::json& head,
    std::initializer_list<std::pair<const char*, const download::InvalidList*>> lists) {
    constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
    out.StreamEvent([&](std::ostream& os) {
        std::string text = head.dump(-1, ' ', false, kReplace);
        text.pop_back();  // the closing brace: the lists come before it
        os << text;
        bool members = text.size() > 1;
        for (const auto& [member, list] : lists) {
            os << (members ? ",\"" : "\"") << member << "\":[";
            members = true;
            bool first = true;
            engine.ForEach(*list, [&](const IndexData& entry, std::string_view reason) {
                if (!first) os << ',';
                first = false;
                os << nlohmann::json{{"name", entry.name},
                                     {"directory", entry.directory},
                                     {"reason", reason}}
                          .dump(-1, ' ', false, kReplace);
            });
            os << ']';
        }
        os << '}';
    });
}

// The check's progress from the engine's tracker, about twice a second: bytes hashed for the
// full check, files checked for the quick one.
void PrintCheckProgress(Output& out, const download::ProgressTracker& tracker) {
    const auto s = tracker.Snapshot();
    if (s.phase == download::RunPhase::Verifying) {
        out.Event({{"event", "progress"},
                   {"phase", "verifying"},
                   {"bytes", s.bytesDone},
                   {"total", s.bytesTotal}});
        out.Progress("Checking every byte: " + HumanBytes(s.bytesDone) + " / " +
                     HumanBytes(s.bytesTotal) + ", " + std::to_string(s.filesDone) + " of " +
                     std::to_string(s.filesTotal) + " files");
    } else if (s.phase == download::RunPhase::Validating) {
        out.Event({{"event", "progress"},
                   {"phase", "validating"},
                   {"files", s.filesDone},
                   {"filesTotal", s.filesTotal}});
        out.Progress("Validating files: " + std::to_string(s.filesDone) + " of " +
                     std::to_string(s.filesTotal));
    }
}

// Reads the release and checks the files. A stop (see OrderedStop) ends either: the release
// read throws, a check returns early; both give a verdict that says it was stopped.
Verdict RunVerify(download::GithubDownloadManager& manager, Output& out, bool full, bool verbose) {
    Verdict v;
    const std::stop_token stop = manager.StopToken();
    try {
        out.Progress("Reading the release...", true);
        manager.WaitAsync().get();
        out.Progress(full ? "Checking every byte of every file..." : "Validating files...", true);
        const Periodic printer(std::chrono::milliseconds(500), [&out, &manager] {
            PrintCheckProgress(out, *manager.Engine().Progress());
        });
        v.state = full ? manager.VerifyFull() : manager.Validate();
    } catch (const std::exception&) {
        // The stop ended the release read or the check: nothing failed.
        if (!stop.stop_requested()) throw;
    }
    out.EndProgress();
    if (stop.stop_requested()) {
        v.stopped = true;
        return v;
    }
    v.files = manager.Engine().InvalidSnapshot();
    v.bytes = manager.Size();
    ListFiles(out, manager.Engine(), v.files, verbose,
              [](const IndexData& entry, std::string_view reason) {
                  return "  " + DisplayPath(entry) + "  (" + std::string(reason) + ")";
              });
    return v;
}

nlohmann::json SummaryHead(const Verdict& v) {
    return {{"event", "summary"}, {"state", StateName(v.state)}, {"bytes", v.bytes}};
}

// `--retry-for`: its time alone decides when a request gives up, so the attempts allowed are
// enough to fill it even when every wait draws the shortest jitter (0: one attempt).
RetryOptions WithRetryFor(RetryOptions options, const Context& ctx) {
    if (!ctx.retryFor) return options;
    options.budget = *ctx.retryFor;
    // A wait the service asks for longer than the whole bound gives up at once.
    options.maxRetryAfter = std::min(options.maxRetryAfter, options.budget);
    int attempts = 1;
    for (std::chrono::milliseconds waited{0}; waited < options.budget; ++attempts) {
        auto base = options.firstDelay;
        for (int i = 1; i < attempts && base < options.maxDelay; ++i) base *= 2;
        waited += std::max(std::chrono::milliseconds(1), std::min(base, options.maxDelay) / 2);
    }
    options.maxAttempts = std::max(options.maxAttempts, attempts);
    return options;
}

GithubSettings GithubSettingsFor(const Context& ctx) {
    GithubSettings github = GithubSettings::From(ctx.settings, true);
    github.retry = WithRetryFor(github.retry, ctx);
    return github;
}

download::EngineOptions EngineOptionsFor(const Context& ctx) {
    download::EngineOptions options;
    options.chunkSize = ctx.chunkSize.value_or(ctx.settings.chunkSize);
    options.retry = WithRetryFor(options.retry, ctx);
    return options;
}

// What the player reads while nothing moves: the retry under way, the rate-limit wait (with the
// local reset time), or a plain wait.
std::string Waiting(const download::ProgressSnapshot& s) {
    if (s.waitingForRateLimitUntil) {
        const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               s.waitingForRateLimitUntil->time_since_epoch())
                               .count() /
                           100;
        return "waiting for the rate limit to reset at " +
               platform::FormatUserDateTime(static_cast<platform::FileTime>(ticks));
    }
    if (s.retryAttempt > 0)
        return "retrying " + std::to_string(s.retryAttempt) + "/" + std::to_string(s.retryAttempts);
    return "waiting";
}

// The progress line of a download, read from the engine's tracker about twice a second.
class ProgressPrinter {
public:
    ProgressPrinter(Output& out, std::shared_ptr<download::ProgressTracker> progress)
        : out_(out),
          progress_(std::move(progress)),
          ticker_(std::chrono::milliseconds(500), [this] { Print(progress_->Snapshot()); }) {}

private:
    void Print(const download::ProgressSnapshot& s) {
        nlohmann::json event = {{"event", "progress"},
                                {"bytes", s.bytesDone},
                                {"total", s.bytesTotal},
                                {"speed", static_cast<std::uint64_t>(s.bytesPerSecond)},
                                {"rateLimited", s.waitingForRateLimitUntil.has_value()},
                                {"files", s.filesDone},
                                {"filesTotal", s.filesTotal},
                                {"file", s.currentFile}};
        event["timeLeft"] = s.timeLeft ? nlohmann::json(s.timeLeft->count()) : nlohmann::json();
        if (s.retryAttempt > 0) event["retry"] = {s.retryAttempt, s.retryAttempts};
        out_.Event(event);
        const double percent = s.bytesTotal == 0 ? 100.0
                                                 : 100.0 * static_cast<double>(s.bytesDone) /
                                                       static_cast<double>(s.bytesTotal);
        char pct[16];
        std::snprintf(pct, sizeof pct, "%5.1f%%", percent);
        std::string line =
            std::string(pct) + "  " + HumanBytes(s.bytesDone) + " / " + HumanBytes(s.bytesTotal);
        if (s.bytesPerSecond > 0)
            line += "  " + HumanBytes(static_cast<std::uint64_t>(s.bytesPerSecond)) + "/s";
        if (s.timeLeft)
            line += "  " + HumanDuration(static_cast<double>(s.timeLeft->count())) + " left";
        else
            line += "  " + Waiting(s);
        if (!s.currentFile.empty()) line += "  " + s.currentFile;
        out_.Progress(line);
    }

    Output& out_;
    std::shared_ptr<download::ProgressTracker> progress_;
    Periodic ticker_;  // last: ended first
};

// The ordered stop of a command on Ctrl-C, SIGTERM or SIGHUP (on Windows the console's Ctrl-C and
// close, log-off and shut-down): the first request fires the manager's one stop, which ends the
// release read, the check's hashing between blocks and the transfers; the command then says it
// stopped. A second request while that stop runs (one that hangs on a dead disk, say) ends the
// process at once: the player can always quit. Routed before the manager starts its threads, so
// that none of them takes the signal itself (which would end the process on the spot). The
// handler only fires the stop and returns, so the second request is heard while the first one
// winds down. The handler is withdrawn when the command ends (after any call of it returns), so a
// request that comes while the process exits is ignored rather than sent to a command that is
// gone.
class OrderedStop {
    struct State {
        std::atomic<bool> requested{false};
        std::mutex mutex;
        download::GithubDownloadManager* manager = nullptr;  // set while it exists
    };

public:
    // `saveStore`: a download's chunk store is saved the moment the stop is asked for, so a
    // second request loses nothing (`update`, `repair`); the next run then resumes.
    OrderedStop(Output& out, bool saveStore) : state_(std::make_shared<State>()) {
        platform::OnStopRequest([state = state_, &out, saveStore] {
            if (state->requested.exchange(true)) {
                out.EndProgress();
                out.Event({{"event", "stopping"}, {"now", true}});
                out.Line(saveStore ? "Stopping now; the next run resumes." : "Stopping now.");
                std::_Exit(kExitInterrupted);
            }
            out.EndProgress();
            out.Event({{"event", "stopping"}});
            out.Line("Stopping... (Ctrl-C again quits at once)");
            std::lock_guard lock(state->mutex);
            if (state->manager) {
                if (saveStore) state->manager->Engine().SaveStoreNow();
                state->manager->RequestStop();
            }
        });
    }

    // While it lives, a stop request stops `manager` (at once when one came already). Made after
    // the manager, so it ends first.
    class Attached {
    public:
        Attached(OrderedStop& stop, download::GithubDownloadManager& manager)
            : state_(stop.state_) {
            std::lock_guard lock(state_->mutex);
            state_->manager = &manager;
            if (state_->requested) manager.RequestStop();
        }
        ~Attached() {
            std::lock_guard lock(state_->mutex);
            state_->manager = nullptr;
        }
        Attached(const Attached&) = delete;
        Attached& operator=(const Attached&) = delete;

    private:
        std::shared_ptr<State> state_;
    };

    ~OrderedStop() { platform::OnStopRequest(std::function<void(platform::StopSignal)>{}); }
    OrderedStop(const OrderedStop&) = delete;
    OrderedStop& operator=(const OrderedStop&) = delete;

    bool Requested() const noexcept { return state_->requested; }

private:
    std::shared_ptr<State> state_;
};

// What a command stopped in order says last; `again` is what running it again does.
void SayStopped(Output& out, const std::string& command, const std::string& again) {
    out.Event({{"event", "summary"}, {"complete", false}, {"stopped", true}});
    out.Line("Stopped. Run `veltra " + command + "` again to " + again + ".");
}

}  // namespace

std::pair<std::size_t, std::int64_t> FilesToDownload(Context& ctx) {
    // The player is waiting to play: a release that does not answer at once is given up soon
    // (a few seconds, not the download's three minutes), and the installed game starts.
    GithubSettings github = GithubSettings::From(ctx.settings, true);
    github.retry.maxAttempts = 3;
    github.retry.budget = std::chrono::milliseconds(5'000);
    github.retry.maxRetryAfter = github.retry.budget;
    github.retry = WithRetryFor(github.retry, ctx);
    download::GithubDownloadManager manager(std::move(github), EngineOptionsFor(ctx));
    const Verdict v = RunVerify(manager, *ctx.out, false, ctx.verbose);
    return {v.files.size(), v.state == FileStates::NoFiles ? 0 : v.bytes};
}

int Verify(Context& ctx) {
    // The check only reads until it has ended (the stamps it renews are written after), so a
    // stop leaves every file as it was; there is no store to save.
    OrderedStop stop(*ctx.out, false);
    download::GithubDownloadManager manager(GithubSettingsFor(ctx), EngineOptionsFor(ctx));
    const OrderedStop::Attached stops(stop, manager);
    // The full check stamps files anew: no other launcher may be writing them meanwhile.
    if (ctx.fullCheck) manager.LockFolder();
    const Verdict v = RunVerify(manager, *ctx.out, ctx.fullCheck, ctx.verbose);
    if (v.stopped) {
        SayStopped(*ctx.out, ctx.fullCheck ? "verify --full" : "verify", "check the files");
        return kExitInterrupted;
    }
    SummaryEvent(*ctx.out, manager.Engine(), SummaryHead(v), {{"files", &v.files}});
    if (v.state == FileStates::NoFiles) {
        ctx.out->Line("The game is up to date.");
        return kExitOk;
    }
    ctx.out->Line(std::to_string(v.files.size()) + " files need downloading, " +
                  HumanBytes(static_cast<std::uint64_t>(v.bytes)) + ".");
    return kExitIncomplete;
}

int Update(Context& ctx) {
    GithubSettings github = GithubSettingsFor(ctx);
    github.allowDowngrade = ctx.allowDowngrade;
    // Ctrl-C: the store is saved at once, then transfers stop between blocks, writers drain and
    // the store is saved again; a second run resumes, and so does one after a second Ctrl-C.
    OrderedStop stop(*ctx.out, true);
    auto options = EngineOptionsFor(ctx);
    options.limit = std::make_shared<download::BandwidthLimit>(
        ctx.limit.value_or(ctx.settings.downloadLimit) * 1024);
    download::GithubDownloadManager manager(github, options);
    // The fatal path saves the chunk store too; the hook goes before the manager does.
    GlobalExceptionHandler::SaveHook saveOnFailure;
    if (ctx.fatal)
        saveOnFailure = GlobalExceptionHandler::SaveHook(
            *ctx.fatal, [&manager] { manager.Engine().SaveStoreNow(); });
    // One launcher at a time in a game folder: a second one says so and exits (1).
    manager.LockFolder();
    const OrderedStop::Attached stops(stop, manager);
    const std::string command = ctx.fullCheck ? "repair" : "update";
    const Verdict v = RunVerify(manager, *ctx.out, ctx.fullCheck, ctx.verbose);
    if (v.stopped) {
        SayStopped(*ctx.out, command, "resume");
        return kExitIncomplete;
    }
    if (v.state == FileStates::NoFiles) {
        SummaryEvent(*ctx.out, manager.Engine(), SummaryHead(v), {{"files", &v.files}});
        ctx.out->Line("The game is up to date.");
        return kExitOk;
    }
    ctx.out->Line("Downloading " + std::to_string(v.files.size()) + " files, " +
                  HumanBytes(static_cast<std::uint64_t>(v.bytes)) + ".");
    bool ok = false;
    {
        ProgressPrinter printer(*ctx.out, manager.Engine().Progress());
        if (!stop.Requested()) ok = manager.DownloadInvalid({});
    }
    ctx.out->EndProgress();
    nlohmann::json summary = SummaryHead(v);
    const auto left = manager.Engine().InvalidSnapshot();
    summary["complete"] = ok;
    summary["stopped"] = stop.Requested();
    SummaryEvent(*ctx.out, manager.Engine(), summary, {{"files", &v.files}, {"failed", &left}});
    if (ok) {
        platform::Beep();
        ctx.out->Line("The game is up to date.");
        return kExitOk;
    }
    if (stop.Requested()) ctx.out->Line("Stopped. Run `veltra " + command + "` again to resume.");
    ListFiles(
        *ctx.out, manager.Engine(), left, ctx.verbose,
        [](const IndexData& entry, std::string_view) { return "  failed: " + DisplayPath(entry); });
    return kExitIncomplete;
}

}  // namespace veltra::cli
