#pragma once
// The release and index documents as plain records, their JSON reading, and the rule that ties an
// index entry to its release asset(s).

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "release/json_conventions.h"

namespace veltra {

// One file attached to the release.
struct GithubAsset {
    std::string name;
    std::uint64_t size = 0;
    // The asset's API address; GET with "Accept: application/octet-stream" returns its bytes.
    std::string url;
    // Upload time, UTC ticks ("created_at").
    platform::FileTime createdAtTime = json::kMinDateTime;
    // The service's digest of the asset's bytes, "sha256:<64 hex>"; empty (null) on assets
    // uploaded before the service computed digests.
    std::string digest{};
    // The asset's web address ("browser_download_url"): for a public repository it leads to the
    // bytes without a token and is not counted against the API's rate limit. Empty when absent.
    std::string browserDownloadUrl{};
};

// The lower-case hex SHA-256 carried by an asset's `digest`, or empty when it carries none (or a
// digest of another kind, or one that is not well formed).
std::string AssetSha256(const GithubAsset& asset);

// One release of the repository; every member of the service's document but "assets" is skipped.
struct GithubRelease {
    std::vector<GithubAsset> assets;
    std::string tagName;
    std::string name;                    // the release's title
    std::string body;                    // its notes, Markdown
    platform::FileTime publishedAt = 0;  // 0 when not given
};

// One part asset of a file published in parts (index version 2).
struct IndexPart {
    std::string asset;
    // 64 lower-case hex: the SHA-256 of this part's bytes; empty when not given.
    std::string sha256{};
};

// One file listed in index.json.
struct IndexData {
    std::string name;
    // Whole-file digest (files of at most one chunk).
    std::string hash;
    // Chunk digests, first chunk first (files larger than one chunk).
    std::vector<std::string> hash_list;
    // Relative to the game root; empty means the root itself.
    std::string directory;
    // Version 2 members, each optional (empty when absent).
    // 64 lower-case hex: the whole file's SHA-256, for files published as one asset.
    std::string sha256{};
    // The release asset's name when it differs from `name`.
    std::string asset{};
    // Files published as parts, in chunk order; when present these names are taken instead of
    // matching ".part_" names.
    std::vector<IndexPart> parts{};
};

// The files of an index, held compactly: the texts of every entry in one block, each entry a row
// of positions into it, and the rarely present chunk digests and part lists beside. An entry comes
// back as an IndexData value made on demand, or as views of its texts where no copy is wanted.
// An index of 700,000 entries takes about 80 bytes per entry this way, against some 240 as a list
// of IndexData.
class IndexFiles {
public:
    IndexFiles() = default;
    IndexFiles(std::initializer_list<IndexData> entries);
    // Implicit, like the list of entries it stands for.
    IndexFiles(const std::vector<IndexData>& entries);  // NOLINT(google-explicit-constructor)

    std::size_t size() const noexcept { return rows_.size(); }
    bool empty() const noexcept { return rows_.empty(); }
    IndexData operator[](std::size_t i) const;
    void push_back(const IndexData& entry);
    // Room for `entries` rows and `textBytes` bytes of their texts.
    void reserve(std::size_t entries, std::size_t textBytes = 0) {
        rows_.reserve(entries);
        text_.reserve(textBytes);
    }
    // Gives back the rows' spare room when it is more than an eighth; the texts keep theirs (see
    // ReadIndexDocument).
    void shrink_to_fit();
    std::vector<IndexData> ToVector() const;

    // Views of entry i's texts, valid while the list is not changed.
    std::string_view Name(std::size_t i) const { return View(rows_[i].name); }
    std::string_view Directory(std::size_t i) const { return View(rows_[i].directory); }
    std::string_view Hash(std::size_t i) const { return View(rows_[i].hash); }
    std::string_view Asset(std::size_t i) const { return View(rows_[i].asset); }
    std::string_view Sha256(std::size_t i) const { return View(rows_[i].sha256); }
    std::size_t HashListSize(std::size_t i) const {
        return rows_[i].more ? more_[rows_[i].more - 1].hashList.size() : 0;
    }
    const std::vector<IndexPart>& Parts(std::size_t i) const;
    // True when entry i holds exactly what `entry` holds.
    bool Same(std::size_t i, const IndexData& entry) const;

    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = IndexData;
        using difference_type = std::ptrdiff_t;
        using reference = IndexData;
        using pointer = void;
        const_iterator() = default;
        const_iterator(const IndexFiles* files, std::size_t at) : files_(files), at_(at) {}
        IndexData operator*() const { return (*files_)[at_]; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            auto before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }

    private:
        const IndexFiles* files_ = nullptr;
        std::size_t at_ = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, rows_.size()}; }

private:
    struct Text {
        std::uint32_t at = 0;
        std::uint32_t size = 0;
    };
    struct Row {
        Text name, hash, directory, asset, sha256;
        std::uint32_t more = 0;  // 1 + position in more_, or 0
    };
    struct More {
        std::vector<std::string> hashList;
        std::vector<IndexPart> parts;
    };
    std::string_view View(Text t) const { return {text_.data() + t.at, t.size}; }
    Text Add(std::string_view s);

    std::string text_;
    std::vector<Row> rows_;
    std::vector<More> more_;
};

// index.json as a whole. Version 1 is a bare array of entries (no version, no expiry); version 2
// is an object {"version": N, "expires": "...", "files": [...]}.
struct IndexDocument {
    // Grows with each release; compared against the highest one accepted before.
    std::optional<std::int64_t> version;
    // UTC ticks after which the index must not be trusted.
    std::optional<platform::FileTime> expires;
    IndexFiles files;
};

// Readers; both throw JsonError on a document that is not valid or does not fit the records.
GithubRelease ReadGithubRelease(std::string_view jsonText);
// Either version of index.json. A `sha256` that is not 64 lower-case hex characters, or a null
// element of `parts` (it would shift the chunk numbers), does not fit.
IndexDocument ReadIndexDocument(std::string_view jsonText);
// The files of either version.
std::vector<IndexData> ReadIndex(std::string_view jsonText);

// index.json version 2, with the launcher's JSON writing rules; optional members appear only when
// set, so a reader of version 1 entries finds the members it knows unchanged.
std::string WriteIndexDocument(const IndexDocument& document);

// True for 64 lower-case hexadecimal characters, the one accepted SHA-256 text.
bool IsSha256Text(std::string_view text);

// The release layout rule.
//
// The part assets of an entry are those named entry name + ".part_" + anything, compared ignoring
// letter case, ordered as text (a culture-style collation: case decides only between names that
// are otherwise equal, digits are not read as numbers, so part_10 comes before part_2). The list
// position, from 1, is the chunk number.
std::vector<const GithubAsset*> PartAssets(const GithubRelease& release, std::string_view name);
// The asset named exactly `name` (case-sensitive), or nullptr. An empty (absent) name matches
// nothing, here and in PartAssets.
const GithubAsset* FindAsset(const GithubRelease& release, std::string_view name);

struct AssetLayout {
    bool chunked = false;  // true when the entry is published as parts
    // The parts in chunk order, or the single asset; empty when the release has neither.
    std::vector<const GithubAsset*> assets;
};
AssetLayout LayoutOf(const GithubRelease& release, std::string_view name);
// The layout of an index entry: its `parts` in their order when listed (chunked; no assets at
// all when one of them is missing from the release), otherwise the rule above applied to its
// `asset`, or to its `name` when `asset` is empty.
AssetLayout LayoutOf(const GithubRelease& release, const IndexData& entry);
// The same from an entry's `name`, `asset` and `parts`.
AssetLayout LayoutOf(const GithubRelease& release, std::string_view name, std::string_view asset,
                     const std::vector<IndexPart>& parts);

// The same lookups over an index of the release's assets built once (linear in the asset count),
// so matching every index entry costs time linear in the entries. Borrows the release: keep it
// alive and unchanged while the index is used.
class AssetIndex {
public:
    explicit AssetIndex(const GithubRelease& release);
    const GithubAsset* Find(std::string_view name) const;
    std::vector<const GithubAsset*> Parts(std::string_view name) const;
    AssetLayout Layout(std::string_view name) const;
    // LayoutOf(release, entry): listed parts, then the entry's own asset name, then name matching.
    AssetLayout Layout(const IndexData& entry) const;
    // The same from an entry's `name`, `asset` and `parts`.
    AssetLayout Layout(std::string_view name, std::string_view asset,
                       const std::vector<IndexPart>& parts) const;

private:
    std::unordered_map<std::string_view, const GithubAsset*> byName_;
    // Parts by the entry name they belong to, ASCII-folded; each list in chunk order.
    std::unordered_map<std::string, std::vector<const GithubAsset*>> partsByEntry_;
};

// The text order used for part assets: negative, zero or positive like strcmp.
int CompareAssetNames(std::string_view a, std::string_view b);

// The name of the index asset itself.
inline constexpr std::string_view kIndexAssetName = "index.json";

}  // namespace veltra
