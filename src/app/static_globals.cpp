/*
 * Derives the launcher's folder layout and process name and caches them in function-local statics,
 * handing out references that stay valid for the whole run. LocationsFor and ProcessNameFor are
 * plain functions of their input. The Locations accessors all read one LocationSet, built from the
 * current directory at the first call to any of them, so a later change of directory does not move
 * them.
 */
#include "app/static_globals.h"

#include "platform/platform.h"

namespace veltra {
namespace {

const LocationSet& CurrentLocations() {
    // Magic statics: initialised once even when two threads read at the same time.
    static const LocationSet set = StaticGlobals::LocationsFor(platform::CurrentDirectory());
    return set;
}

std::string AsciiLower(std::string s) {
    // Changes only ASCII A to Z; other bytes, including those of UTF-8 names, pass through
    // unchanged.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

LocationSet StaticGlobals::LocationsFor(const std::string& rootDir) {
    // With root "C:\G" and '\\' as separator, LogsDir becomes "C:\G\_appdata_\launcher\logs".
    const std::string sep(1, platform::PathSeparator());
    LocationSet s;
    s.RootDir = rootDir;
    s.BinDir = s.RootDir + sep + "bin_x64";
    s.AppDataDir = s.RootDir + sep + "_appdata_";
    s.SavedGamesDir = s.AppDataDir + sep + "savedgames";
    s.LauncherDir = s.AppDataDir + sep + "launcher";
    s.LogsDir = s.LauncherDir + sep + "logs";
    return s;
}

std::string StaticGlobals::ProcessNameFor(const std::string& executableFileName) {
    // The process name is the executable's file name without its extension.
    std::string name = executableFileName;
    // Both separators are cut, so a path in either style gives just the file name.
    if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos)
        name.erase(0, slash + 1);
    // The size > 4 test keeps a name that is exactly ".exe". For example, "C:\G\Launcher.EXE"
    // becomes "launcher", which then returns as "launcher.exe".
    if (name.size() > 4 && AsciiLower(name.substr(name.size() - 4)) == ".exe")
        name.resize(name.size() - 4);
    name = AsciiLower(name);
    const auto dot = name.rfind('.');
    // "tool.v2" counts as having an extension and is returned as it is; "veltra" has none and gets
    // ".exe".
    const bool hasExtension = dot != std::string::npos && dot + 1 < name.size();
    return hasExtension ? name : name + ".exe";
}

const std::string& StaticGlobals::Locations::RootDir() {
    return CurrentLocations().RootDir;
}
const std::string& StaticGlobals::Locations::BinDir() {
    return CurrentLocations().BinDir;
}
const std::string& StaticGlobals::Locations::AppDataDir() {
    return CurrentLocations().AppDataDir;
}
const std::string& StaticGlobals::Locations::SavedGamesDir() {
    return CurrentLocations().SavedGamesDir;
}
const std::string& StaticGlobals::Locations::LauncherDir() {
    return CurrentLocations().LauncherDir;
}
const std::string& StaticGlobals::Locations::LogsDir() {
    return CurrentLocations().LogsDir;
}

const std::string& StaticGlobals::Names::ProcessName() {
    // Built from the executable path at the first call only.
    static const std::string name = ProcessNameFor(platform::ExecutablePath());
    return name;
}

const std::string& StaticGlobals::Names::EngineExe() {
    static const std::string name = "gamehost.exe";
    return name;
}

}  // namespace veltra
