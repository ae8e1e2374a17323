#pragma once
// The application object: embedded fonts and icon, the last-resort handling of failures that
// escape an event handler on the UI thread, and the steps once the toolkit is ready.

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ViewModels/service_provider.h"
#include "app/global_exception_handler.h"
#include "platform/platform.h"

namespace veltra::ui {

class App : public QGuiApplication {
    Q_OBJECT
public:
    // Chooses the control style and the embedded resources; call before anything else of Qt.
    static void ConfigureToolkit();

    App(int& argc, char** argv);
    ~App() override;

    // A failure escaping any event handler or queued call on the UI thread is logged and ends
    // the process with exit code 1 after the exit handlers (the chunk store is saved there).
    bool notify(QObject* receiver, QEvent* event) override;

    // Start-up once the toolkit is ready: the log file in `logsDir` (created with its parents),
    // the settings, the view models in their order, then the main window (not shown yet).
    void OnFrameworkInitializationCompleted(const std::string& logsDir,
                                            const std::optional<std::string>& configFile);
    // The handler whose fatal path saves a running download's chunk store; set before
    // OnFrameworkInitializationCompleted.
    void SetExceptionHandler(GlobalExceptionHandler* handler) { exceptionHandler_ = handler; }

    // A stop request of the system (SIGTERM, SIGINT, SIGHUP, WM_ENDSESSION): one log line, then the
    // same stop as closing the window (StopWork, the event loop ends) and exit code 0. On the UI
    // thread.
    void StopInOrder(platform::StopSignal signal);
    // The window's background work stops through its stop tokens: every page's is asked to stop,
    // then joined (a running download ends in order, its chunk store saved). Runs when the event
    // loop is about to end (the window closed, or StopInOrder), before the exit handlers.
    void StopWork();

    ServiceProvider* Services() const { return services_.get(); }
    QQmlEngine& Engine() { return *engine_; }
    QQuickWindow* MainWindow() const { return window_.get(); }

    // The font family every label and button asks for.
    static constexpr const char* kFontFamily = "Bender";

private:
    void LoadFonts();

    GlobalExceptionHandler* exceptionHandler_ = nullptr;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<ServiceProvider> services_;
    std::unique_ptr<QQuickWindow> window_;
};

// The system's stop requests for the window: SIGTERM, SIGINT and SIGHUP (on Windows Ctrl-C, the
// console closing, and log-off or shut-down as WM_ENDSESSION), taken on a thread of the platform
// layer, never inside a signal handler. The first one goes to the UI thread (App::StopInOrder); one
// that comes while the launcher is already stopping ends the process at once: the fatal path's
// save of the chunk store (which waits for no lock and replaces the file whole), then exit code
// 128 + the signal's number (130 for a second Ctrl-C, 129 for WM_ENDSESSION as for SIGHUP), as a
// shell reports a process the signal ended.
class StopRequests {
public:
    // Takes the stop signals from now on. Call before any other thread starts.
    static std::shared_ptr<StopRequests> Install();
    // Requests go to `app` while it runs its event loop (one that came earlier is passed on now);
    // Detach once the loop has ended: the launcher is stopping then.
    void Attach(App* app);
    void Detach();

private:
    void OnRequest(platform::StopSignal signal);
    void Post(platform::StopSignal signal);

    std::mutex mutex_;
    App* app_ = nullptr;
    bool stopping_ = false;
    std::optional<platform::StopSignal> early_;
};

}  // namespace veltra::ui
