#include "download/entry_names.h"

#include <cctype>
#include <string>

namespace veltra::download {

bool IsWindowsSafeName(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return true;
    for (const char c : part) {
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
            return false;
    }
    if (part.back() == '.' || part.back() == ' ') return false;
    // A device name stays one with any extension and with blanks before it.
    std::string stem(part.substr(0, part.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
    return !(stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
             std::isdigit(static_cast<unsigned char>(stem[3])));
}

std::vector<std::string> FolderSteps(std::string_view directory) {
    std::vector<std::string> steps;
    std::size_t start = 0;
    while (start <= directory.size()) {
        const auto end = directory.find_first_of("/\\", start);
        const auto step = directory.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!step.empty() && step != ".") steps.emplace_back(step);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return steps;
}

namespace {

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

bool IsSkippedEntryName(std::string_view name) {
    return name.size() >= 5 && LowerAscii(name.substr(name.size() - 5)) == ".json";
}

bool IsLauncherOwnedPath(std::string_view directory, std::string_view name) {
    std::vector<std::string> steps;
    for (const auto& step : FolderSteps(directory)) steps.push_back(LowerAscii(step));
    // Windows ignores trailing dots and blanks; IsWindowsSafeName refuses those separately.
    steps.push_back(LowerAscii(name));
    if (steps.size() >= 2 && steps[0] == "_appdata_" && steps[1] == "launcher") return true;
    if (steps.size() != 1) return false;
    for (const char* own :
         {"veltra-launcher.json", "veltra-launcher", "veltra-launcher.exe", "veltra", "veltra.exe",
          "veltra-publish", "veltra-publish.exe", "veltra-fetch", "veltra-fetch.exe"}) {
        if (steps[0] == own) return true;
    }
    return false;
}

}  // namespace veltra::download
