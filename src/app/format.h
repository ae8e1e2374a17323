#pragma once
// Composite formatting with positional placeholders: "{0}", "{1,-5}", "{0:x}" and the escapes
// "{{" and "}}". Arguments arrive as text; alignment is honoured, format strings are ignored.

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace veltra {

// The formatted text, or nullopt when the message is malformed (a lone brace, a bad index).
std::optional<std::string> FormatComposite(std::string_view format,
                                           std::span<const std::string> args);

inline std::string ToText(std::string_view v) {
    return std::string(v);
}
inline std::string ToText(const std::string& v) {
    return v;
}
inline std::string ToText(const char* v) {
    return v ? std::string(v) : std::string();
}
inline std::string ToText(char v) {
    return std::string(1, v);
}
inline std::string ToText(bool v) {
    return v ? "True" : "False";
}
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::string ToText(T v) {
    return std::to_string(v);
}
std::string ToText(double v);
inline std::string ToText(float v) {
    return ToText(static_cast<double>(v));
}

}  // namespace veltra
