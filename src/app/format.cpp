/*
 * Expands positional placeholders in a format string with arguments that are already text, and
 * renders a double as text. FormatComposite scans left to right, copying literal characters,
 * turning doubled braces into one, and replacing each "{index[,width][:format]}" with args[index]
 * padded to the width; any malformed placeholder makes the whole result nullopt.
 */
#include "app/format.h"

#include <charconv>
#include <cstdio>

namespace veltra {

std::optional<std::string> FormatComposite(std::string_view format,
                                           std::span<const std::string> args) {
    std::string out;
    out.reserve(format.size() + 16);
    std::size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        // A closing brace is only valid when doubled; a lone one fails the whole format.
        if (c == '}') {
            if (i + 1 < format.size() && format[i + 1] == '}') {
                out.push_back('}');
                i += 2;
                continue;
            }
            return std::nullopt;
        }
        if (c != '{') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '{') {
            out.push_back('{');
            i += 2;
            continue;
        }
        // The placeholder ends at the first closing brace, so braces cannot nest inside it.
        const std::size_t close = format.find('}', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view spec = format.substr(i + 1, close - i - 1);
        if (const auto colon = spec.find(':'); colon != std::string_view::npos)
            spec = spec.substr(0, colon);  // format strings are not supported: ignored
        int width = 0;
        // The width may be signed: with "ab", "{0,5}" gives "   ab" and "{0,-5}" gives "ab   ".
        if (const auto comma = spec.find(','); comma != std::string_view::npos) {
            std::string_view w = spec.substr(comma + 1);
            while (!w.empty() && w.front() == ' ') w.remove_prefix(1);
            while (!w.empty() && w.back() == ' ') w.remove_suffix(1);
            auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), width);
            if (ec != std::errc{} || p != w.data() + w.size()) return std::nullopt;
            spec = spec.substr(0, comma);
        }
        while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
        std::size_t index = 0;
        // The index must be all digits and below args.size(), so "{2}" with two arguments fails.
        auto [p, ec] = std::from_chars(spec.data(), spec.data() + spec.size(), index);
        if (spec.empty() || ec != std::errc{} || p != spec.data() + spec.size() ||
            index >= args.size())
            return std::nullopt;
        const std::string& arg = args[index];
        // The width is only a minimum, so longer arguments are never cut.
        const std::size_t pad = static_cast<std::size_t>(width < 0 ? -width : width);
        if (width > 0 && arg.size() < pad) out.append(pad - arg.size(), ' ');
        out += arg;
        if (width < 0 && arg.size() < pad) out.append(pad - arg.size(), ' ');
        i = close + 1;
    }
    return out;
}

std::string ToText(double v) {
    char buf[64];
    // %g keeps six significant digits, so 1234567.0 becomes "1.23457e+06".
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace veltra
