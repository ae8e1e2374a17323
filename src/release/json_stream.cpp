/*
 * Reads a JSON document with RapidJSON's event reader into a FlatTree: a flat array of nodes in
 * document order, whose keys and texts sit in one shared string. Each element of one chosen list
 * goes to a callback instead of being stored. ListHandler sorts the reader's events,
 * FlatTreeBuilder appends nodes and closes containers, and FlatValue walks the result. Each node's
 * `end` is one past its last descendant, so the next sibling of node i is node end. ParseList
 * rethrows any exception the handler caught, and the Read helpers fill records with the rules for
 * missing and null members.
 */
#include "release/json_stream.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <exception>
#include <limits>

#include "release/json_conventions.h"

namespace veltra::json {

using Kind = FlatValue::Kind;

FlatValue::Kind FlatValue::GetKind() const {
    return tree_->nodes_[node_].kind;
}

const char* FlatValue::TypeName() const {
    switch (GetKind()) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
            return "boolean";
        case Kind::Unsigned:
        case Kind::Integer:
        case Kind::Float:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    return "value";
}

std::string_view FlatValue::Text() const {
    const auto& n = tree_->nodes_[node_];
    return tree_->View(n.textAt, n.textLength);
}

std::string_view FlatValue::Key() const {
    const auto& n = tree_->nodes_[node_];
    return tree_->View(n.keyAt, n.keyLength);
}

std::uint64_t FlatValue::Unsigned() const {
    // Unsigned nodes hold the value itself. Integer nodes hold the bit pattern of an int64, which
    // Integer() casts back.
    return tree_->nodes_[node_].bits;
}

std::int64_t FlatValue::Integer() const {
    return static_cast<std::int64_t>(tree_->nodes_[node_].bits);
}

std::optional<FlatValue> FlatValue::Find(std::string_view member) const {
    const auto& nodes = tree_->nodes_;
    std::optional<FlatValue> found;
    if (nodes[node_].kind != Kind::Object) return found;
    // Steps only over direct members by jumping from each member to its `end`. A name given twice
    // yields the last one, and a non-object yields nothing.
    for (std::uint32_t i = node_ + 1; i < nodes[node_].end; i = nodes[i].end) {
        if (tree_->View(nodes[i].keyAt, nodes[i].keyLength) == member) found = FlatValue(tree_, i);
    }
    return found;
}

std::vector<FlatValue> FlatValue::Items() const {
    // Direct children in document order, found by the same jump from each child to its `end`.
    const auto& nodes = tree_->nodes_;
    std::vector<FlatValue> items;
    for (std::uint32_t i = node_ + 1; i < nodes[node_].end; i = nodes[i].end)
        items.push_back(FlatValue(tree_, i));
    return items;
}

// Adds values to a tree in document order, closing containers as they end.
class FlatTreeBuilder {
public:
    explicit FlatTreeBuilder(FlatTree& tree) : tree_(tree) {}

    void Clear() {
        tree_.nodes_.clear();
        tree_.text_.clear();
        open_.clear();
    }
    bool Empty() const { return tree_.nodes_.empty(); }
    // Containers still open: 0 once the first value is complete.
    std::size_t Depth() const { return open_.size(); }

    void Add(Kind kind, std::string_view key, std::string_view text, std::uint64_t bits) {
        // Offsets, lengths and indexes are 32-bit, so the document is refused before any of them
        // could wrap.
        if (tree_.nodes_.size() >= std::numeric_limits<std::uint32_t>::max() ||
            tree_.text_.size() + key.size() + text.size() >=
                std::numeric_limits<std::uint32_t>::max())
            throw JsonError("The JSON document is too large.");
        FlatTree::Node node;
        node.kind = kind;
        node.keyAt = Append(key);
        node.keyLength = static_cast<std::uint32_t>(key.size());
        node.textAt = Append(text);
        node.textLength = static_cast<std::uint32_t>(text.size());
        node.bits = bits;
        const auto index = static_cast<std::uint32_t>(tree_.nodes_.size());
        // A scalar ends right after itself. A container's end is set later by Close.
        node.end = index + 1;
        tree_.nodes_.push_back(node);
        if (kind == Kind::Array || kind == Kind::Object) open_.push_back(index);
    }
    void Close() {
        // Called once a container's last child is in, so `end` spans all its descendants.
        tree_.nodes_[open_.back()].end = static_cast<std::uint32_t>(tree_.nodes_.size());
        open_.pop_back();
    }

private:
    std::uint32_t Append(std::string_view s) {
        const auto at = static_cast<std::uint32_t>(tree_.text_.size());
        tree_.text_.append(s);
        return at;
    }
    FlatTree& tree_;
    std::vector<std::uint32_t> open_;
};

namespace {

// RapidJSON's events, sorted into the document's tree and the list element being read.
class ListHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ListHandler> {
public:
    static constexpr std::size_t kMaxDepth = 64;

    // `read` is held by reference and must outlive the parse.
    ListHandler(FlatTree& document, std::string_view listMember, bool topArrayIsList,
                const std::function<void(const FlatValue&)>& read)
        : document_(document),
          listMember_(listMember),
          topArrayIsList_(topArrayIsList),
          read_(read) {}

    std::exception_ptr Failure() const { return failure_; }

    bool Null() { return Scalar(Kind::Null, {}, 0); }
    bool Bool(bool b) { return Scalar(Kind::Boolean, {}, b ? 1 : 0); }
    bool Int(int i) { return Int64(i); }
    bool Uint(unsigned u) { return Uint64(u); }
    bool Int64(std::int64_t i) {
        // The reader hands non-negative integers to Uint/Uint64.
        return Scalar(Kind::Integer, {}, static_cast<std::uint64_t>(i));
    }
    bool Uint64(std::uint64_t u) { return Scalar(Kind::Unsigned, {}, u); }
    // Only the kind of a fraction is kept, not its value, so the integer readers refuse it.
    bool Double(double) { return Scalar(Kind::Float, {}, 0); }
    bool String(const char* s, rapidjson::SizeType length, bool) {
        return Scalar(Kind::String, std::string_view(s, length), 0);
    }
    // The name waits in key_ until the member's value is added.
    bool Key(const char* s, rapidjson::SizeType length, bool) {
        key_.assign(s, length);
        return true;
    }
    bool StartObject() { return Open(Kind::Object); }
    bool EndObject(rapidjson::SizeType) { return CloseContainer(); }
    bool StartArray() { return Open(Kind::Array); }
    bool EndArray(rapidjson::SizeType) { return CloseContainer(); }

private:
    // Open containers of the whole document (the list's elements included).
    std::size_t Depth() const { return documentDepth_ + (inElement_ ? element_.Depth() : 0); }

    // Values inside the current element go to its own tree; everything else goes to the document.
    FlatTreeBuilder& Target() { return inElement_ ? element_ : document_; }

    // A value starts: a new element when it is an item of the list.
    void Begin() {
        // A value at the list's depth that is not already inside an element starts a new one. The
        // element tree is cleared here, so the FlatValue given to read_ is valid only during that
        // call.
        if (inList_ && !inElement_ && Depth() == listDepth_) {
            inElement_ = true;
            element_.Clear();
            key_.clear();
        }
    }

    // The value just added may have completed an element.
    bool Complete() {
        // An element is complete when its tree has no open container: right after a scalar item,
        // or when its outermost container closes.
        if (!inElement_ || element_.Depth() != 0) return true;
        inElement_ = false;
        try {
            // Any exception, JsonError from the callback included, is stored. Returning false then
            // makes the reader stop.
            read_(elementTree_.Root());
        } catch (...) {
            failure_ = std::current_exception();
            return false;
        }
        return true;
    }

    bool Scalar(Kind kind, std::string_view text, std::uint64_t bits) {
        Begin();
        return Guarded([&] { Target().Add(kind, key_, text, bits); }) && Complete();
    }

    bool Open(Kind kind) {
        Begin();
        const std::size_t depth = Depth();
        // The reader recurses once per level: a hostile document nested a million deep must end
        // here, long before the stack does. Ours are four levels deep at most.
        if (depth >= kMaxDepth) {
            failure_ =
                std::make_exception_ptr(JsonError("The JSON document is nested more than " +
                                                  std::to_string(kMaxDepth) + " levels deep."));
            return false;
        }
        // The list: the top-level array, or the array under the top-level member.
        const bool list = kind == Kind::Array && !inElement_ &&
                          ((depth == 0 && topArrayIsList_) ||
                           (depth == 1 && !topIsArray_ && key_ == listMember_));
        if (depth == 0) topIsArray_ = kind == Kind::Array;
        if (!Guarded([&] { Target().Add(kind, key_, {}, 0); })) return false;
        // Containers inside an element are counted by element_.Depth() instead.
        if (!inElement_) ++documentDepth_;
        if (list) {
            inList_ = true;
            // The list's items sit one level below the list array itself.
            listDepth_ = depth + 1;
        }
        return true;
    }

    bool CloseContainer() {
        if (inElement_) {
            element_.Close();
            return Complete();
        }
        document_.Close();
        --documentDepth_;
        // Closing the list array ends the list, so later arrays at that depth are not read as
        // elements.
        if (inList_ && documentDepth_ + 1 == listDepth_) inList_ = false;
        return true;
    }

    template <class F>
    bool Guarded(F&& add) {
        try {
            add();
        } catch (...) {
            failure_ = std::current_exception();
            return false;
        }
        return true;
    }

    FlatTreeBuilder document_;
    FlatTree elementTree_;
    FlatTreeBuilder element_{elementTree_};
    std::string_view listMember_;
    bool topArrayIsList_;
    const std::function<void(const FlatValue&)>& read_;
    std::string key_;
    std::size_t documentDepth_ = 0;
    std::size_t listDepth_ = 0;
    bool topIsArray_ = false;
    bool inList_ = false;
    bool inElement_ = false;
    std::exception_ptr failure_;
};

bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

[[noreturn]] void TypeError(std::string_view where, std::string_view expected,
                            const FlatValue& got) {
    ThrowTypeError(where, expected, got.TypeName());
}

std::string Where(const char* member) {
    return std::string("'") + member + "'";
}

}  // namespace

FlatTree ParseList(std::string_view text, std::string_view listMember, bool topArrayIsList,
                   const std::function<void(const FlatValue&)>& read) {
    FlatTree tree;
    ListHandler handler(tree, listMember, topArrayIsList, read);
    // Valid UTF-8 only, as everywhere else. The handler bounds the nesting: the recursive reader
    // takes a third less time than the iterative one.
    constexpr unsigned kFlags =
        rapidjson::kParseValidateEncodingFlag | rapidjson::kParseStopWhenDoneFlag;
    rapidjson::MemoryStream stream(text.data(), text.size());
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
    // Checked before the reader's result: a handler failure also ends the parse with an error, and
    // the stored exception is the more precise one.
    if (handler.Failure()) std::rethrow_exception(handler.Failure());
    if (result.IsError()) {
        throw JsonError(std::string("Invalid JSON: ") + rapidjson::GetParseError_En(result.Code()) +
                        " (at byte " + std::to_string(result.Offset()) + ").");
    }
    // The reader stops after the document (a NUL byte would otherwise end it early); only white
    // space may follow.
    for (std::size_t at = stream.Tell(); at < text.size(); ++at) {
        if (!IsJsonSpace(text[at]))
            throw JsonError("Invalid JSON: text after the document (at byte " + std::to_string(at) +
                            ").");
    }
    // For a top-level list, the root is the list's array node, which holds no elements.
    if (tree.Root().IsNull()) throw JsonError("The JSON document is null.");
    return tree;
}

std::string TextValue(const FlatValue& value, std::string_view where) {
    // Null reads as empty text.
    if (value.IsNull()) return {};
    if (value.GetKind() != Kind::String) TypeError(where, "text", value);
    return std::string(value.Text());
}

std::int64_t Int64Value(const FlatValue& value, std::string_view where) {
    // The reader gives Integer only to negative numbers, so Integer and Unsigned together cover
    // the whole int64 range.
    if (value.GetKind() == Kind::Integer) return value.Integer();
    if (value.GetKind() == Kind::Unsigned &&
        value.Unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value.Unsigned());
    TypeError(where, "a signed 64-bit integer", value);
}

bool IsNullOr(const FlatValue& value, Kind kind, std::string_view where) {
    // True for null, so the caller can stop there. Any kind other than null or the expected one
    // throws.
    if (value.IsNull()) return true;
    if (value.GetKind() != kind)
        TypeError(where, kind == Kind::Array ? "a list" : "a record", value);
    return false;
}

// The member's name in messages is only worded when there is one to give.
void ReadText(const FlatValue& object, const char* member, std::string& out) {
    // A missing member leaves `out` as it was, and null empties it. Any other kind but a string
    // throws.
    const auto value = object.Find(member);
    if (!value) return;
    if (value->GetKind() == Kind::String)
        out.assign(value->Text());  // keeps the memory `out` has
    else
        out = TextValue(*value, Where(member));
}

void ReadTextList(const FlatValue& object, const char* member, std::vector<std::string>& out) {
    const auto value = object.Find(member);
    if (!value) return;
    // A present member replaces the whole list, and null gives an empty list. A null item is kept
    // as an empty string; any other non-string item throws.
    out.clear();
    if (IsNullOr(*value, Kind::Array, Where(member))) return;
    for (const auto& item : value->Items()) {
        out.push_back(item.GetKind() == Kind::String ? std::string(item.Text())
                                                     : TextValue(item, Where(member)));
    }
}

void ReadUInt64(const FlatValue& object, const char* member, std::uint64_t& out) {
    const auto value = object.Find(member);
    if (!value) return;
    // Negative integers, fractions and integers beyond 64 bits (read as doubles) do not fit.
    if (value->GetKind() != Kind::Unsigned)
        TypeError(Where(member), "an unsigned 64-bit integer", *value);
    out = value->Unsigned();
}

void ReadDateTime(const FlatValue& object, const char* member, platform::FileTime& out) {
    const auto value = object.Find(member);
    if (!value) return;
    if (value->GetKind() != Kind::String) TypeError(Where(member), "a date-time", *value);
    // A text that does not parse throws here. ParseIso8601 writes `out` only on success, so `out`
    // is unchanged when this throws.
    if (!ParseIso8601(value->Text(), out))
        throw JsonError("The JSON value of " + Where(member) + " is not an ISO 8601 date-time.");
}

}  // namespace veltra::json
