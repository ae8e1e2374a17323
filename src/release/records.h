#pragma once
// The release and index documents as plain records, their JSON reading, and the rule that ties an
// index entry to its release asset(s).

#include <cstdint>
#include <string>
#include <string_view>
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
};

// One release of the repository; every member of the service's document but "assets" is skipped.
struct GithubRelease {
    std::vector<GithubAsset> assets;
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
};

// Readers; both throw JsonError on a document that is not valid or does not fit the records.
GithubRelease ReadGithubRelease(std::string_view jsonText);
std::vector<IndexData> ReadIndex(std::string_view jsonText);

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

// The text order used for part assets: negative, zero or positive like strcmp.
int CompareAssetNames(std::string_view a, std::string_view b);

// The name of the index asset itself.
inline constexpr std::string_view kIndexAssetName = "index.json";

}  // namespace veltra
