#include "ViewModels/home_view_model.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include "ViewModels/bytes_to_string.h"
#include "app/format.h"
#include "app/logger.h"
#include "app/settings.h"
#include "app/static_globals.h"
#include "localization/error_text.h"
#include "localization/string_table.h"
#include "platform/platform.h"
#include "presence/discord_rpc_manager.h"

namespace veltra::ui {
namespace {

// The download would not fit on the disk.
struct NotEnoughSpace : std::runtime_error {
    NotEnoughSpace(const std::string& folder, std::uint64_t needed, std::uint64_t free)
        : std::runtime_error("Not enough free space in " + folder + ": " + std::to_string(needed) +
                             " bytes needed, " + std::to_string(free) + " free."),
          text(DiskSpaceText(folder, needed, free)) {}
    ErrorText text;
};

// A time point of the service (its rate-limit reset) in the player's own format.
QString LocalTime(std::chrono::system_clock::time_point at) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    return QString::fromStdString(
        platform::FormatUserDateTime(seconds * platform::kTicksPerSecond));
}

// The status line for what the run is doing.
QString StatusKey(download::RunPhase phase) {
    switch (phase) {
        case download::RunPhase::Validating:
            return QStringLiteral("ValidatingFiles");
        case download::RunPhase::Verifying:
            return QStringLiteral("Verifying");
        case download::RunPhase::Repairing:
            return QStringLiteral("Repairing");
        case download::RunPhase::Idle:
        case download::RunPhase::Downloading:
        case download::RunPhase::Done:
        case download::RunPhase::Failed:
            break;
    }
    return QStringLiteral("Downloading");
}

std::string Describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// --- ProgressPoller -------------------------------------------------------------------------

ProgressPoller::ProgressPoller(HomeViewModel* page, std::shared_ptr<FilesEngine> engine,
                               std::chrono::milliseconds interval)
    : QObject(page), page_(page), engine_(std::move(engine)) {
    timer_.setInterval(interval);
    connect(&timer_, &QTimer::timeout, this, [this] { Turn(); });
    timer_.start();
}

bool ProgressPoller::Turn() {
    if (finished_) return false;
    if (engine_) page_->ShowProgress(engine_->Snapshot());
    if (!page_->isDownloading_) {
        Finish();
        return false;
    }
    return true;
}

void ProgressPoller::Retire() {
    finished_ = true;
    timer_.stop();
}

void ProgressPoller::Finish() {
    finished_ = true;
    timer_.stop();
    page_->UpdatePresenceState(Resources::StateIdling());
}

// --- HomeViewModel --------------------------------------------------------------------------

HomeViewModel::HomeViewModel(DiscordRPCManager* discordRPCManager, RuntimeResource* resource,
                             GameSession* session, FilesEngineFactory engineFactory,
                             Options options, QObject* parent)
    : ViewModelBase(parent),
      discord_(discordRPCManager),
      resource_(resource),
      session_(session),
      engineFactory_(std::move(engineFactory)),
      options_(std::move(options)),
      validationStr_(new RuntimeResourceString(resource, QStringLiteral("ValidatingAccess"), this)),
      buttonMainStr_(new RuntimeResourceString(resource, QStringLiteral("StartDownload"), this)),
      errorStr_(new RuntimeResourceString(resource, QString(), this)),
      timeLeftStr_(new RuntimeResourceString(resource, QString(), this)),
      buttonMainCommand_(new Command([this](const QVariant&) { ButtonMain(); }, this)),
      openLogCommand_(new Command([this](const QVariant&) { emit LogRequested(); }, this)),
      openLogStr_(new RuntimeResourceString(resource, QStringLiteral("OpenLog"), this)),
      openSettingsCommand_(new Command([this](const QVariant&) { OpenSettings(); }, this)),
      openSettingsStr_(new RuntimeResourceString(resource, QStringLiteral("OpenSettings"), this)),
      downloadInfoStr_(new RuntimeResourceString(resource, QString(), this)),
      openGameFolder_(
          new Command([this](const QVariant&) { OpenFolder(options_.gameFolder); }, this)),
      openLogFolder_(
          new Command([this](const QVariant&) { OpenFolder(options_.logFolder); }, this)),
      openGameFolderStr_(
          new RuntimeResourceString(resource, QStringLiteral("OpenGameFolder"), this)),
      openLogFolderStr_(new RuntimeResourceString(resource, QStringLiteral("OpenLogFolder"), this)),
      releaseNotesStr_(new RuntimeResourceString(resource, QStringLiteral("ReleaseNotes"), this)),
      pauseCommand_(new Command([this](const QVariant&) { StopDownload(true); }, this)),
      cancelCommand_(new Command([this](const QVariant&) { StopDownload(false); }, this)),
      repairCommand_(new Command([this](const QVariant&) { Repair(); }, this)),
      repairStr_(new RuntimeResourceString(resource, QStringLiteral("Repair"), this)),
      pauseStr_(new RuntimeResourceString(resource, QStringLiteral("Pause"), this)),
      cancelStr_(new RuntimeResourceString(resource, QStringLiteral("Cancel"), this)),
      downloadLimitStr_(
          new RuntimeResourceString(resource, QStringLiteral("DownloadLimit"), this)) {
    if (options_.gameFolder.empty()) options_.gameFolder = StaticGlobals::Locations::RootDir();
    if (options_.logFolder.empty()) options_.logFolder = StaticGlobals::Locations::LogsDir();
    if (!options_.freeSpace)
        options_.freeSpace = [root = options_.gameFolder] { return platform::FreeDiskSpace(root); };
    if (options_.settingsFile.empty()) options_.settingsFile = Settings::DefaultFilePath();
    if (!options_.openPath)
        options_.openPath = [](const QString& path) { platform::OpenUrl(path.toStdString()); };
    session_->SetGameReady(false);
    // Left to update on its own: the first validation goes straight on downloading.
    resumeAfterValidation_ = options_.autoDownload;
    // Creating the engine starts its background read of the release and its index.
    NewEngine();
}

HomeViewModel::~HomeViewModel() {
    StopWork();
}

void HomeViewModel::RequestStopWork() {
    // Also during the start-up read, with no job running: the window closes without waiting for
    // a silent server.
    if (engine_) engine_->RequestStop();
    work_.RequestStop();
}

void HomeViewModel::StopWork() {
    RequestStopWork();
    work_.StopAndWait();
}

namespace {

// Ties the engine to the stop token of the job that runs it: the page's stop (pause, cancel,
// exit) stops the engine, whose running call then returns soon after.
class StopEngineOn {
public:
    StopEngineOn(std::stop_token stop, std::shared_ptr<FilesEngine> engine)
        : onStop_(std::move(stop), [engine = std::move(engine)] { engine->RequestStop(); }) {}

private:
    std::stop_callback<std::function<void()>> onStop_;
};

}  // namespace

double HomeViewModel::Percentage(std::uint64_t sum, std::uint64_t total) {
    if (total == 0 || sum >= total) return 100;
    const double percent =
        std::floor(static_cast<double>(sum) * (1.0 / static_cast<double>(total)) * 100.0);
    // Rounding can reach 100 a few bytes short of the end; 100 means done.
    return std::min(percent, 99.0);
}

void HomeViewModel::ValidateFiles() {
    if (!engine_ || validating_ || isDownloading_) return;
    validating_ = true;
    errorStr_->SetKey({});
    validationStr_->SetKey(QStringLiteral("ValidatingFiles"));
    std::shared_ptr<FilesEngine> engine = engine_;
    // What the page shows beside the verdict, gathered on the worker.
    struct Survey {
        ReleaseSummary release;
        std::uint64_t size = 0, free = 0;
    };
    auto survey = std::make_shared<Survey>();
    work_.Run<download::FileStates>(
        [engine, survey, freeSpace = options_.freeSpace](std::stop_token stop) {
            const StopEngineOn stopEngine(std::move(stop), engine);
            engine->WaitForRelease();
            survey->release = engine->Summary();
            const download::FileStates state = engine->Validate();
            if (state != download::FileStates::NoFiles) {
                survey->size = engine->Size();
                survey->free = freeSpace();
            }
            return state;
        },
        [this, survey](Outcome<download::FileStates> outcome) {
            downloadInfoStr_->SetKey({});
            validating_ = false;
            if (outcome.error) {
                // The launcher stays open: the page says what failed and offers to try again.
                std::exception_ptr cause = outcome.error;
                bool startup = false;
                try {
                    std::rethrow_exception(outcome.error);
                } catch (const StartupReadError& e) {
                    startup = true;
                    cause = e.Cause();
                } catch (...) {
                }
                Logger::Error(startup ? "The release could not be read: {0}"
                                      : "The game files could not be checked: {0}",
                              Describe(cause));
                validationFailed_ = true;
                ErrorText text = startup ? ErrorTextFor(cause) : ErrorText{"ErrorValidation", {}};
                // A cause without a sentence of its own: the log has the details.
                if (startup && text.key == "ErrorUnexpected") text = {"ErrorStartup", {}};
                errorStr_->SetErrorText(text);
                buttonMainStr_->SetKey(QStringLiteral("TryAgain"));
            } else {
                validationFailed_ = false;
                ShowRelease(survey->release);
                const bool resume = std::exchange(resumeAfterValidation_, false);
                if (resume && *outcome.value != download::FileStates::NoFiles) {
                    validationStr_->SetKey({});
                    StartDownload();
                    return;
                }
                if (*outcome.value == download::FileStates::NoFiles) {
                    if (!releaseTitle_.isEmpty())
                        downloadInfoStr_->SetKey(QStringLiteral("UpToDate"),
                                                 {releaseTitle_, releaseDate_});
                } else {
                    downloadInfoStr_->SetKey(QStringLiteral("DownloadInfo"),
                                             {QString::fromStdString(HumanSize(survey->size)),
                                              QString::fromStdString(HumanSize(survey->free))});
                }
                // A game found incomplete is no longer ready, whatever it was before.
                session_->SetGameReady(*outcome.value == download::FileStates::NoFiles);
                switch (*outcome.value) {
                    case download::FileStates::Every:
                        buttonMainStr_->SetKey(QStringLiteral("StartDownload"));
                        break;
                    case download::FileStates::NeedUpdate:
                        buttonMainStr_->SetKey(QStringLiteral("StartUpdate"));
                        break;
                    case download::FileStates::NoFiles:
                        buttonMainStr_->SetKey(QStringLiteral("Play"));
                        session_->SetGameReady(true);
                        break;
                }
            }
            validationStr_->SetKey({});
        });
}

void HomeViewModel::StartDownload() {
    Run(false);
}

void HomeViewModel::Repair() {
    Run(true);
}

void HomeViewModel::Run(bool repair) {
    if (!engine_ || isDownloading_ || validating_) return;
    repairing_ = repair;
    SetIsDownloading(true);
    errorStr_->SetKey({});
    downloadInfoStr_->SetKey({});
    validationStr_->SetKey(repair ? QStringLiteral("Verifying") : QStringLiteral("Downloading"));
    if (repair) Logger::Info("Repair: checking every byte of the game files.");
    UpdateProgressBar();
    std::shared_ptr<FilesEngine> engine = engine_;
    work_.Run<bool>(
        [engine, repair, freeSpace = options_.freeSpace,
         folder = options_.gameFolder](std::stop_token stop) {
            const StopEngineOn stopEngine(std::move(stop), engine);
            // A repair hashes every byte against the release; only what differs is fetched.
            if (repair) {
                engine->WaitForRelease();
                if (engine->VerifyFull() == download::FileStates::NoFiles) return true;
            }
            // The total comes first: the download empties the set it is taken from.
            const std::uint64_t total = engine->Size();
            // Refused before a byte is written: a disk that fills up half-way helps nobody.
            if (const std::uint64_t free = freeSpace(); free < total)
                throw NotEnoughSpace(folder, total, free);
            return engine->DownloadInvalid();
        },
        [this, engine, repair](Outcome<bool> outcome) {
            const int stopAsked = std::exchange(stopAsked_, 0);
            repairing_ = false;
            if (stopAsked != 0 && !(!outcome.error && outcome.value.value_or(false))) {
                // The engine stopped in order and cannot send again: the next start reads afresh.
                Logger::Info(stopAsked == 1
                                 ? (repair ? "Repair paused." : "Download paused.")
                                 : (repair ? "Repair cancelled." : "Download cancelled."));
                NewEngine();
                SetIsDownloading(false);
                validationStr_->SetKey({});
                if (stopAsked == 1) {
                    resumeRepair_ = repair;
                    SetIsPaused(true);
                    buttonMainStr_->SetKey(QStringLiteral("Resume"));
                    const download::ProgressSnapshot at = engine->Snapshot();
                    downloadInfoStr_->SetKey(
                        QStringLiteral("PausedAt"),
                        {QString::number(Percentage(at.bytesDone, at.bytesTotal)),
                         QString::fromStdString(HumanSize(at.bytesDone)),
                         QString::fromStdString(HumanSize(at.bytesTotal))});
                } else {
                    ValidateFiles();
                }
                return;
            }
            std::optional<ErrorText> spaceText;
            if (outcome.error) {
                try {
                    std::rethrow_exception(outcome.error);
                } catch (const NotEnoughSpace& e) {
                    spaceText = e.text;
                } catch (...) {
                }
                Logger::Error(repair ? "The repair failed: {0}" : "The download failed: {0}",
                              Describe(outcome.error));
            }
            const bool ok = !outcome.error && outcome.value.value_or(false);
            if (ok && repair) Logger::Ok("Repair finished: the game files match the release.");
            session_->SetGameReady(ok);
            if (ok) {
                if (options_.beep)
                    options_.beep();
                else
                    platform::Beep();
                buttonMainStr_->SetKey(QStringLiteral("Play"));
                if (!releaseTitle_.isEmpty())
                    downloadInfoStr_->SetKey(QStringLiteral("UpToDate"),
                                             {releaseTitle_, releaseDate_});
            } else {
                // The same button downloads again: what arrived is kept.
                buttonMainStr_->SetKey(QStringLiteral("TryAgain"));
                if (spaceText)
                    errorStr_->SetErrorText(*spaceText);
                else
                    errorStr_->SetKey(QStringLiteral("ErrorDownload"));
            }
            SetIsDownloading(false);
            validationStr_->SetKey({});
        });
}

void HomeViewModel::UpdateProgressBar() {
    // A download retried before the failed one's poller took its last turn: that poller would
    // see the page downloading again and show its old figures beside the new ones.
    if (poller_) poller_->Retire();
    poller_ = new ProgressPoller(this, engine_, options_.pollInterval);
}

void HomeViewModel::ShowProgress(const download::ProgressSnapshot& s) {
    // The status follows the run, but never comes back once the run's end cleared it.
    if (!validationStr_->Key().isEmpty()) {
        if (s.waitingForRateLimitUntil)
            validationStr_->SetKey(QStringLiteral("RateLimitedUntil"),
                                   {LocalTime(*s.waitingForRateLimitUntil)});
        else if (s.waitingForOtherLauncher)
            validationStr_->SetKey(QStringLiteral("WaitingForOtherLauncher"));
        else if (repairing_ && s.phase == download::RunPhase::Downloading)
            validationStr_->SetKey(QStringLiteral("Repairing"));
        else
            validationStr_->SetKey(StatusKey(s.phase));
    }
    // Nothing counted yet: the figures of the last run stay until this one has its own.
    if (s.bytesTotal == 0 && s.bytesDone == 0) return;

    SetDownloadSpeedStr(
        BytesToString::Convert(static_cast<std::uint64_t>(std::max(0.0, s.bytesPerSecond))) +
        QStringLiteral("/s"));
    SetSizeStr(BytesToString::Convert(s.bytesDone) + QStringLiteral(" / ") +
               BytesToString::Convert(s.bytesTotal));
    SetProgress(Percentage(s.bytesDone, s.bytesTotal));
    SetCurrentFileStr(QString::fromStdString(s.currentFile));
    if (s.retryAttempt > 0) {
        timeLeftStr_->SetKey(QStringLiteral("Retrying"),
                             {QString::number(s.retryAttempt), QString::number(s.retryAttempts)});
    } else if (s.timeLeft) {
        const auto total = s.timeLeft->count();
        const auto hours = total / 3600, minutes = total % 3600 / 60, seconds = total % 60;
        if (hours > 0)
            timeLeftStr_->SetKey(QStringLiteral("TimeLeftHours"),
                                 {QString::number(hours),
                                  QStringLiteral("%1").arg(minutes, 2, 10, QLatin1Char('0'))});
        else if (minutes > 0)
            timeLeftStr_->SetKey(QStringLiteral("TimeLeftMinutes"),
                                 {QString::number(minutes + (seconds >= 30 ? 1 : 0))});
        else
            timeLeftStr_->SetKey(QStringLiteral("TimeLeftSeconds"), {QString::number(seconds)});
    } else if (s.bytesDone < s.bytesTotal) {
        // Nothing moves: a stalled server or the rate limit.
        timeLeftStr_->SetKey(QStringLiteral("Waiting"));
    } else {
        timeLeftStr_->SetKey({});
    }
    const std::string percent = ToText(static_cast<std::int64_t>(progress_));
    UpdatePresenceState(
        FormatComposite(Resources::StateDownloading(), std::span<const std::string>(&percent, 1))
            .value_or(percent + "%"));
}

void HomeViewModel::StartGame() {
    try {
        session_->Launch();
    } catch (const LaunchError& e) {
        // Shown on the page: the player is looking there, not at the log.
        Logger::Error("The game could not be started: {0}", e.what());
        errorStr_->SetErrorText(ErrorTextFor(std::current_exception()));
    }
}

void HomeViewModel::StopDownload(bool pause) {
    if (!isDownloading_ || stopAsked_ != 0 || !engine_) return;
    stopAsked_ = pause ? 1 : 2;
    // Returns at once; the download's result comes back once its transfers have wound down.
    work_.RequestStop();
}

void HomeViewModel::NewEngine() {
    if (!engineFactory_) return;
    engineSaveHook_.Reset();
    engine_ = engineFactory_();
    // The page's value, which may differ from the settings' since the window changed it.
    if (engine_) engine_->SetDownloadLimit(options_.downloadLimit);
    // The hook keeps the engine alive while it is registered: the fatal path never finds it gone.
    if (engine_ && options_.exceptionHandler != nullptr)
        engineSaveHook_ = GlobalExceptionHandler::SaveHook(
            *options_.exceptionHandler, [engine = engine_] { engine->SaveProgressNow(); });
}

void HomeViewModel::SetDownloadLimit(int kibPerSecond) {
    const auto limit = static_cast<std::uint64_t>(std::max(0, kibPerSecond));
    if (!Assign(options_.downloadLimit, limit)) return;
    // A running download slows down or speeds up at once; later engines start with it.
    if (engine_) engine_->SetDownloadLimit(limit);
    if (limit == 0)
        Logger::Info("Download speed: no limit.");
    else
        Logger::Info("Download speed limit: {0} KiB/s.", limit);
    emit DownloadLimitChanged();
}

void HomeViewModel::SetIsPaused(bool value) {
    if (Assign(isPaused_, value)) emit IsPausedChanged();
}

void HomeViewModel::ButtonMain() {
    if (session_->IsGameReady()) {
        StartGame();
    } else if (isPaused_) {
        // The new engine reads the release, validates, and the download goes on where it stopped
        // (a repair checks every byte again first).
        SetIsPaused(false);
        downloadInfoStr_->SetKey({});
        if (std::exchange(resumeRepair_, false)) {
            Repair();
            return;
        }
        resumeAfterValidation_ = true;
        ValidateFiles();
    } else if (isDownloading_ || validating_) {
        // A download or validation is running; the button is hidden then anyway.
    } else if (validationFailed_) {
        // A new start-up read, then validation.
        NewEngine();
        ValidateFiles();
    } else {
        StartDownload();
    }
}

void HomeViewModel::ShowRelease(const ReleaseSummary& release) {
    QString title = QString::fromStdString(release.name.empty() ? release.tagName : release.name);
    if (!release.name.empty() && !release.tagName.empty() && release.name != release.tagName)
        title +=
            QStringLiteral(" (") + QString::fromStdString(release.tagName) + QStringLiteral(")");
    const QString date =
        release.publishedAt > 0
            ? QString::fromStdString(platform::FormatUserDateTime(release.publishedAt))
            : QString();
    const QString notes = QString::fromStdString(release.notes);
    if (title == releaseTitle_ && date == releaseDate_ && notes == releaseNotes_) return;
    releaseTitle_ = title;
    releaseDate_ = date;
    releaseNotes_ = notes;
    emit ReleaseChanged();
}

void HomeViewModel::OpenFolder(const std::string& folder) {
    options_.openPath(QString::fromStdString(folder));
}

void HomeViewModel::OpenSettings() {
    const std::string& file = options_.settingsFile;
    if (Settings::CreateDefaultFile(file))
        Logger::Info("Created {0} with the default settings.", file);
    try {
        options_.openPath(QString::fromStdString(file));
    } catch (const std::exception& e) {
        // No program for the file: its folder, where the player can pick one.
        Logger::Warn("{0} could not be opened ({1}); opening its folder.", file, e.what());
        const std::string::size_type cut = file.find_last_of(platform::PathSeparator());
        OpenFolder(cut == std::string::npos ? platform::CurrentDirectory() : file.substr(0, cut));
    }
}

void HomeViewModel::SetDownloadSpeedStr(const QString& value) {
    if (Assign(downloadSpeedStr_, value)) emit DownloadSpeedStrChanged();
}

void HomeViewModel::SetSizeStr(const QString& value) {
    if (Assign(sizeStr_, value)) emit SizeStrChanged();
}

void HomeViewModel::SetCurrentFileStr(const QString& value) {
    if (Assign(currentFileStr_, value)) emit CurrentFileStrChanged();
}

void HomeViewModel::SetProgress(double value) {
    if (Assign(progress_, value)) emit ProgressChanged();
}

void HomeViewModel::SetIsDownloading(bool value) {
    if (Assign(isDownloading_, value)) emit IsDownloadingChanged();
}

void HomeViewModel::UpdatePresenceState(const std::string& state) {
    if (discord_ != nullptr) discord_->Client().UpdateState(state);
}

}  // namespace veltra::ui
