/*
 * Implements the launcher's JSON rules over nlohmann::json: strict parsing, integer conversions
 * with one shared type-error message, ISO 8601 date-time reading and writing, and the escaping
 * writer. Date-times pass through a count of days since 1970-01-01 in the proleptic Gregorian
 * calendar, with DaysFromCivil and CivilFromDays as each other's inverse. Texts without a zone are
 * moved from the machine's local time to UTC through platform::ToLocalTime. Content errors surface
 * as JsonError, while ParseIso8601 reports a bad text only by returning false.
 */
#include "release/json_conventions.h"

#include <cstdio>

namespace veltra::json {
namespace {

using Json = nlohmann::json;

[[noreturn]] void TypeError(std::string_view where, std::string_view expected, const Json& got) {
    ThrowTypeError(where, expected, got.type_name());
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so the leap day falls at the end of a year. For example,
    // 1970-01-01 is treated as month index 10 of year 1969.
    y -= m <= 2;
    // Floor division into 400-year eras of 146097 days (400*365 plus 97 leap days), which also
    // holds for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Worked for 1970-01-01: era 4, yoe 369, doy 306, doe 135080. Then 4*146097 + 135080 = 719468,
    // so subtracting that constant makes this date day 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    // Reverses DaysFromCivil with the same March-based years and floor-divided eras. The yoe line
    // removes the leap days of the 4-, 100- and 400-year rules before dividing by 365.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // Months 1 and 2 belong to the following civil year, which undoes the March shift.
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(int y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12. ParseIso8601 checks the month before calling.
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `count` digits at `pos`.
bool Digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
    // On failure neither pos nor out is changed, so a short or non-digit field leaves the caller's
    // position where it was.
    if (pos + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    out = value;
    return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// Local wall-clock ticks to a UTC instant, using the zone's offset at that moment.
platform::FileTime LocalToUtc(platform::FileTime local) {
    // The zone's offset, in ticks, at the given UTC instant.
    auto offset = [](platform::FileTime utc) {
        return static_cast<platform::FileTime>(platform::ToLocalTime(utc).utcOffsetMinutes) * 60 *
               platform::kTicksPerSecond;
    };
    // First guess: the offset at the local ticks read as if they were UTC. The offset at that
    // guess then gives the answer, which differs from the guess only when a zone change lies
    // between the two instants.
    const platform::FileTime first = local - offset(local);
    return local - offset(first);
}

}  // namespace

Json Parse(std::string_view text) {
    Json document;
    try {
        // Comments are refused and exceptions requested. Any library error is rethrown as
        // JsonError carrying the library's message.
        document = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                               /*ignore_comments=*/false);
    } catch (const Json::exception& e) {
        throw JsonError(std::string("Invalid JSON: ") + e.what());
    }
    // The text "null" parses as valid JSON, but is refused here.
    if (document.is_null()) throw JsonError("The JSON document is null.");
    return document;
}

std::uint64_t UInt64Value(const Json& value, std::string_view where) {
    // Only non-negative integers, which the library holds as unsigned, pass.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // Negative integers, fractions and integers beyond 64 bits (read as doubles) do not fit.
    TypeError(where, "an unsigned 64-bit integer", value);
}

std::int64_t Int64Value(const Json& value, std::string_view where) {
    // Non-negative integers are held as unsigned, so their range is checked here. For example,
    // 9223372036854775808 is one above INT64_MAX and is refused.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX))
            TypeError(where, "a signed 64-bit integer", value);
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    TypeError(where, "a signed 64-bit integer", value);
}

void ThrowTypeError(std::string_view where, std::string_view expected, std::string_view found) {
    throw JsonError("The JSON value of " + std::string(where) + " could not be converted to " +
                    std::string(expected) + " (found " + std::string(found) + ").");
}

bool ParseIso8601(std::string_view text, platform::FileTime& out) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
        !Expect(text, pos, '-') || !Digits(text, pos, 2, day)) {
        return false;
    }
    // Checked before the time is read. 2023-02-29 fails, 2024-02-29 passes, and year 0000 is
    // refused.
    if (year < 1 || month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month))) {
        return false;
    }
    std::int64_t fractionTicks = 0;
    bool hasZone = false;
    std::int64_t offsetMinutes = 0;
    // A date alone means midnight local time, because hasZone stays false.
    if (pos < text.size()) {
        if (!Expect(text, pos, 'T')) return false;
        if (!Digits(text, pos, 2, hour) || !Expect(text, pos, ':') ||
            !Digits(text, pos, 2, minute)) {
            return false;
        }
        // Seconds are optional, and a fraction is looked for only after them.
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!Digits(text, pos, 2, second)) return false;
            if (pos < text.size() && text[pos] == '.') {
                ++pos;
                std::size_t digits = 0;
                // Each digit is worth a tenth of the one before. For example, ".25" adds
                // 2*(kTicksPerSecond/10) + 5*(kTicksPerSecond/100), a quarter second. Digits past
                // the seventh are consumed but add nothing.
                std::int64_t scale = platform::kTicksPerSecond;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                    if (digits < 7) {
                        scale /= 10;
                        fractionTicks += (text[pos] - '0') * scale;
                    }
                    ++digits;
                    ++pos;
                }
                if (digits == 0) return false;
            }
        }
        // Ranges are checked only after all time fields are read, so a leap second ":60" is
        // refused here.
        if (hour > 23 || minute > 59 || second > 59) return false;
        if (pos < text.size()) {
            hasZone = true;
            if (text[pos] == 'Z') {
                ++pos;
            } else if (text[pos] == '+' || text[pos] == '-') {
                const int sign = text[pos] == '-' ? -1 : 1;
                ++pos;
                int oh = 0, om = 0;
                if (!Digits(text, pos, 2, oh) || !Expect(text, pos, ':') ||
                    !Digits(text, pos, 2, om)) {
                    return false;
                }
                // Offsets up to 14:59 either way are accepted.
                if (oh > 14 || om > 59) return false;
                offsetMinutes = sign * (oh * 60 + om);
            } else {
                return false;
            }
        }
    }
    // Any text left after the zone makes the whole text fail.
    if (pos != text.size()) return false;
    const std::int64_t seconds =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second;
    platform::FileTime ticks = seconds * platform::kTicksPerSecond + fractionTicks;
    if (hasZone) {
        // Subtracting the offset gives UTC: 10:00+02:00 becomes 08:00Z.
        ticks -= offsetMinutes * 60 * platform::kTicksPerSecond;
    } else {
        ticks = LocalToUtc(ticks);
    }
    out = ticks;
    return true;
}

std::string FormatIso8601Utc(platform::FileTime utc) {
    // Splits by floor rather than truncation. For example, -1 tick becomes second -1 with a
    // fraction of kTicksPerSecond - 1. It then becomes day -1 at 86399 seconds, which is
    // 1969-12-31T23:59:59 with a fraction.
    std::int64_t seconds = utc / platform::kTicksPerSecond;
    std::int64_t fraction = utc % platform::kTicksPerSecond;
    if (fraction < 0) {
        fraction += platform::kTicksPerSecond;
        --seconds;
    }
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    char buf[64];
    // Whole seconds print without a fraction; otherwise the ticks print as seven zero-padded
    // digits.
    if (fraction == 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", y, m, d,
                      static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                      static_cast<int>(rest % 60));
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%07lldZ", y, m, d,
                      static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                      static_cast<int>(rest % 60), static_cast<long long>(fraction));
    }
    return buf;
}

std::string Write(const nlohmann::ordered_json& document) {
    const std::string raw = document.dump(2, ' ', /*ensure_ascii=*/true);
    // Outside strings our documents hold only structure, names' quotes and integers, so these
    // characters can only occur inside strings.
    std::string out;
    out.reserve(raw.size());
    for (const char c : raw) {
        switch (c) {
            case '<':
                out += "\\u003C";
                break;
            case '>':
                out += "\\u003E";
                break;
            case '&':
                out += "\\u0026";
                break;
            case '\'':
                out += "\\u0027";
                break;
            case '+':
                out += "\\u002B";
                break;
            case '`':
                out += "\\u0060";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace veltra::json
