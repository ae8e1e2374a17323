#pragma once
// The rules every JSON document of the launcher follows, for readers and writers alike:
// exact member names, unknown members skipped, null accepted for text/lists/records, numbers must
// be JSON numbers, date-times as ISO 8601 texts, no comments or trailing commas, and output
// indented by two spaces with non-ASCII text as \u escapes.

#include <cstdint>
#include <functional>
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

// Parse for documents that hold one long list (index entries, release assets): each element of
// the list, when the element is complete, is handed to `read` and dropped, so only one element
// is ever held as JSON beside the caller's records. The list is the array under the top-level
// member `listMember`, or, with `topArrayIsList`, the document itself when it is an array; it
// comes back empty, the rest of the document as it was. Exceptions from `read` pass through.
nlohmann::json ParseList(std::string_view text, std::string_view listMember, bool topArrayIsList,
                         const std::function<void(const nlohmann::json&)>& read);

// Member readers. Each leaves `out` untouched when the member is absent, throws JsonError when
// the member's JSON type does not fit. `what` names the record in messages.
void ReadText(const nlohmann::json& object, const char* member, std::string& out);
void ReadTextList(const nlohmann::json& object, const char* member, std::vector<std::string>& out);
void ReadUInt64(const nlohmann::json& object, const char* member, std::uint64_t& out);
void ReadInt64(const nlohmann::json& object, const char* member, std::int64_t& out);
void ReadDateTime(const nlohmann::json& object, const char* member, platform::FileTime& out);

// Value converters behind the member readers (for arrays and maps of scalars).
std::string TextValue(const nlohmann::json& value, std::string_view where);
std::uint64_t UInt64Value(const nlohmann::json& value, std::string_view where);
std::int64_t Int64Value(const nlohmann::json& value, std::string_view where);

// True when the value stands for an absent record or list (JSON null); throws when it is
// neither null nor of the expected kind.
bool IsNullOr(const nlohmann::json& value, nlohmann::json::value_t kind, std::string_view where);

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
