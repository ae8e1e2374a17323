#include "download/entry_names.h"

#include <cctype>
#include <string>

namespace veltra::download {

bool IsWindowsSafeName(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return true;
    for (const char c : part) {
        if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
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

}  // namespace veltra::download
