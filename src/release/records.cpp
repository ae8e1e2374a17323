/*
 * Reads release and index documents into records, keeps index entries in a compact table, writes
 * index documents back, and maps index entries onto release assets. Both readers give ParseList a
 * callback that converts each list element as it completes, then check the remaining top-level
 * members in the tree ParseList returns. IndexFiles stores each entry as a row of offset/length
 * pairs into one text block; hash lists and parts live apart in more_, and a row names its slot by
 * a one-based index where 0 means none. Asset lookup comes twice: the free functions scan the
 * release on each call, while AssetIndex builds a name map and a map from entry name to its parts
 * once.
 */
#include "release/records.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "release/json_stream.h"

namespace veltra {
namespace {

using Json = nlohmann::json;

char FoldAscii(char c) {
    // Folds only A to Z and leaves every other byte, UTF-8 included, as it is, so the result does
    // not depend on the locale.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (FoldAscii(text[i]) != FoldAscii(prefix[i])) return false;
    }
    return true;
}

// Primary weight of a character in the collation: punctuation and symbols, then digits, then
// letters without regard to case, then everything beyond ASCII by byte value.
int PrimaryWeight(unsigned char c) {
    // The bands do not overlap: other ASCII keeps its code below 0x80, digits map to 0x130 through
    // 0x139, letters to 0x261 through 0x27A, and high bytes to 0x380 and up. So '_' (0x5F) sorts
    // before '1' (0x131), which sorts before 'B' and 'b' (both 0x262).
    if (c >= '0' && c <= '9') return 0x100 + c;
    if (c >= 'a' && c <= 'z') return 0x200 + c;
    if (c >= 'A' && c <= 'Z') return 0x200 + (c - 'A' + 'a');
    if (c >= 0x80) return 0x300 + c;
    return c;
}

GithubAsset ReadAsset(const json::FlatValue& value) {
    // Members missing from the element leave their defaults, so a partial asset record is kept
    // with empty fields instead of refused.
    GithubAsset asset;
    json::ReadText(value, "name", asset.name);
    json::ReadUInt64(value, "size", asset.size);
    json::ReadText(value, "url", asset.url);
    json::ReadText(value, "browser_download_url", asset.browserDownloadUrl);
    json::ReadDateTime(value, "created_at", asset.createdAtTime);
    json::ReadText(value, "digest", asset.digest);
    return asset;
}

void ReadSha256(const json::FlatValue& object, const char* member, std::string& out) {
    json::ReadText(object, member, out);
    // An absent or empty value passes; otherwise an upper-case digest is refused here, while
    // AssetSha256 folds case.
    if (!out.empty() && !IsSha256Text(out)) {
        throw JsonError(std::string("The JSON value of '") + member +
                        "' is not 64 lower-case hexadecimal characters.");
    }
}

IndexPart ReadIndexPart(const json::FlatValue& value) {
    IndexPart part;
    json::ReadText(value, "asset", part.asset);
    ReadSha256(value, "sha256", part.sha256);
    return part;
}

// Into `entry`, whose texts keep their memory from the entry before: reading 20,000 entries
// then allocates next to nothing.
void ReadIndexEntry(const json::FlatValue& value, IndexData& entry) {
    using Kind = json::FlatValue::Kind;
    // Cleared rather than reassigned, so each string keeps its capacity. Without this, members
    // absent from this entry would keep the previous entry's values, since the readers leave `out`
    // untouched.
    for (auto* text : {&entry.name, &entry.hash, &entry.directory, &entry.sha256, &entry.asset})
        text->clear();
    entry.hash_list.clear();
    entry.parts.clear();
    json::ReadText(value, "name", entry.name);
    json::ReadText(value, "hash", entry.hash);
    json::ReadTextList(value, "hash_list", entry.hash_list);
    json::ReadText(value, "directory", entry.directory);
    ReadSha256(value, "sha256", entry.sha256);
    json::ReadText(value, "asset", entry.asset);
    const auto parts = value.Find("parts");
    // A null 'parts' reads as no parts, and a non-array throws from IsNullOr.
    if (parts && !json::IsNullOr(*parts, Kind::Array, "'parts'")) {
        for (const auto& item : parts->Items()) {
            // A missing part would renumber the ones after it.
            if (item.IsNull()) throw JsonError("A part of 'parts' is null.");
            // Called only for its throw: the item is not null here, so anything but an object is
            // refused.
            json::IsNullOr(item, Kind::Object, "a part");
            entry.parts.push_back(ReadIndexPart(item));
        }
    }
}

}  // namespace

// Assets are collected during the parse; afterwards the returned tree holds the release without
// its asset elements, and the display fields are read from it.
GithubRelease ReadGithubRelease(std::string_view jsonText) {
    using Kind = json::FlatValue::Kind;
    GithubRelease release;
    // Assets are read one at a time as the parser completes them; a release document holds
    // members per asset that the launcher never reads.
    const json::FlatTree tree =
        json::ParseList(jsonText, "assets", false, [&](const json::FlatValue& item) {
            // A null element is an absent record: nothing to list.
            if (json::IsNullOr(item, Kind::Object, "an asset")) return;
            release.assets.push_back(ReadAsset(item));
        });
    const json::FlatValue document = tree.Root();
    // The return value is not needed, because ParseList already throws for a null document.
    json::IsNullOr(document, Kind::Object, "the release");
    // Shown to the player only: a missing, null or odd value leaves the field empty.
    const auto text = [&](const char* member, std::string& out) {
        const auto value = document.Find(member);
        if (value && value->GetKind() == Kind::String) out = value->Text();
    };
    text("tag_name", release.tagName);
    text("name", release.name);
    text("body", release.body);
    std::string published;
    text("published_at", published);
    // An unreadable date sets publishedAt to 0.
    if (!published.empty() && !json::ParseIso8601(published, release.publishedAt))
        release.publishedAt = 0;
    // The list's elements were handed over during the parse, so only its type is checked here:
    // null passes and any other type throws.
    if (const auto assets = document.Find("assets"))
        json::IsNullOr(*assets, Kind::Array, "'assets'");
    return release;
}

IndexDocument ReadIndexDocument(std::string_view jsonText) {
    using Kind = json::FlatValue::Kind;
    IndexDocument index;
    // Entries are read one at a time as the parser completes them, so a long index is never held
    // twice (as JSON and as records), and each goes into the compact list at once. Every entry is
    // an object: the count of '{' bounds the entries, and reserving it spares the rows' regrowth.
    // The texts are pieces of the document, so its length bounds them: they go into one block
    // that is never copied as it fills, and the part of it never written costs no memory.
    index.files.reserve(static_cast<std::size_t>(std::count(jsonText.begin(), jsonText.end(), '{')),
                        jsonText.size());
    // A single scratch entry is reused for every element, and push_back copies its texts into the
    // table, so reusing it leaves stored rows as they are.
    IndexData entry;
    const json::FlatTree tree =
        json::ParseList(jsonText, "files", true, [&](const json::FlatValue& item) {
            // A null element is skipped, not stored.
            if (json::IsNullOr(item, Kind::Object, "an index entry")) return;
            ReadIndexEntry(item, entry);
            index.files.push_back(entry);
        });
    const json::FlatValue document = tree.Root();
    // A top-level array is the whole list, so there is no version, no expires and no 'files'
    // check.
    if (document.GetKind() == Kind::Array) {
        index.files.shrink_to_fit();
        return index;
    }
    json::IsNullOr(document, Kind::Object, "the index");
    const auto version = document.Find("version");
    // A non-null version must be an integer; null counts as absent.
    if (version && !version->IsNull()) index.version = json::Int64Value(*version, "'version'");
    const auto expires = document.Find("expires");
    if (expires && !expires->IsNull()) {
        // ReadDateTime overwrites the preset value, since the member is present and not null here.
        platform::FileTime at = json::kMinDateTime;
        json::ReadDateTime(document, "expires", at);
        index.expires = at;
    }
    // The one member that tells an index from any other object.
    const auto files = document.Find("files");
    // Checked after the parse: an object without 'files', or with 'files' of another type, is
    // refused even when its other members read cleanly.
    if (!files || files->GetKind() != Kind::Array) {
        throw JsonError("The index has no list of files ('files').");
    }
    index.files.shrink_to_fit();
    return index;
}

std::vector<IndexData> ReadIndex(std::string_view jsonText) {
    // Builds a full IndexData for every row, copying all of its texts.
    return ReadIndexDocument(jsonText).files.ToVector();
}

IndexFiles::IndexFiles(std::initializer_list<IndexData> entries) {
    // Rows are reserved for the entry count, and the text block grows as texts are added.
    rows_.reserve(entries.size());
    for (const auto& e : entries) push_back(e);
}

IndexFiles::IndexFiles(const std::vector<IndexData>& entries) {
    rows_.reserve(entries.size());
    for (const auto& e : entries) push_back(e);
}

IndexFiles::Text IndexFiles::Add(std::string_view s) {
    // An empty text adds nothing to the block and gets a default Text.
    if (s.empty()) return {};
    // Offsets and lengths are 32-bit, so the block's total is capped at 2^32 - 1 bytes; the check
    // runs before the append.
    if (text_.size() + s.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("The index's texts exceed 4 GiB.");
    // The offset is the block's size before the append: a 120-byte block and "abc" give {120, 3}.
    const Text t{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(s.size())};
    text_.append(s);
    return t;
}

void IndexFiles::push_back(const IndexData& entry) {
    Row row;
    row.name = Add(entry.name);
    row.hash = Add(entry.hash);
    // Entries of one folder usually follow each other: their folder is kept once.
    if (!rows_.empty() && View(rows_.back().directory) == entry.directory)
        row.directory = rows_.back().directory;
    else
        row.directory = Add(entry.directory);
    row.asset = Add(entry.asset);
    row.sha256 = Add(entry.sha256);
    // Only entries with a hash list or parts take a slot in more_. `more` is the one-based slot,
    // so the first such entry gets 1 and reads more_[0].
    if (!entry.hash_list.empty() || !entry.parts.empty()) {
        more_.push_back({entry.hash_list, entry.parts});
        row.more = static_cast<std::uint32_t>(more_.size());
    }
    rows_.push_back(row);
}

void IndexFiles::shrink_to_fit() {
    // Copying every row into a new block costs more than a little spare room (the rows were
    // reserved for an upper bound of the entries, usually one too many).
    if (rows_.capacity() - rows_.size() > rows_.size() / 8) rows_.shrink_to_fit();
    more_.shrink_to_fit();
}

const std::vector<IndexPart>& IndexFiles::Parts(std::size_t i) const {
    // A shared empty vector lets rows without extras still return a reference.
    static const std::vector<IndexPart> none;
    return rows_[i].more ? more_[rows_[i].more - 1].parts : none;
}

IndexData IndexFiles::operator[](std::size_t i) const {
    const Row& row = rows_[i];
    IndexData entry;
    entry.name = View(row.name);
    entry.hash = View(row.hash);
    entry.directory = View(row.directory);
    entry.asset = View(row.asset);
    entry.sha256 = View(row.sha256);
    if (row.more) {
        entry.hash_list = more_[row.more - 1].hashList;
        entry.parts = more_[row.more - 1].parts;
    }
    return entry;
}

bool IndexFiles::Same(std::size_t i, const IndexData& entry) const {
    // Compares field by field without building an IndexData; parts compare by asset and sha256.
    const Row& row = rows_[i];
    if (View(row.name) != entry.name || View(row.directory) != entry.directory ||
        View(row.hash) != entry.hash || View(row.asset) != entry.asset ||
        View(row.sha256) != entry.sha256)
        return false;
    // A row without extras matches only an entry that has neither a hash list nor parts.
    if (!row.more) return entry.hash_list.empty() && entry.parts.empty();
    const More& more = more_[row.more - 1];
    if (more.hashList != entry.hash_list || more.parts.size() != entry.parts.size()) return false;
    for (std::size_t k = 0; k < more.parts.size(); ++k)
        if (more.parts[k].asset != entry.parts[k].asset ||
            more.parts[k].sha256 != entry.parts[k].sha256)
            return false;
    return true;
}

std::vector<IndexData> IndexFiles::ToVector() const {
    std::vector<IndexData> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
    return out;
}

std::string WriteIndexDocument(const IndexDocument& document) {
    using Ordered = nlohmann::ordered_json;
    // ordered_json keeps insertion order, so version, expires and files come out in that order,
    // with name first in each entry. Empty texts are left out and read back as empty, while name
    // is always written.
    Ordered out = Ordered::object();
    if (document.version) out["version"] = *document.version;
    if (document.expires) out["expires"] = json::FormatIso8601Utc(*document.expires);
    Ordered files = Ordered::array();
    for (const auto& e : document.files) {
        Ordered o;
        o["name"] = e.name;
        if (!e.hash.empty()) o["hash"] = e.hash;
        if (!e.hash_list.empty()) o["hash_list"] = e.hash_list;
        if (!e.directory.empty()) o["directory"] = e.directory;
        if (!e.sha256.empty()) o["sha256"] = e.sha256;
        if (!e.asset.empty()) o["asset"] = e.asset;
        if (!e.parts.empty()) {
            Ordered parts = Ordered::array();
            for (const auto& p : e.parts) {
                Ordered part;
                part["asset"] = p.asset;
                if (!p.sha256.empty()) part["sha256"] = p.sha256;
                parts.push_back(std::move(part));
            }
            o["parts"] = std::move(parts);
        }
        files.push_back(std::move(o));
    }
    out["files"] = std::move(files);
    return json::Write(out);
}

bool IsSha256Text(std::string_view text) {
    // Upper-case hex is refused: exactly 64 characters from 0 to 9 and a to f.
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string AssetSha256(const GithubAsset& asset) {
    constexpr std::string_view kPrefix = "sha256:";
    const std::string_view digest = asset.digest;
    // Takes only "sha256:" followed by 64 characters; the hex is lower-cased before the check, so
    // upper-case digests are accepted. Anything else gives an empty text.
    if (digest.size() != kPrefix.size() + 64 || digest.substr(0, kPrefix.size()) != kPrefix)
        return {};
    std::string hex(digest.substr(kPrefix.size()));
    for (char& c : hex) c = FoldAscii(c);
    return IsSha256Text(hex) ? hex : std::string();
}

int CompareAssetNames(std::string_view a, std::string_view b) {
    // A case-blind pass by weight comes first, then length, then letter case as a tie-break, so
    // distinct names never compare equal. For example "a10" sorts before "a2" and "abc" before
    // "Abc".
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int wa = PrimaryWeight(static_cast<unsigned char>(a[i]));
        const int wb = PrimaryWeight(static_cast<unsigned char>(b[i]));
        if (wa != wb) return wa < wb ? -1 : 1;
    }
    // A proper prefix sorts first: "x.part_1" comes before "x.part_10".
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Equal but for letter case: lower case first, from the left.
    for (std::size_t i = 0; i < n; ++i) {
        // Characters with equal weights differ here only as two cases of one letter; the name with
        // the lower-case letter at the first such spot comes first.
        if (a[i] != b[i]) return (a[i] >= 'a' && a[i] <= 'z') ? -1 : 1;
    }
    return 0;
}

std::vector<const GithubAsset*> PartAssets(const GithubRelease& release, std::string_view name) {
    // An absent name matches nothing.
    if (name.empty()) return {};
    // Case is ignored for the name and for ".part_" alike, so "Data.bin" matches
    // "data.bin.PART_2".
    const std::string prefix = std::string(name) + ".part_";
    std::vector<const GithubAsset*> parts;
    for (const auto& asset : release.assets) {
        if (StartsWithIgnoreCase(asset.name, prefix)) parts.push_back(&asset);
    }
    // Distinct names never compare equal, so the stable sort keeps release order only for repeated
    // names.
    std::stable_sort(parts.begin(), parts.end(), [](const GithubAsset* x, const GithubAsset* y) {
        return CompareAssetNames(x->name, y->name) < 0;
    });
    return parts;
}

const GithubAsset* FindAsset(const GithubRelease& release, std::string_view name) {
    if (name.empty()) return nullptr;
    for (const auto& asset : release.assets) {
        // Exact, case-sensitive match; when names repeat, the first asset wins.
        if (asset.name == name) return &asset;
    }
    return nullptr;
}

AssetIndex::AssetIndex(const GithubRelease& release) {
    static constexpr std::string_view kPart = ".part_";
    byName_.reserve(release.assets.size());
    for (const auto& asset : release.assets) {
        // Empty names are neither mapped nor split, and Find refuses an empty name too.
        if (asset.name.empty()) continue;
        byName_.emplace(asset.name, &asset);  // the first of equal names wins, as in FindAsset
        std::string folded(asset.name);
        for (auto& c : folded) c = FoldAscii(c);
        // Each ".part_" in the name ends the name of an entry this asset is a part of.
        for (auto at = folded.find(kPart, 1); at != std::string::npos;
             at = folded.find(kPart, at + 1))
            partsByEntry_[folded.substr(0, at)].push_back(&asset);
    }
    // Sorted once here, so Parts only copies a ready list.
    for (auto& [entry, parts] : partsByEntry_)
        std::stable_sort(parts.begin(), parts.end(),
                         [](const GithubAsset* x, const GithubAsset* y) {
                             return CompareAssetNames(x->name, y->name) < 0;
                         });
}

const GithubAsset* AssetIndex::Find(std::string_view name) const {
    if (name.empty()) return nullptr;
    const auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}

std::vector<const GithubAsset*> AssetIndex::Parts(std::string_view name) const {
    if (name.empty()) return {};
    std::string folded(name);
    // Folded like the map keys, so the lookup ignores ASCII case.
    for (auto& c : folded) c = FoldAscii(c);
    const auto it = partsByEntry_.find(folded);
    return it == partsByEntry_.end() ? std::vector<const GithubAsset*>{} : it->second;
}

AssetLayout AssetIndex::Layout(std::string_view name) const {
    AssetLayout layout;
    layout.assets = Parts(name);
    // Parts come first: parts listed under the name make the layout chunked even when an asset of
    // that exact name exists.
    if (!layout.assets.empty()) {
        layout.chunked = true;
        return layout;
    }
    if (const auto* single = Find(name)) layout.assets.push_back(single);
    return layout;
}

AssetLayout AssetIndex::Layout(const IndexData& entry) const {
    return Layout(entry.name, entry.asset, entry.parts);
}

AssetLayout AssetIndex::Layout(std::string_view name, std::string_view asset,
                               const std::vector<IndexPart>& parts) const {
    // Without listed parts, an explicit asset name replaces the entry name, and that name's parts
    // are then tried before a single asset.
    if (parts.empty()) return Layout(asset.empty() ? name : asset);
    AssetLayout layout;
    layout.chunked = true;
    for (const auto& part : parts) {
        const GithubAsset* found = Find(part.asset);
        // One missing part voids the layout: chunked with no assets, so a partial set is never
        // returned.
        if (!found) return AssetLayout{true, {}};
        layout.assets.push_back(found);
    }
    return layout;
}

AssetLayout LayoutOf(const GithubRelease& release, std::string_view name) {
    AssetLayout layout;
    // The same steps as AssetIndex::Layout, but by scanning the release on each call instead of
    // using the maps.
    layout.assets = PartAssets(release, name);
    if (!layout.assets.empty()) {
        layout.chunked = true;
        return layout;
    }
    if (const auto* single = FindAsset(release, name)) layout.assets.push_back(single);
    return layout;
}

AssetLayout LayoutOf(const GithubRelease& release, const IndexData& entry) {
    return LayoutOf(release, entry.name, entry.asset, entry.parts);
}

AssetLayout LayoutOf(const GithubRelease& release, std::string_view name, std::string_view asset,
                     const std::vector<IndexPart>& parts) {
    // An explicit asset name replaces the entry name when no parts are listed.
    if (parts.empty()) return LayoutOf(release, asset.empty() ? name : asset);
    AssetLayout layout;
    layout.chunked = true;
    for (const auto& part : parts) {
        const GithubAsset* found = FindAsset(release, part.asset);
        // As in AssetIndex, a single missing part gives a chunked layout with no assets.
        if (!found) return AssetLayout{true, {}};
        layout.assets.push_back(found);
    }
    return layout;
}

}  // namespace veltra
