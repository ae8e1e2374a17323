#include "release/records.h"

#include <algorithm>

namespace veltra {
namespace {

using Json = nlohmann::json;

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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
    if (c >= '0' && c <= '9') return 0x100 + c;
    if (c >= 'a' && c <= 'z') return 0x200 + c;
    if (c >= 'A' && c <= 'Z') return 0x200 + (c - 'A' + 'a');
    if (c >= 0x80) return 0x300 + c;
    return c;
}

GithubAsset ReadAsset(const Json& value) {
    GithubAsset asset;
    json::ReadText(value, "name", asset.name);
    json::ReadUInt64(value, "size", asset.size);
    json::ReadText(value, "url", asset.url);
    json::ReadDateTime(value, "created_at", asset.createdAtTime);
    return asset;
}

IndexData ReadIndexEntry(const Json& value) {
    IndexData entry;
    json::ReadText(value, "name", entry.name);
    json::ReadText(value, "hash", entry.hash);
    json::ReadTextList(value, "hash_list", entry.hash_list);
    json::ReadText(value, "directory", entry.directory);
    return entry;
}

}  // namespace

GithubRelease ReadGithubRelease(std::string_view jsonText) {
    const Json document = json::Parse(jsonText);
    json::IsNullOr(document, Json::value_t::object, "the release");
    GithubRelease release;
    const auto assets = document.find("assets");
    if (assets == document.end() || json::IsNullOr(*assets, Json::value_t::array, "'assets'")) {
        return release;
    }
    release.assets.reserve(assets->size());
    for (const auto& item : *assets) {
        // A null element is an absent record: nothing to list.
        if (json::IsNullOr(item, Json::value_t::object, "an asset")) continue;
        release.assets.push_back(ReadAsset(item));
    }
    return release;
}

std::vector<IndexData> ReadIndex(std::string_view jsonText) {
    const Json document = json::Parse(jsonText);
    json::IsNullOr(document, Json::value_t::array, "the index");
    std::vector<IndexData> index;
    index.reserve(document.size());
    for (const auto& item : document) {
        if (json::IsNullOr(item, Json::value_t::object, "an index entry")) continue;
        index.push_back(ReadIndexEntry(item));
    }
    return index;
}

int CompareAssetNames(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int wa = PrimaryWeight(static_cast<unsigned char>(a[i]));
        const int wb = PrimaryWeight(static_cast<unsigned char>(b[i]));
        if (wa != wb) return wa < wb ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Equal but for letter case: lower case first, from the left.
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return (a[i] >= 'a' && a[i] <= 'z') ? -1 : 1;
    }
    return 0;
}

std::vector<const GithubAsset*> PartAssets(const GithubRelease& release, std::string_view name) {
    // An absent name matches nothing.
    if (name.empty()) return {};
    const std::string prefix = std::string(name) + ".part_";
    std::vector<const GithubAsset*> parts;
    for (const auto& asset : release.assets) {
        if (StartsWithIgnoreCase(asset.name, prefix)) parts.push_back(&asset);
    }
    std::stable_sort(parts.begin(), parts.end(), [](const GithubAsset* x, const GithubAsset* y) {
        return CompareAssetNames(x->name, y->name) < 0;
    });
    return parts;
}

const GithubAsset* FindAsset(const GithubRelease& release, std::string_view name) {
    if (name.empty()) return nullptr;
    for (const auto& asset : release.assets) {
        if (asset.name == name) return &asset;
    }
    return nullptr;
}

AssetLayout LayoutOf(const GithubRelease& release, std::string_view name) {
    AssetLayout layout;
    layout.assets = PartAssets(release, name);
    if (!layout.assets.empty()) {
        layout.chunked = true;
        return layout;
    }
    if (const auto* single = FindAsset(release, name)) layout.assets.push_back(single);
    return layout;
}

}  // namespace veltra
