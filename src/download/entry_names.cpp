/*
 * Checks index entry names against Windows naming rules, splits folder paths into steps, and
 * recognizes entries that are skipped or that the launcher owns. All comparisons lowercase ASCII
 * only, so results never depend on locale. IsLauncherOwnedPath stops the folder walk after its
 * second step.
 */
#include "download/entry_names.h"

#include <cctype>
#include <string>

namespace veltra::download {

namespace {

char LowerAsciiChar(char c) {
    // Only A to Z change, so bytes of multi-byte UTF-8 names compare exactly.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Every entry's names go through these on each run: no copies, no locale.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAsciiChar(a[i]) != LowerAsciiChar(b[i])) return false;
    return true;
}

}  // namespace

bool IsWindowsSafeName(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return true;
    for (const char c : part) {
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
            return false;
    }
    if (part.back() == '.' || part.back() == ' ') return false;
    // A device name stays one with any extension and with blanks before it.
    std::string_view stem = part.substr(0, part.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    for (const char* device : {"con", "prn", "aux", "nul"})
        if (EqualsIgnoringCase(stem, device)) return false;
    // COM0 to COM9 and LPT0 to LPT9 are refused, and "COM10" passes because the stem must be
    // exactly four characters.
    return !(stem.size() == 4 &&
             (EqualsIgnoringCase(stem.substr(0, 3), "com") ||
              EqualsIgnoringCase(stem.substr(0, 3), "lpt")) &&
             stem[3] >= '0' && stem[3] <= '9');
}

std::vector<std::string_view> FolderSteps(std::string_view directory) {
    std::vector<std::string_view> steps;
    ForEachFolderStep(directory, [&](std::string_view step) {
        steps.push_back(step);
        return true;
    });
    return steps;
}

bool IsSkippedEntryName(std::string_view name) {
    // Five is the length of ".json", so shorter names can never match.
    return name.size() >= 5 && EqualsIgnoringCase(name.substr(name.size() - 5), ".json");
}

bool IsLauncherOwnedPath(std::string_view directory, std::string_view name) {
    // The first two steps are all that matter.
    std::string_view first, second;
    int steps = 0;
    ForEachFolderStep(directory, [&](std::string_view step) {
        (steps == 0 ? first : second) = step;
        return ++steps < 2;
    });
    // Windows ignores trailing dots and blanks; IsWindowsSafeName refuses those separately.
    if (steps > 0) {
        if (!EqualsIgnoringCase(first, "_appdata_")) return false;
        // With one folder step, the name itself must be "launcher", so a file at
        // "_appdata_/launcher" counts as well.
        return EqualsIgnoringCase(steps >= 2 ? second : name, "launcher");
    }
    // Only entries in the game root are compared with these names.
    for (const char* own :
         {"veltra-launcher.json", "veltra-launcher", "veltra-launcher.exe", "veltra", "veltra.exe",
          "veltra-publish", "veltra-publish.exe", "veltra-fetch", "veltra-fetch.exe"}) {
        if (EqualsIgnoringCase(name, own)) return true;
    }
    return false;
}

}  // namespace veltra::download
