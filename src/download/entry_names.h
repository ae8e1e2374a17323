#pragma once
// The rules an index entry's names follow. The game runs on Windows and its indexes are published
// there, so names are held to the rules of a Windows file name on every platform: a device name
// ("CON", "nul.txt", "COM1") opens the device instead of a file, Windows drops a trailing dot or
// blank (two entries could name one file), and some characters are not allowed at all.

#include <string_view>

namespace veltra::download {

// True when `part` (one name or folder, no separators) is a name Windows stores as it is written.
// "." and ".." pass; where they may appear is the caller's rule.
bool IsWindowsSafeName(std::string_view part);

}  // namespace veltra::download
