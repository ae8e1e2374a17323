#pragma once
// The player's saved games: the list the saves page shows, the screenshot beside each save, and
// the engine command line that starts a save.

#include <string>
#include <vector>

namespace veltra::saves {

// One saved game.
struct SaveFile {
    std::string FileName;   // as stored, with its extension: "mysave.sav"
    std::string Text;       // display name
    std::string WriteTime;  // last write time, local, in the user's date-time format
    bool Startable = true;  // CanStartSave(FileName)
};

// The file name less its final ".sav" in any letter case ("my.save.SAV" -> "my.save"); other
// names are returned unchanged.
std::string SaveName(const std::string& fileName);

// True for names the saves page lists: ending in ".sav" in any letter case.
bool IsSaveFileName(const std::string& fileName);

// The display text of a save: its name with the characters turned back into windows-1251 bytes
// and those bytes read as UTF-8. The game stores UTF-8 names through the 1251 code page; this
// restores them. ASCII names stay as they are; invalid sequences show as U+FFFD.
std::string DisplayName(const std::string& fileName);

// The screenshot stored beside a save: "<folder>/<save name>.dds".
std::string ScreenshotPath(const std::string& savedGamesDir, const std::string& fileName);

// True when the engine can be started into the save. The engine receives the save's name inside
// one unquoted parameter text and splits that text on blanks: a name with white space (or a
// double quote, which changes how Windows splits a command line) would become extra engine
// arguments ("x -someopt ..\\..\\evil.sav"), so such a save is listed but not started.
bool CanStartSave(const std::string& fileName);

// The one engine argument that starts the save. Throws LaunchError(SaveNameSplits) for a save
// CanStartSave refuses.
std::vector<std::string> LaunchArguments(const std::string& fileName);

// The saves directly in `savedGamesDir` (regular files, hidden ones too), newest first; equal
// times keep the folder listing's order. A missing folder gives an empty list.
std::vector<SaveFile> ListSaves(const std::string& savedGamesDir);

}  // namespace veltra::saves
