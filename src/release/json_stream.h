#pragma once
// Reading of the documents that hold one long list (a release's assets, index.json's entries).
// A release of 1,000 assets and an index of 20,000 entries are read on every start, so they go
// through RapidJSON's streaming reader rather than a tree of the whole document: each element of
// the list is handed over as a small flat tree when it completes, and its memory is reused for
// the next one. The rules are those of json_conventions.h (strict JSON, valid UTF-8, exact member
// names, unknown members skipped, null accepted for text/lists/records).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace veltra::json {

class FlatTree;

// One value of a FlatTree; valid while its tree is unchanged.
class FlatValue {
public:
    enum class Kind : std::uint8_t {
        Null,
        Boolean,
        Unsigned,
        Integer,
        Float,
        String,
        Array,
        Object
    };

    Kind GetKind() const;
    bool IsNull() const { return GetKind() == Kind::Null; }
    // The names a type error shows ("null", "boolean", "number", "string", "array", "object").
    const char* TypeName() const;
    // A String's text.
    std::string_view Text() const;
    // The member name of a value inside an Object, else empty.
    std::string_view Key() const;
    // An Unsigned's (a non-negative integer) or an Integer's (a negative one) value.
    std::uint64_t Unsigned() const;
    std::int64_t Integer() const;
    // An Object's member; when a name repeats, its last value counts (as the tree readers do).
    std::optional<FlatValue> Find(std::string_view member) const;
    // An Array's items (an Object's member values), in order.
    std::vector<FlatValue> Items() const;

private:
    friend class FlatTree;
    FlatValue(const FlatTree* tree, std::uint32_t node) : tree_(tree), node_(node) {}
    const FlatTree* tree_;
    std::uint32_t node_;
};

class FlatTree {
public:
    // The first value added; a tree is never handed over empty.
    FlatValue Root() const { return {this, 0}; }

private:
    friend class FlatValue;
    friend class FlatTreeBuilder;
    struct Node {
        FlatValue::Kind kind = FlatValue::Kind::Null;
        std::uint32_t keyAt = 0, keyLength = 0;  // the member name, inside an Object
        std::uint32_t textAt = 0, textLength = 0;
        std::uint32_t end = 0;  // one past the last node of this value's subtree
        std::uint64_t bits = 0;
    };
    std::string_view View(std::uint32_t at, std::uint32_t length) const {
        return {text_.data() + at, length};
    }
    std::vector<Node> nodes_;
    std::string text_;
};

// Parses `text` strictly. Each element of the list is handed to `read` when it is complete; the
// list is the array under the top-level member `listMember`, or, with `topArrayIsList`, the
// document itself when it is an array. Returns the rest of the document (the list empty).
// Throws JsonError for a document that is not valid JSON, is null or is nested more than 64
// levels deep; exceptions from `read` pass through.
FlatTree ParseList(std::string_view text, std::string_view listMember, bool topArrayIsList,
                   const std::function<void(const FlatValue&)>& read);

// Member readers, as for the tree documents: each leaves `out` untouched when the member is
// absent and throws JsonError when its JSON type does not fit.
void ReadText(const FlatValue& object, const char* member, std::string& out);
void ReadTextList(const FlatValue& object, const char* member, std::vector<std::string>& out);
void ReadUInt64(const FlatValue& object, const char* member, std::uint64_t& out);
void ReadDateTime(const FlatValue& object, const char* member, platform::FileTime& out);
std::string TextValue(const FlatValue& value, std::string_view where);
std::int64_t Int64Value(const FlatValue& value, std::string_view where);
// True for null; throws when the value is neither null nor of `kind`.
bool IsNullOr(const FlatValue& value, FlatValue::Kind kind, std::string_view where);

}  // namespace veltra::json
