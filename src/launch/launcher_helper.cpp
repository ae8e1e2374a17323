/*
 * Starts the game engine as a detached process, but only after checking it against the recorded
 * release digest. LaunchGame first requires the executable under binDir to exist. It then asks
 * EngineRecord::Check for a verdict and refuses a differing engine unless forced. Only then does
 * it pick a runner through ResolveRunner, join and re-split the arguments with ParameterText and
 * SplitParameterText, and hand the program, its arguments and the game root to
 * platform::StartDetached. Every failure along the way leaves as a LaunchError, so once an earlier
 * step throws, nothing is started.
 */
#include "launch/launcher_helper.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "app/logger.h"
#include "app/static_globals.h"
#include "launch/engine_check.h"
#include "platform/platform.h"

namespace veltra {
namespace {

// Joins without doubling a separator. A folder ending in the platform separator or '/' gets the
// name appended directly, so "bin/" plus "x" gives "bin/x", not "bin//x". An empty folder yields
// the bare name.
std::string JoinPath(const std::string& folder, const std::string& name) {
    const char sep = platform::PathSeparator();
    if (folder.empty()) return name;
    if (folder.back() == sep || folder.back() == '/') return folder + name;
    return folder + sep + name;
}

}  // namespace

// The three folders are read from StaticGlobals::Locations on each call, and the runner argument
// is moved into the target.
LaunchTarget LaunchTarget::Current(std::vector<std::string> runner) {
    LaunchTarget target;
    target.rootDir = StaticGlobals::Locations::RootDir();
    target.binDir = StaticGlobals::Locations::BinDir();
    target.runner = std::move(runner);
    target.launcherDir = StaticGlobals::Locations::LauncherDir();
    return target;
}

// Joins with one space and no quoting: {"-load", "my save"} becomes "-load my save", after which
// an argument holding a blank can no longer be told apart from two arguments. An empty vector
// gives an empty string.
std::string LauncherHelper::ParameterText(const std::vector<std::string>& arguments) {
    std::string text;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) text += ' ';
        text += arguments[i];
    }
    return text;
}

// Splits on spaces and tabs only and drops empty pieces, so "a  b\t" gives {"a", "b"} and a text
// of blanks alone gives an empty vector. Quotes get no special treatment: a quoted "x y" splits
// into two pieces, each keeping its quote mark.
std::vector<std::string> LauncherHelper::SplitParameterText(const std::string& text) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!current.empty()) parts.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

// Only the first two bytes are read. A missing file, an unreadable file or one shorter than two
// bytes fails the read and counts as not a Windows program, so ResolveRunner then returns no
// runner instead of throwing.
bool LauncherHelper::IsWindowsProgram(const std::string& path) {
    std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
    char magic[2] = {};
    return in.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

std::vector<std::string> LauncherHelper::ResolveRunner(const std::vector<std::string>& configured,
                                                       const std::string& enginePath,
                                                       const std::string& path) {
    // A configured runner is returned as it stands, even on Windows and even for an engine that is
    // not a Windows program.
    if (!configured.empty()) return configured;
    // On Windows the engine runs as itself.
    if (platform::PathSeparator() == '\\' || !IsWindowsProgram(enginePath)) return {};
    // Walks the colon-separated PATH value. The bound is <= so that the piece after the last colon
    // is visited too: for "/usr/bin:/bin" the pieces are "/usr/bin" and then "/bin", after which
    // start becomes size + 1 and the loop ends. An empty PATH is visited once as a single empty
    // piece.
    std::size_t start = 0;
    while (start <= path.size()) {
        // find gives npos when no colon follows, and min turns that into path.size(), so the last
        // piece runs to the end of the string.
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string folder = path.substr(start, end - start);
        // Empty pieces, from "::" or from a leading or trailing colon, are skipped instead of
        // being read as a folder.
        if (!folder.empty()) {
            const std::string candidate = JoinPath(folder, "wine");
            const auto info = platform::Stat(candidate);
            // The first existing entry named wine that is not a directory is taken, and the search
            // stops there; a directory of that name is passed over.
            if (info.exists && !info.isDirectory) return {candidate};
        }
        start = end + 1;
    }
    // Reached only when no PATH piece held a usable wine entry, including when PATH is empty or
    // unset, since GetEnv's absence becomes "".
    throw LaunchError(
        LaunchFailure::NoRunner, enginePath,
        "The game is a Windows program and wine was not found on PATH: install wine or set "
        "\"engineRunner\" in veltra-launcher.json (" +
            enginePath + ").");
}

void LauncherHelper::LaunchGame(const std::vector<std::string>& arguments,
                                const LaunchTarget& target, LaunchOptions options) {
    // The engine's file name comes from StaticGlobals and not from the target, so only its folder
    // varies per target.
    const std::string path = JoinPath(target.binDir, StaticGlobals::Names::EngineExe());
    const auto info = platform::Stat(path);
    // A directory at the engine's path counts as missing, the same as no entry at all.
    if (!info.exists || info.isDirectory)
        throw LaunchError(LaunchFailure::EngineMissing, path, "Game executable not found: " + path);

    // A damaged or replaced engine is never started unnoticed: a download verified it, but the
    // disk or another program may have changed it since.
    EngineCheck check;
    // Any failure of the check, such as an engine that cannot be read, is rethrown as CannotStart
    // carrying the underlying message, so callers only ever see LaunchError from this method.
    try {
        check = EngineRecord(target.launcherDir).Check(path);
    } catch (const std::exception& e) {
        throw LaunchError(LaunchFailure::CannotStart, path, e.what());
    }
    // Only Differs can stop the start. Both kinds of match pass silently, and Unknown only logs a
    // warning before going on.
    switch (check.verdict) {
        case EngineVerdict::Matches:
        case EngineVerdict::MatchesUnchanged:
            break;
        case EngineVerdict::Unknown:
            Logger::Warn(
                "No SHA-256 of the game's engine is known (the release gives none, or the launcher "
                "has not installed this game): {0} starts unverified.",
                path);
            break;
        case EngineVerdict::Differs:
            // With force set, the same facts go to the log as a warning and the launch continues.
            // check.actual and check.expected carry the check's readable SHA-256 or "N bytes"
            // text.
            if (!options.force)
                throw LaunchError(LaunchFailure::EngineDiffers, path,
                                  "The game's engine " + path +
                                      " differs from the installed release (found " + check.actual +
                                      ", the release says " + check.expected +
                                      "): run Repair, or start it anyway with --force.");
            Logger::Warn(
                "The game's engine {0} differs from the installed release (found {1}, the release "
                "says {2}): started anyway, as asked.",
                path, check.actual, check.expected);
            break;
    }

    // No shell anywhere: the save name inside the parameter text is data, never a command. The
    // engine reads its parameters as one command line, which a Windows runner rebuilds from the
    // separate arguments by joining them with single spaces.
    const std::vector<std::string> runner =
        ResolveRunner(target.runner, path, platform::GetEnv("PATH").value_or(""));
    // Without a runner, the engine itself is the program and receives only the split parameters.
    // With a runner such as {"wine"}, the program becomes wine and its arguments are the runner's
    // remaining items, then the engine path, then the parameters: for example {path, "-load",
    // "x"}.
    std::vector<std::string> programArgs;
    std::string program = path;
    if (!runner.empty()) {
        program = runner.front();
        programArgs.assign(runner.begin() + 1, runner.end());
        // The engine path goes after the runner's own leading arguments, so the runner receives it
        // as the program to run.
        programArgs.push_back(path);
    }
    // The join-then-split round trip turns each blank inside an argument into an argument
    // boundary, matching the single unquoted command line the engine reads.
    for (auto& part : SplitParameterText(ParameterText(arguments)))
        programArgs.push_back(std::move(part));
    try {
        // The engine starts in the game root, not in binDir. A refusal from the system is rethrown
        // as CannotStart naming the program actually started, which is the runner when one is
        // used.
        platform::StartDetached(program, programArgs, target.rootDir);
    } catch (const std::exception& e) {
        throw LaunchError(LaunchFailure::CannotStart, program, e.what());
    }
}

}  // namespace veltra
