/*
 * Turns the files of the saved-games folder into the entries the saves page shows and the engine
 * argument that starts one. ListSaves keeps the regular files ending in .sav and orders them
 * newest first. For each it records the display name, local write time and whether CanStartSave
 * allows it. DisplayName maps each code point of the name back to its windows-1251 byte through a
 * table built once from the platform's decoder, then reads those bytes as UTF-8, with
 * NextCodePoint serving both passes.
 */
#include "saves/saves.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>

#include "launch/launcher_helper.h"
#include "platform/platform.h"

namespace veltra::saves {
namespace {

constexpr std::string_view kExtension = ".sav";

// Only ASCII letters are folded (adding 32 turns 'A' into 'a'); other bytes must match exactly, so
// UTF-8 names compare byte by byte.
bool EndsWithNoCase(const std::string& s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(),
                      s.end() - static_cast<std::ptrdiff_t>(suffix.size()), [](char a, char b) {
                          auto lower = [](char c) {
                              return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
                          };
                          return lower(a) == lower(b);
                      });
}

// Reads one code point from UTF-8 at `i`; a malformed sequence yields U+FFFD for its maximal
// invalid prefix (at least one byte), as decoders that follow the Unicode recommendation do.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
    // Requires i < s.size(); each call advances i by at least one byte, so loops over a string
    // always end.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // The lead-byte ranges and narrowed first-continuation ranges shut out overlong forms,
    // surrogates and values above U+10FFFF: C0, C1 and F5 upward are refused at once, E0 needs A0
    // or more next, ED at most 9F, F0 at least 90 and F4 at most 8F.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return 0xFFFD;
    }
    ++i;
    for (int k = 0; k < need; ++k) {
        // On a missing or bad continuation byte, i stays on that byte, so only the invalid prefix
        // becomes U+FFFD. Example: E0 80 yields U+FFFD for E0, then another for 80, since E0 needs
        // A0 or more.
        if (i >= s.size()) return 0xFFFD;
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < lo || b > hi) return 0xFFFD;
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    return cp;
}

// Code point -> windows-1251 byte, built from the platform's decoder so both directions share
// one table.
const std::map<char32_t, unsigned char>& Windows1251Encoder() {
    // Built once on first use. Bytes the decoder turns into U+FFFD get no entry, and if two bytes
    // decode to one code point, emplace keeps the lower byte.
    static const std::map<char32_t, unsigned char> table = [] {
        std::map<char32_t, unsigned char> t;
        for (int b = 0; b < 256; ++b) {
            const char byte = static_cast<char>(b);
            const std::string utf8 = platform::DecodeWindows1251(std::string_view(&byte, 1));
            std::size_t i = 0;
            const char32_t cp = NextCodePoint(utf8, i);
            if (cp != 0xFFFD) t.emplace(cp, static_cast<unsigned char>(b));
        }
        return t;
    }();
    return table;
}

}  // namespace

bool IsSaveFileName(const std::string& fileName) {
    return EndsWithNoCase(fileName, kExtension);
}

std::string SaveName(const std::string& fileName) {
    if (!IsSaveFileName(fileName)) return fileName;
    return fileName.substr(0, fileName.size() - kExtension.size());
}

std::string DisplayName(const std::string& fileName) {
    const std::string name = SaveName(fileName);
    const auto& encoder = Windows1251Encoder();
    std::string bytes;
    // First pass: each code point becomes its windows-1251 byte, or '?' where it has none. The
    // second pass reads the bytes as UTF-8, so an ASCII name comes back unchanged and a byte that
    // starts no valid sequence shows as U+FFFD.
    for (std::size_t i = 0; i < name.size();) {
        const char32_t cp = NextCodePoint(name, i);
        const auto it = encoder.find(cp);
        bytes.push_back(it != encoder.end() ? static_cast<char>(it->second) : '?');  // no 1251 code
    }
    std::string text;
    for (std::size_t i = 0; i < bytes.size();) platform::AppendUtf8(text, NextCodePoint(bytes, i));
    return text;
}

std::string ScreenshotPath(const std::string& savedGamesDir, const std::string& fileName) {
    // SaveName strips only a final .sav, so "x.SAV" gives "<dir>/x.dds" while any other name keeps
    // its whole text before ".dds".
    return savedGamesDir + platform::PathSeparator() + SaveName(fileName) + ".dds";
}

bool CanStartSave(const std::string& fileName) {
    // Only ASCII white space and the double quote are refused; every other byte, non-ASCII ones
    // included, passes.
    return std::none_of(fileName.begin(), fileName.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
               c == '"';
    });
}

std::vector<std::string> LaunchArguments(const std::string& fileName) {
    if (!CanStartSave(fileName))
        throw LaunchError(LaunchFailure::SaveNameSplits, fileName,
                          "The save '" + fileName +
                              "' has blanks or quotes in its name, which the engine would read as "
                              "more than one argument.");
    // The name goes in unquoted and without its .sav, which is why CanStartSave is checked first.
    return {"-start server(" + SaveName(fileName) + "/single/alife/load) client(localhost)"};
}

std::vector<SaveFile> ListSaves(const std::string& savedGamesDir) {
    const auto info = platform::Stat(savedGamesDir);
    // A missing path, or a file where the folder should be, gives an empty list rather than an
    // error.
    if (!info.exists || !info.isDirectory) return {};
    auto entries = platform::ListDirectory(savedGamesDir);
    std::erase_if(entries, [](const platform::DirectoryEntry& e) {
        return !e.isRegularFile || !IsSaveFileName(e.name);
    });
    // Sorted newest first by last write time; stable_sort keeps the listing's order for equal
    // times.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.times.lastWrite > b.times.lastWrite;
    });
    std::vector<SaveFile> saves;
    saves.reserve(entries.size());
    for (const auto& e : entries)
        saves.push_back(SaveFile{e.name, DisplayName(e.name),
                                 platform::FormatUserDateTime(e.times.lastWrite),
                                 CanStartSave(e.name)});
    return saves;
}

}  // namespace veltra::saves
