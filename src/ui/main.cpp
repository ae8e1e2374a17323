// veltra-launcher: the window. Reads no arguments of its own besides "--config FILE".

#include <QtQml/qqmlextensionplugin.h>

#include <exception>
#include <string>
#include <vector>

#include "ViewModels/app.h"
#include "app/global_exception_handler.h"
#include "app/settings.h"
#include "app/static_globals.h"

Q_IMPORT_QML_PLUGIN(Veltra_UiPlugin)

int main(int argc, char** argv) {
    using veltra::GlobalExceptionHandler;
    // Anything uncaught on another thread: logged, the running download's chunk store saved, exit
    // handlers, exit code 1. Declared first: it outlives everything that registers with it.
    GlobalExceptionHandler handler;
    handler.Install();
    // SIGTERM, SIGINT, SIGHUP: taken before the toolkit starts any thread, so none of them ends
    // the process on the spot.
    const auto stops = veltra::ui::StopRequests::Install();
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        const auto configFile = veltra::TakeConfigOption(args);

        veltra::ui::App::ConfigureToolkit();
        veltra::ui::App app(argc, argv);
        app.SetExceptionHandler(&handler);
        app.OnFrameworkInitializationCompleted(veltra::StaticGlobals::Locations::LogsDir(),
                                               configFile);
        app.MainWindow()->show();
        stops->Attach(&app);
        const int code = app.exec();
        // From here the window's work stops in order as the application goes away; another
        // request meanwhile ends the process at once.
        stops->Detach();
        GlobalExceptionHandler::RunExitHandlers();
        return code;
    } catch (...) {
        // A failure during start-up or escaping the message loop.
        GlobalExceptionHandler::HandleFatal(std::current_exception());
    }
}
