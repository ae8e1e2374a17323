#pragma once
// The home page: validates the game files, offers download, update or play, polls the engine's
// progress tracker once a second into the page's state (downloading, verifying, repairing, waiting
// for the rate limit) and its figures (speed, size, percentage, time left, current file; also the
// Discord presence), and starts the game. Engine work runs on worker threads; every bound property
// changes on the UI thread.

#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ViewModels/background_work.h"
#include "ViewModels/command.h"
#include "ViewModels/files_engine.h"
#include "ViewModels/game_session.h"
#include "ViewModels/runtime_resource.h"
#include "ViewModels/view_model_base.h"
#include "app/global_exception_handler.h"

namespace veltra {
class DiscordRPCManager;
}

namespace veltra::ui {

class HomeViewModel;

// The poller of one download or repair: a turn every interval while it runs, each reading one
// snapshot of the engine's progress tracker.
class ProgressPoller : public QObject {
    Q_OBJECT
public:
    ProgressPoller(HomeViewModel* page, std::shared_ptr<FilesEngine> engine,
                   std::chrono::milliseconds interval);

    // One turn of the loop; false once the run has ended (the poller then finishes).
    bool Turn();
    bool Finished() const noexcept { return finished_; }
    // Stops without a last turn: a newer run has its own poller.
    void Retire();

private:
    void Finish();

    HomeViewModel* page_;
    std::shared_ptr<FilesEngine> engine_;
    QTimer timer_;
    bool finished_ = false;
};

class HomeViewModel : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(QString DownloadSpeedStr READ DownloadSpeedStr NOTIFY DownloadSpeedStrChanged)
    Q_PROPERTY(veltra::ui::RuntimeResourceString* ValidationStr READ ValidationStr CONSTANT)
    Q_PROPERTY(veltra::ui::RuntimeResourceString* ButtonMainStr READ ButtonMainStr CONSTANT)
    Q_PROPERTY(veltra::ui::RuntimeResourceString* ErrorStr READ ErrorStr CONSTANT)
    Q_PROPERTY(QString SizeStr READ SizeStr NOTIFY SizeStrChanged)
    // While a download or repair runs: the file being worked on, and the time left (or
    // "retrying 2/12" while a transfer waits to try again, "waiting" while nothing moves).
    Q_PROPERTY(QString CurrentFileStr READ CurrentFileStr NOTIFY CurrentFileStrChanged)
    Q_PROPERTY(veltra::ui::RuntimeResourceString* TimeLeftStr READ TimeLeftStr CONSTANT)
    Q_PROPERTY(veltra::ui::Command* ButtonMainCommand READ ButtonMainCommand CONSTANT)
    Q_PROPERTY(veltra::ui::Command* OpenLogCommand READ OpenLogCommand CONSTANT)
    Q_PROPERTY(veltra::ui::RuntimeResourceString* OpenLogStr READ OpenLogStr CONSTANT)
    // Opens the settings file, made with the defaults first when there is none.
    Q_PROPERTY(veltra::ui::Command* OpenSettingsCommand READ OpenSettingsCommand CONSTANT)
    Q_PROPERTY(veltra::ui::RuntimeResourceString* OpenSettingsStr READ OpenSettingsStr CONSTANT)
    Q_PROPERTY(double Progress READ Progress NOTIFY ProgressChanged)
    Q_PROPERTY(bool IsDownloading READ IsDownloading NOTIFY IsDownloadingChanged)
    // Before a download: its size and the free space ("87.9 KB to download, 120 GB free"); once
    // the game is complete: the installed release and its date.
    Q_PROPERTY(veltra::ui::RuntimeResourceString* DownloadInfoStr READ DownloadInfoStr CONSTANT)
    // The release read at start-up: "name (tag)", its local publish date, its notes (Markdown).
    Q_PROPERTY(QString ReleaseTitle READ ReleaseTitle NOTIFY ReleaseChanged)
    Q_PROPERTY(QString ReleaseDate READ ReleaseDate NOTIFY ReleaseChanged)
    Q_PROPERTY(QString ReleaseNotes READ ReleaseNotes NOTIFY ReleaseChanged)
    Q_PROPERTY(veltra::ui::Command* OpenGameFolderCommand READ OpenGameFolderCommand CONSTANT)
    Q_PROPERTY(veltra::ui::Command* OpenLogFolderCommand READ OpenLogFolderCommand CONSTANT)
    Q_PROPERTY(veltra::ui::RuntimeResourceString* OpenGameFolderStr READ OpenGameFolderStr CONSTANT)
    Q_PROPERTY(veltra::ui::RuntimeResourceString* OpenLogFolderStr READ OpenLogFolderStr CONSTANT)
    Q_PROPERTY(veltra::ui::RuntimeResourceString* ReleaseNotesStr READ ReleaseNotesStr CONSTANT)
    // Pause stops the download in order, keeping every byte (the main button then resumes it);
    // Cancel does the same and goes back to offering the download.
    Q_PROPERTY(bool IsPaused READ IsPaused NOTIFY IsPausedChanged)
    Q_PROPERTY(veltra::ui::Command* PauseCommand READ PauseCommand CONSTANT)
    Q_PROPERTY(veltra::ui::Command* CancelCommand READ CancelCommand CONSTANT)
    Q_PROPERTY(veltra::ui::RuntimeResourceString* PauseStr READ PauseStr CONSTANT)
    Q_PROPERTY(veltra::ui::RuntimeResourceString* CancelStr READ CancelStr CONSTANT)
    // Repair checks every byte of the game files against the release and downloads only what
    // differs ("Verifying files...", then "Repairing files...", over the download panel).
    Q_PROPERTY(veltra::ui::Command* RepairCommand READ RepairCommand CONSTANT)
    Q_PROPERTY(veltra::ui::RuntimeResourceString* RepairStr READ RepairStr CONSTANT)
    // The bandwidth limit in KiB/s (0: none), changed in the window while a download runs too.
    Q_PROPERTY(
        int DownloadLimit READ DownloadLimit WRITE SetDownloadLimit NOTIFY DownloadLimitChanged)
    Q_PROPERTY(veltra::ui::RuntimeResourceString* DownloadLimitStr READ DownloadLimitStr CONSTANT)
public:
    struct Options {
        std::chrono::milliseconds pollInterval{1000};
        // The sound of a finished download; the system's default beep when empty.
        std::function<void()> beep;
        // The game's and the log's folders (default: the launcher's), and the free bytes where the
        // game is (default: asked of the system).
        std::string gameFolder;
        std::string logFolder;
        std::function<std::uint64_t()> freeSpace;
        // The settings file Open settings shows (default: Settings::DefaultFilePath()).
        std::string settingsFile;
        // Opens a file or a folder with the desktop's handler; throws when it cannot (default:
        // platform::OpenUrl).
        std::function<void(const QString&)> openPath;
        // The bandwidth limit in KiB/s for all transfers together; 0: none ("downloadLimit").
        std::uint64_t downloadLimit = 0;
        // The first validation that finds files to fetch starts their download ("autoDownload").
        bool autoDownload = false;
        // The application's handler: each engine registers with it the save of its chunk store
        // for the fatal path, for as long as the page uses it. None: no such save.
        GlobalExceptionHandler* exceptionHandler = nullptr;
    };

    // Without a factory the page has no engine: it stays in its first state (for views only).
    // `session` (shared with the saves page) learns whether the game is complete and starts it.
    HomeViewModel(DiscordRPCManager* discordRPCManager, RuntimeResource* resource,
                  GameSession* session, FilesEngineFactory engineFactory, Options options,
                  QObject* parent = nullptr);
    // StopWork.
    ~HomeViewModel() override;

    // The first half of the window's stop (closing it, a stop signal): fires the stop token of
    // the running validation, download or repair, and through it the engine's stop, and ends
    // the start-up read; returns at once.
    void RequestStopWork();
    // RequestStopWork, then returns once the page's worker thread has ended (a download's
    // progress stored). The page starts nothing and shows no result afterwards.
    void StopWork();

    QString DownloadSpeedStr() const { return downloadSpeedStr_; }
    RuntimeResourceString* ValidationStr() const { return validationStr_; }
    RuntimeResourceString* ButtonMainStr() const { return buttonMainStr_; }
    // A short message after a failed start-up read, validation or download; empty otherwise.
    RuntimeResourceString* ErrorStr() const { return errorStr_; }
    QString SizeStr() const { return sizeStr_; }
    QString CurrentFileStr() const { return currentFileStr_; }
    RuntimeResourceString* TimeLeftStr() const { return timeLeftStr_; }
    Command* ButtonMainCommand() const { return buttonMainCommand_; }
    // Asks the window for the log page (LogRequested).
    Command* OpenLogCommand() const { return openLogCommand_; }
    RuntimeResourceString* OpenLogStr() const { return openLogStr_; }
    Command* OpenSettingsCommand() const { return openSettingsCommand_; }
    RuntimeResourceString* OpenSettingsStr() const { return openSettingsStr_; }
    double Progress() const noexcept { return progress_; }
    bool IsDownloading() const noexcept { return isDownloading_; }
    RuntimeResourceString* DownloadInfoStr() const { return downloadInfoStr_; }
    QString ReleaseTitle() const { return releaseTitle_; }
    QString ReleaseDate() const { return releaseDate_; }
    QString ReleaseNotes() const { return releaseNotes_; }
    Command* OpenGameFolderCommand() const { return openGameFolder_; }
    Command* OpenLogFolderCommand() const { return openLogFolder_; }
    RuntimeResourceString* OpenGameFolderStr() const { return openGameFolderStr_; }
    RuntimeResourceString* OpenLogFolderStr() const { return openLogFolderStr_; }
    RuntimeResourceString* ReleaseNotesStr() const { return releaseNotesStr_; }
    bool IsPaused() const noexcept { return isPaused_; }
    Command* PauseCommand() const { return pauseCommand_; }
    Command* CancelCommand() const { return cancelCommand_; }
    RuntimeResourceString* PauseStr() const { return pauseStr_; }
    RuntimeResourceString* CancelStr() const { return cancelStr_; }
    Command* RepairCommand() const { return repairCommand_; }
    RuntimeResourceString* RepairStr() const { return repairStr_; }
    int DownloadLimit() const noexcept { return static_cast<int>(options_.downloadLimit); }
    void SetDownloadLimit(int kibPerSecond);
    RuntimeResourceString* DownloadLimitStr() const { return downloadLimitStr_; }
    // Stops a running download in order; `pause` keeps the page ready to resume it.
    void StopDownload(bool pause);

    // The installed game is complete: the main button starts it.
    bool IsGameReady() const noexcept { return session_->IsGameReady(); }

    // Starts the validation pass (after the start-up read) and returns at once.
    void ValidateFiles();
    // Starts a download of the invalid files and returns at once.
    void StartDownload();
    // Starts a repair (every byte checked, what differs downloaded) and returns at once.
    void Repair();
    // Starts the poller for the run of the current engine.
    void UpdateProgressBar();
    // Shows one snapshot of the running download's or repair's progress.
    void ShowProgress(const download::ProgressSnapshot& snapshot);
    // Starts the engine and closes the main window; a start that fails is shown on the page.
    void StartGame();
    // Play, download, or (after a failed start-up read or validation) read and validate again.
    void ButtonMain();

    // The poller of the latest download (null before the first).
    ProgressPoller* Poller() const { return poller_; }
    FilesEngine* Engine() const { return engine_.get(); }
    // True while validation or a download runs in the background.
    bool IsBusy() const noexcept { return validating_ || isDownloading_; }

    // The percentage shown for `sum` of `total` bytes: whole numbers, 100 only when every byte
    // has arrived (and for an empty total).
    static double Percentage(std::uint64_t sum, std::uint64_t total);

signals:
    void DownloadSpeedStrChanged();
    void SizeStrChanged();
    void CurrentFileStrChanged();
    void ProgressChanged();
    void IsDownloadingChanged();
    void LogRequested();
    void ReleaseChanged();
    void IsPausedChanged();
    void DownloadLimitChanged();

private:
    friend class ProgressPoller;
    void SetDownloadSpeedStr(const QString& value);
    void SetSizeStr(const QString& value);
    void SetCurrentFileStr(const QString& value);
    void SetProgress(double value);
    void SetIsDownloading(bool value);
    void SetIsPaused(bool value);
    void UpdatePresenceState(const std::string& state);
    void ShowRelease(const ReleaseSummary& release);
    void OpenFolder(const std::string& folder);
    void OpenSettings();
    // A download, or a repair: a full check first, then the download of what differs.
    void Run(bool repair);
    // A new engine (a new start-up read) with the page's download limit.
    void NewEngine();

    DiscordRPCManager* discord_ = nullptr;
    RuntimeResource* resource_;
    GameSession* session_;
    FilesEngineFactory engineFactory_;
    Options options_;
    std::shared_ptr<FilesEngine> engine_;
    // The fatal path's save of engine_'s chunk store.
    GlobalExceptionHandler::SaveHook engineSaveHook_;
    // One validation, download or repair at a time: the engine bounds its own threads.
    BackgroundWork work_{this, 1};

    QString downloadSpeedStr_;
    RuntimeResourceString* validationStr_;
    RuntimeResourceString* buttonMainStr_;
    RuntimeResourceString* errorStr_;
    QString sizeStr_;
    QString currentFileStr_;
    RuntimeResourceString* timeLeftStr_;
    Command* buttonMainCommand_;
    Command* openLogCommand_;
    RuntimeResourceString* openLogStr_;
    Command* openSettingsCommand_;
    RuntimeResourceString* openSettingsStr_;
    RuntimeResourceString* downloadInfoStr_;
    QString releaseTitle_;
    QString releaseDate_;
    QString releaseNotes_;
    Command* openGameFolder_;
    Command* openLogFolder_;
    RuntimeResourceString* openGameFolderStr_;
    RuntimeResourceString* openLogFolderStr_;
    RuntimeResourceString* releaseNotesStr_;
    Command* pauseCommand_;
    Command* cancelCommand_;
    Command* repairCommand_;
    RuntimeResourceString* repairStr_;
    RuntimeResourceString* pauseStr_;
    RuntimeResourceString* cancelStr_;
    RuntimeResourceString* downloadLimitStr_;
    bool isPaused_ = false;
    // The running download is a repair; the paused one was.
    bool repairing_ = false;
    bool resumeRepair_ = false;
    // What the running download's end means: 0 none asked, 1 paused, 2 cancelled.
    int stopAsked_ = 0;
    // Validation after a resume goes straight on downloading.
    bool resumeAfterValidation_ = false;
    double progress_ = 0;
    bool isDownloading_ = false;
    bool validating_ = false;
    // The last start-up read or validation failed: the main button reads and validates again.
    bool validationFailed_ = false;
    ProgressPoller* poller_ = nullptr;
};

}  // namespace veltra::ui
