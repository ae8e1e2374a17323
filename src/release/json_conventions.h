#pragma once
// The rules every JSON document of the launcher follows, for readers and writers alike:
// exact member names, unknown members skipped, null accepted for text/lists/records, numbers must
// be JSON numbers, date-times as ISO 8601 texts, no comments or trailing commas, and output
// indented by two spaces with non-ASCII text as \u escapes.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace veltra {

// A document that is not valid JSON or whose values do not fit the record being read.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace json {

// 0001-01-01T00:00:00, the value of a date-time that was never set.
constexpr platform::FileTime kMinDateTime = -62'135'596'800LL * platform::kTicksPerSecond;

// Parses a whole document strictly (no comments, no trailing commas). A top-level null is an
// error: no document of ours may be empty.
nlohmann::json Parse(std::string_view text);

// Conversions of values of the tree documents; `where` names the value in messages.
std::uint64_t UInt64Value(const nlohmann::json& value, std::string_view where);
std::int64_t Int64Value(const nlohmann::json& value, std::string_view where);

// JsonError "The JSON value of <where> could not be converted to <expected> (found <found>).",
// the one wording of a type that does not fit, for tree and streamed documents alike.
[[noreturn]] void ThrowTypeError(std::string_view where, std::string_view expected,
                                 std::string_view found);

// ISO 8601 extended date-time: "2024-05-01T10:20:30Z", with optional fraction (up to 7 digits)
// and "Z" or "+hh:mm"/"-hh:mm"; a date alone or a time without seconds is accepted as well.
// A text without zone is the machine's local time. Returns false when the text does not fit.
bool ParseIso8601(std::string_view text, platform::FileTime& out);
// "2024-05-01T10:20:30Z" (fraction only when the instant has one).
std::string FormatIso8601Utc(platform::FileTime utc);

// The writer: two spaces per level, members in insertion order (use ordered_json), text escaped
// for safe embedding (non-ASCII and the characters < > & ' + ` as \u escapes).
std::string Write(const nlohmann::ordered_json& document);

}  // namespace json
}  // namespace veltra
