#pragma once
// The launcher's folders and file names, computed once on first use and read-only afterwards.

#include <string>

namespace veltra {

struct LocationSet {
    std::string RootDir;
    std::string BinDir;
    std::string AppDataDir;
    std::string SavedGamesDir;
    std::string LauncherDir;
    std::string LogsDir;
};

struct StaticGlobals {
    // The layout under a given game root, by plain concatenation (no normalisation).
    static LocationSet LocationsFor(const std::string& rootDir);
    // The lower-cased process name with ".exe" appended when it has no extension of its own.
    static std::string ProcessNameFor(const std::string& executableFileName);

    struct Locations {
        // The process's current directory at the first read of any member.
        static const std::string& RootDir();
        static const std::string& BinDir();
        static const std::string& AppDataDir();
        static const std::string& SavedGamesDir();
        static const std::string& LauncherDir();
        static const std::string& LogsDir();
    };

    struct Names {
        static const std::string& ProcessName();
        static const std::string& EngineExe();
    };
};

}  // namespace veltra
