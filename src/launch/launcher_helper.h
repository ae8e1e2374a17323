#pragma once
// Starts the game engine as an independent program. The launcher closes itself right after.

#include <string>
#include <vector>

namespace veltra {

// Where the engine lives and how it is started.
struct LaunchTarget {
    std::string rootDir;  // the game root: the engine's working directory
    std::string binDir;   // the folder holding the engine executable
    // Program (and its leading arguments) that runs the Windows engine, e.g. {"wine"}; empty runs
    // the engine directly.
    std::vector<std::string> runner;

    // The launcher's own folders, started through `runner` (from the settings).
    static LaunchTarget Current(std::vector<std::string> runner = {});
};

class LauncherHelper {
public:
    static constexpr const char* kMissingEngineMessage = "Game executable not found. Something strange.";

    // Starts the engine with the arguments joined into one unquoted parameter text and returns
    // at once. A missing engine is logged as an exception entry and raised; nothing starts.
    static void LaunchGame(const std::vector<std::string>& arguments, const LaunchTarget& target);

    // The arguments joined by single spaces, no quoting ("" for none).
    static std::string ParameterText(const std::vector<std::string>& arguments);
    // The parameter text as separate program arguments, split on blanks (spaces and tabs; runs
    // of blanks count as one), so a Windows runner rebuilds the same unquoted command line.
    static std::vector<std::string> SplitParameterText(const std::string& text);
};

}  // namespace veltra
