#pragma once
// The launcher's string table in three variants (neutral fallback, English, Russian) and the
// lookup every screen, the command-line tool and the presence use.

#include <string>
#include <string_view>
#include <vector>

namespace veltra {

struct StringEntry {
    std::string_view key;
    std::string_view neutral;
    std::string_view english;
    std::string_view russian;
};

// Every entry, in table order.
const std::vector<StringEntry>& StringTable();

class Resources {
public:
    // The entry of `key` for a culture ("en", "ru", ...): the culture's variant, else the
    // neutral one. Empty when the key is missing.
    static std::string Lookup(std::string_view key, std::string_view cultureName);

    // The display culture chosen by SetLanguage ("en" or "ru"); empty until then, when the
    // user's own culture picks the variant.
    static std::string Culture();
    // Sets the display culture from a three-letter code ("eng", "rus"); throws
    // std::invalid_argument for a code that names no culture. Returns the culture's own
    // three-letter code.
    static std::string SetLanguage(std::string_view threeLetterCode);

    // The localized text, or "[" + key + "]" with an error line when the table has none.
    static std::string GetString(std::string_view key);

    // Direct entries for code that needs a plain string.
    static std::string Launcher();
    static std::string StateDownloading();
    static std::string StateIdling();
};

}  // namespace veltra
