// Placeholder main job until the command-line launcher exists: shows the settings in effect and
// the folder layout, and writes a log file.
#include <iostream>

#include "app/global_exception_handler.h"
#include "app/logger.h"
#include "app/settings.h"
#include "app/static_globals.h"
#include "localization/string_table.h"

int main(int argc, char** argv) {
    using namespace veltra;
    // The terminate handler is installed first so that it covers everything that follows.
    GlobalExceptionHandler::InstallTerminateHandler();
    // The arguments exclude the program name at `argv[0]`.
    std::vector<std::string> args(argv + 1, argv + argc);
    Settings settings;
    try {
        settings = Settings::Load(TakeConfigOption(args));
    } catch (const SettingsError& e) {
        // A settings failure prints only its message and exits with code 1, before any log file
        // has been chosen.
        std::cerr << e.what() << "\n";
        return 1;
    }
    // The log file is set before the first `Info` call, so "Start..." is written to it.
    Logger::SetOutputFile(StaticGlobals::Locations::LogsDir() + "/" + Logger::LogFileName());
    Logger::Info("Start...");
    std::cout << "root:        " << StaticGlobals::Locations::RootDir() << "\n"
              << "log:         " << Logger::OutputFile() << "\n"
              << "repository:  " << (settings.repository.empty() ? "(none)" : settings.repository) << "\n"
              << "api:         " << settings.apiBaseUrl << "\n"
              << "token:       " << (settings.accessToken.empty() ? "(none)" : settings.MaskedAccessToken()) << "\n"
              << "language:    " << Resources::GetString("ButtonHome") << "\n";
    return 0;
}
