// windows-1251 to UTF-8, with our own table so no code-page support is needed from the OS.
#include <array>
#include <cstdint>

#include "platform/platform.h"

namespace veltra::platform {
namespace {

// Code points of bytes 0x80..0xBF; 0xC0..0xFF map to U+0410..U+044F.
constexpr std::array<char16_t, 64> kHigh = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

}  // namespace

// Picks the length from the code point's range: one byte below 0x80, two below 0x800, three below
// 0x10000, else four. The lead byte holds the top bits and each following byte holds 6 bits behind
// 0x80. For example, U+0410 gives 0xC0|0x10 = 0xD0, then 0x80|0x10 = 0x90.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string DecodeWindows1251(std::string_view bytes) {
    std::string out;
    // Cyrillic letters take two bytes each, but table entries at or above U+0800 take three, so
    // the string may grow past this reservation.
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Without the unsigned cast, bytes above 0x7F would compare as negative where char is
        // signed.
        const auto b = static_cast<std::uint8_t>(c);
        if (b < 0x80) {
            // ASCII bytes are the same in UTF-8 and are copied as they are.
            out.push_back(c);
        } else if (b < 0xC0) {
            // The table is indexed from 0x80, so byte 0x98 reads index 0x18.
            AppendUtf8(out, kHigh[b - 0x80]);
        } else {
            // 0xC0..0xFF map in order, so 0xC0 gives U+0410 and 0xFF gives U+044F.
            AppendUtf8(out, static_cast<char32_t>(0x0410 + (b - 0xC0)));
        }
    }
    return out;
}

}  // namespace veltra::platform
