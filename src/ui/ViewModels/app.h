#pragma once
// The application object: embedded fonts and icon, the last-resort handling of failures that
// escape an event handler on the UI thread, and the steps once the toolkit is ready.

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ViewModels/service_provider.h"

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

    ServiceProvider* Services() const { return services_.get(); }
    QQmlEngine& Engine() { return *engine_; }
    QQuickWindow* MainWindow() const { return window_.get(); }

    // The font family every label and button asks for.
    static constexpr const char* kFontFamily = "Bender";

private:
    void LoadFonts();

    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<ServiceProvider> services_;
    std::unique_ptr<QQuickWindow> window_;
};

// Runs `work` on the shared worker pool without anyone waiting for it: a failure is logged with
// the error block and the launcher goes on.
void RunInBackground(std::function<void()> work);

}  // namespace veltra::ui
