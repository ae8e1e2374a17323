#pragma once
// The rules an index entry's names follow. The game runs on Windows and its indexes are published
// there, so names are held to the rules of a Windows file name on every platform: a device name
// ("CON", "nul.txt", "COM1") opens the device instead of a file, Windows drops a trailing dot or
// blank (two entries could name one file), and some characters are not allowed at all.

#include <string>
#include <string_view>
#include <vector>

namespace veltra::download {

// True when `part` (one name or folder, no separators) is a name Windows stores as it is written.
// "." and ".." pass; where they may appear is the caller's rule.
bool IsWindowsSafeName(std::string_view part);

// The steps of an index entry's `directory`: "/" and "\" both separate them (indexes published
// on Windows use "\"); empty and "." steps are left out, ".." is kept for the caller to refuse.
// The steps are views of `directory`.
std::vector<std::string_view> FolderSteps(std::string_view directory);
// The same steps handed to `visit` one by one (no list is made); `visit` returns false to stop
// early, and so does this function then.
template <class Visit>
bool ForEachFolderStep(std::string_view directory, Visit&& visit) {
    std::size_t start = 0;
    while (start <= directory.size()) {
        const auto end = directory.find_first_of("/\\", start);
        const auto step = directory.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!step.empty() && step != "." && !visit(step)) return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

// Entries listed but never validated or downloaded: names ending in ".json" in any letter case
// (a case-insensitive file system holds "X.JSON" and "x.json" as one file).
bool IsSkippedEntryName(std::string_view name);

// True when an entry (its `directory` and `name`) resolves to what the launcher owns and no
// release may replace: its settings file "veltra-launcher.json" or its executables in the game
// root, or anything in its folder "_appdata_/launcher". Compared ignoring letter case.
bool IsLauncherOwnedPath(std::string_view directory, std::string_view name);

}  // namespace veltra::download
