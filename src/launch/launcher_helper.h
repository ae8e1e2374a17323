#pragma once
// Starts the game engine as an independent program. The launcher closes itself right after.

#include <stdexcept>
#include <string>
#include <vector>

namespace veltra {

// Why the engine did not start, for the player.
enum class LaunchFailure {
    EngineMissing,  // no engine at `Path`: the launcher is not in the game's folder
    NoRunner,       // the engine is a Windows program, no runner is set and wine is not on PATH
    CannotStart,    // the system refused to start `Path` (or its runner)
    // The save `Path` has a name the engine would read as more than one argument (blanks,
    // quotes): it is listed, never started.
    SaveNameSplits,
    // The engine at `Path` is not the installed release's (its SHA-256 differs): damaged or
    // replaced. Repair fetches it again; a forced start runs it anyway.
    EngineDiffers,
};

class LaunchError : public std::runtime_error {
public:
    LaunchError(LaunchFailure reason, std::string path, const std::string& what)
        : std::runtime_error(what), reason_(reason), path_(std::move(path)) {}
    LaunchFailure Reason() const noexcept { return reason_; }
    // The engine's expected path (EngineMissing, NoRunner) or the program that did not start.
    const std::string& Path() const noexcept { return path_; }

private:
    LaunchFailure reason_;
    std::string path_;
};

// Where the engine lives and how it is started.
struct LaunchTarget {
    std::string rootDir;  // the game root: the engine's working directory
    std::string binDir;   // the folder holding the engine executable
    // Program (and its leading arguments) that runs the Windows engine, e.g. {"wine"}; empty runs
    // the engine directly.
    std::vector<std::string> runner;
    // Where the installed release's record of the engine's digest is kept (the launcher's
    // folder); empty: none is known and the engine starts unverified.
    std::string launcherDir;

    // The launcher's own folders, started through `runner` (from the settings).
    static LaunchTarget Current(std::vector<std::string> runner = {});
};

struct LaunchOptions {
    // Start even when the engine's bytes are not the installed release's (the player insists).
    bool force = false;
};

class LauncherHelper {
public:
    // Starts the engine with the arguments joined into one unquoted parameter text and returns
    // at once. Without a runner, a Windows engine on another system is started with "wine" when
    // it is on PATH. First the engine's SHA-256 is compared with the installed release's (see
    // engine_check.h): a difference raises EngineDiffers unless `options.force`; when no digest
    // is known it starts and says once in the log that it is unverified. Raises LaunchError
    // (missing engine, engine differs, no runner, refused start); nothing starts then. The
    // caller logs it.
    static void LaunchGame(const std::vector<std::string>& arguments, const LaunchTarget& target,
                           LaunchOptions options = {});

    // The runner for `enginePath`: `configured` when set; else {"wine"} (as found on `path`, the
    // PATH value) when the engine is a Windows program and this system is not Windows; else
    // none. Raises LaunchError NoRunner when wine is needed and not found.
    static std::vector<std::string> ResolveRunner(const std::vector<std::string>& configured,
                                                  const std::string& enginePath,
                                                  const std::string& path);
    // The file starts like a Windows program ("MZ").
    static bool IsWindowsProgram(const std::string& path);

    // The arguments joined by single spaces, no quoting ("" for none).
    static std::string ParameterText(const std::vector<std::string>& arguments);
    // The parameter text as separate program arguments, split on blanks (spaces and tabs; runs
    // of blanks count as one), so a Windows runner rebuilds the same unquoted command line.
    static std::vector<std::string> SplitParameterText(const std::string& text);
};

}  // namespace veltra
