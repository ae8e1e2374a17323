#include "launch/launcher_helper.h"

#include <stdexcept>

#include "app/logger.h"
#include "app/static_globals.h"
#include "platform/platform.h"

namespace veltra {
namespace {

std::string JoinPath(const std::string& folder, const std::string& name) {
    const char sep = platform::PathSeparator();
    if (folder.empty()) return name;
    if (folder.back() == sep || folder.back() == '/') return folder + name;
    return folder + sep + name;
}

}  // namespace

LaunchTarget LaunchTarget::Current(std::vector<std::string> runner) {
    LaunchTarget target;
    target.rootDir = StaticGlobals::Locations::RootDir();
    target.binDir = StaticGlobals::Locations::BinDir();
    target.runner = std::move(runner);
    return target;
}

std::string LauncherHelper::ParameterText(const std::vector<std::string>& arguments) {
    std::string text;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) text += ' ';
        text += arguments[i];
    }
    return text;
}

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

void LauncherHelper::LaunchGame(const std::vector<std::string>& arguments, const LaunchTarget& target) {
    const std::string path = JoinPath(target.binDir, StaticGlobals::Names::EngineExe());
    const auto info = platform::Stat(path);
    if (!info.exists || info.isDirectory) Logger::Exception(std::runtime_error(kMissingEngineMessage));

    // No shell anywhere: the save name inside the parameter text is data, never a command. The
    // engine reads its parameters as one command line, which a Windows runner rebuilds from the
    // separate arguments by joining them with single spaces.
    std::vector<std::string> programArgs;
    std::string program = path;
    if (!target.runner.empty()) {
        program = target.runner.front();
        programArgs.assign(target.runner.begin() + 1, target.runner.end());
        programArgs.push_back(path);
    }
    for (auto& part : SplitParameterText(ParameterText(arguments))) programArgs.push_back(std::move(part));
    platform::StartDetached(program, programArgs, target.rootDir);
}

}  // namespace veltra
