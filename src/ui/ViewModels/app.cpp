#include "ViewModels/app.h"

#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QLoggingCategory>
#include <QQuickStyle>
#include <exception>
#include <utility>

#include "ViewModels/application_helper.h"
#include "app/global_exception_handler.h"
#include "app/logger.h"
#include "platform/platform.h"

namespace veltra::ui {

void App::ConfigureToolkit() {
    // The plain control style: the launcher draws every button and box itself.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    // The toolkit's own diagnostics: warnings and worse only.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
}

App::App(int& argc, char** argv) : QGuiApplication(argc, argv) {
    setApplicationName(QStringLiteral("Veltra Launcher"));
    setWindowIcon(QIcon(QStringLiteral(":/Assets/Images/icon.ico")));
    LoadFonts();
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/"));
    // Closing the window ends the loop: the work stops before main() runs the exit handlers.
    connect(this, &QCoreApplication::aboutToQuit, this, &App::StopWork);
}

App::~App() {
    window_.reset();
    services_.reset();
    engine_.reset();
}

void App::LoadFonts() {
    QString family;
    for (const char* face : {"black", "bold", "light", "regular"}) {
        const int id = QFontDatabase::addApplicationFont(
            QStringLiteral(":/Assets/Fonts/bender.%1.otf").arg(face));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty()) family = families.front();
    }
    // The faces carry their own family name; the views know them by one name only.
    if (!family.isEmpty() && family != QLatin1String(kFontFamily))
        QFont::insertSubstitution(QString::fromLatin1(kFontFamily), family);
}

bool App::notify(QObject* receiver, QEvent* event) {
    try {
        return QGuiApplication::notify(receiver, event);
    } catch (...) {
        GlobalExceptionHandler::HandleFatal(std::current_exception());
    }
}

void App::OnFrameworkInitializationCompleted(const std::string& logsDir,
                                             const std::optional<std::string>& configFile) {
    // Windows-1251 names are decoded by the platform layer; no code page needs registering.
    Logger::SetOutputFile(logsDir + platform::PathSeparator() + Logger::LogFileName());
    services_ = std::make_unique<ServiceProvider>(Settings::Load(configFile));
    services_->SetExceptionHandler(exceptionHandler_);
    MainViewModel& main = services_->GetMainViewModel();
    window_ = MainView::Create(*engine_, &main);
}

void App::StopInOrder(platform::StopSignal signal) {
    Logger::Info("Stopping: received {0}.", platform::StopSignalName(signal));
    // What closing the window does, without asking about the running download (quit() would
    // ask): the work stops in order, then the loop ends.
    StopWork();
    exit(0);
}

void App::StopWork() {
    if (services_) services_->StopWork();
}

std::shared_ptr<StopRequests> StopRequests::Install() {
    auto requests = std::make_shared<StopRequests>();
    // The platform layer keeps the handler for the life of the process: shared ownership.
    platform::OnStopRequest(
        [requests](platform::StopSignal signal) { requests->OnRequest(signal); });
    return requests;
}

void StopRequests::OnRequest(platform::StopSignal signal) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            if (app_ == nullptr) {
                early_ = signal;
                return;
            }
            Post(signal);
            return;
        }
    }
    // Asked again while stopping: the player means it.
    Logger::Warn("Stopping at once: received {0} while stopping.",
                 platform::StopSignalName(signal));
    int code = 130;
    if (signal == platform::StopSignal::Terminate) code = 143;
    // The session's end on Windows counts as a hang-up, what a POSIX desktop sends at log-off.
    if (signal == platform::StopSignal::HangUp || signal == platform::StopSignal::SessionEnd)
        code = 129;
    GlobalExceptionHandler::ExitWithFailure(code);
}

void StopRequests::Post(platform::StopSignal signal) {
    App* app = app_;
    QMetaObject::invokeMethod(
        app, [app, signal] { app->StopInOrder(signal); }, Qt::QueuedConnection);
}

void StopRequests::Attach(App* app) {
    std::lock_guard lock(mutex_);
    app_ = app;
    if (early_) Post(*std::exchange(early_, std::nullopt));
}

void StopRequests::Detach() {
    std::lock_guard lock(mutex_);
    app_ = nullptr;
    stopping_ = true;
}

}  // namespace veltra::ui
