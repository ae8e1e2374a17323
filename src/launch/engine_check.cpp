/*
 * Finds the game engine's executable in a release index and derives, from the release's assets,
 * the SHA-256 ranges that describe it. These ranges are kept in a JSON record in the launcher
 * folder, along with the size, modification time and digests of the last file that matched them.
 * Check compares a file on disk with the record: a wrong size differs at once, and a matching
 * stored verification skips hashing. Otherwise every range is hashed, and a full match is written
 * back as the new verification. Every write replaces the record through a temporary file.
 */
#include "launch/engine_check.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <span>

#include "app/logger.h"
#include "app/static_globals.h"
#include "download/sha256.h"
#include "release/json_conventions.h"

namespace veltra {
namespace {

constexpr std::string_view kEngineFolder = "bin_x64";

// Lower-cases ASCII A–Z only; every other byte, including UTF-8 sequences, must match exactly.
char Fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Fold(x) == Fold(y); });
}

// "bin_x64", "bin_x64/", "\\bin_x64\\" and "./bin_x64" all name the engine's folder.
bool IsEngineFolder(std::string directory) {
    // Backslashes are converted first so the trimming below handles both separators. Example:
    // ".//bin_x64" loses "./" and then "/", leaving "bin_x64".
    std::replace(directory.begin(), directory.end(), '\\', '/');
    while (directory.starts_with("./")) directory.erase(0, 2);
    while (directory.starts_with('/')) directory.erase(0, 1);
    while (directory.ends_with('/')) directory.pop_back();
    return SameText(directory, kEngineFolder);
}

std::string ReadWholeFile(const std::string& path) {
    const platform::FileInfo info = platform::Stat(path);
    // A missing path or a directory gives empty text, which Load treats as no record.
    if (!info.exists || info.isDirectory) return {};
    const platform::File file(path, platform::OpenMode::Read);
    std::string text(static_cast<std::size_t>(file.Size()), '\0');
    // Shrinks to the bytes actually read, in case the file got shorter after Size.
    text.resize(file.ReadAt(0, std::as_writable_bytes(std::span(text))));
    return text;
}

std::vector<std::string> Digests(const EngineDigest& digest) {
    std::vector<std::string> list;
    // Keeps the order of the ranges; Check compares this list element by element with the stored
    // verification.
    for (const auto& r : digest.ranges) list.push_back(r.sha256);
    return list;
}

}  // namespace

// Returns the first entry whose name and folder both match, ignoring ASCII case.
std::optional<std::size_t> FindEngineEntry(const IndexFiles& index) {
    const std::string& exe = StaticGlobals::Names::EngineExe();
    for (std::size_t i = 0; i < index.size(); ++i)
        if (SameText(index.Name(i), exe) && IsEngineFolder(std::string(index.Directory(i))))
            return i;
    return std::nullopt;
}

std::optional<EngineDigest> EngineDigestOf(const GithubRelease& release, const IndexData& entry,
                                           std::int64_t chunkSize) {
    const AssetLayout layout = LayoutOf(release, entry);
    if (layout.assets.empty() || chunkSize <= 0) return std::nullopt;
    EngineDigest digest;
    for (std::size_t k = 0; k < layout.assets.size(); ++k) {
        const GithubAsset& asset = *layout.assets[k];
        std::string sha256 = AssetSha256(asset);
        // The asset's own digest is preferred. Otherwise the entry's digest is used for a single
        // asset, or part k's digest for a chunked one.
        if (sha256.empty()) {
            if (!layout.chunked)
                sha256 = entry.sha256;
            else if (k < entry.parts.size())
                sha256 = entry.parts[k].sha256;
        }
        // Any range without a digest drops the whole result instead of returning a partial one.
        if (sha256.empty()) return std::nullopt;
        // Example: with a chunkSize of 100 MiB, asset 2 starts at 200 MiB; the size becomes the
        // largest end among the ranges.
        const std::uint64_t offset = layout.chunked ? k * static_cast<std::uint64_t>(chunkSize) : 0;
        digest.ranges.push_back({offset, asset.size, std::move(sha256)});
        digest.size = std::max(digest.size, offset + asset.size);
    }
    return digest;
}

EngineRecord::EngineRecord(std::string launcherDir) {
    // An empty launcherDir leaves path_ empty: Load then returns nothing and RememberInstalled
    // returns false.
    if (!launcherDir.empty())
        path_ = platform::PathToUtf8(platform::PathFromUtf8(launcherDir) / FileName());
}

EngineRecord::Contents EngineRecord::Load() const {
    Contents contents;
    if (path_.empty()) return contents;
    try {
        const std::string text = ReadWholeFile(path_);
        if (text.empty()) return contents;
        const auto doc = json::Parse(text);
        // Without "ranges", any stored verification is ignored as well.
        if (!doc.is_object() || !doc.contains("ranges")) return contents;
        EngineDigest digest;
        digest.size = json::UInt64Value(doc.at("size"), "size");
        for (const auto& r : doc.at("ranges")) {
            EngineDigest::Range range{json::UInt64Value(r.at("offset"), "offset"),
                                      json::UInt64Value(r.at("length"), "length"),
                                      r.at("sha256").get<std::string>()};
            // One malformed digest discards the whole record.
            if (!IsSha256Text(range.sha256)) return contents;
            digest.ranges.push_back(std::move(range));
        }
        if (digest.ranges.empty()) return contents;
        contents.installed = std::move(digest);
        if (doc.contains("verified")) {
            const auto& v = doc.at("verified");
            Verified verified{json::UInt64Value(v.at("size"), "size"),
                              json::Int64Value(v.at("modified"), "modified"),
                              v.at("sha256").get<std::vector<std::string>>()};
            contents.verified = std::move(verified);
        }
    } catch (const std::exception& e) {
        // A damaged record vouches for nothing: the engine starts unverified until the launcher
        // next validates the game and writes a good one.
        Logger::Warn("The record of the game's engine ({0}) could not be read: {1}", path_,
                     e.what());
        // Returns fresh empty contents, so nothing read before the failure is kept.
        return {};
    }
    return contents;
}

void EngineRecord::Save(const Contents& contents) const {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    if (contents.installed) {
        doc["size"] = contents.installed->size;
        nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
        for (const auto& r : contents.installed->ranges)
            ranges.push_back({{"offset", r.offset}, {"length", r.length}, {"sha256", r.sha256}});
        doc["ranges"] = std::move(ranges);
    }
    if (contents.verified)
        doc["verified"] = {{"size", contents.verified->size},
                           {"modified", contents.verified->modified},
                           {"sha256", contents.verified->sha256}};
    const std::filesystem::path target = platform::PathFromUtf8(path_);
    platform::CreateDirectories(platform::PathToUtf8(target.parent_path()));
    // Written beside under a name of its own and renamed over: a window and `veltra` (or a
    // validation and a start) may write it at once, and each reader sees one whole record.
    const std::string text = json::Write(doc);
    platform::ReplaceFileWith(path_, std::as_bytes(std::span(text)),
                              path_ + "." + std::to_string(std::random_device{}()) + ".tmp");
}

std::optional<EngineDigest> EngineRecord::Installed() const {
    return Load().installed;
}

bool EngineRecord::RememberInstalled(const EngineDigest& digest, platform::FileTime uploadTime,
                                     const std::string& enginePath) const {
    if (path_.empty()) return false;
    const auto info = platform::Stat(enginePath);
    // Records only when the file on disk has the digest's size and its last write time equals
    // uploadTime; otherwise returns false without writing.
    if (!info.exists || info.isDirectory || info.size != digest.size ||
        info.times.lastWrite != uploadTime)
        return false;
    Contents contents = Load();
    // An unchanged digest skips the write and keeps the existing verification.
    if (contents.installed == digest) return true;
    contents.installed = digest;
    // A match remembered for other digests says nothing about these.
    contents.verified.reset();
    Save(contents);
    return true;
}

EngineCheck EngineRecord::Check(const std::string& enginePath) const {
    const Contents contents = Load();
    if (!contents.installed) return {};
    const EngineDigest& digest = *contents.installed;
    const auto info = platform::Stat(enginePath);
    // The size check needs no read; the verdict carries the actual and the expected size as text.
    if (info.size != digest.size)
        return {EngineVerdict::Differs, std::to_string(info.size) + " bytes",
                std::to_string(digest.size) + " bytes"};
    const std::vector<std::string> digests = Digests(digest);
    // Size, modification time and digest list must all equal the stored verification to skip
    // hashing.
    if (contents.verified && contents.verified->size == info.size &&
        contents.verified->modified == info.times.lastWrite && contents.verified->sha256 == digests)
        return {EngineVerdict::MatchesUnchanged, digests.front(), digests.front()};
    {
        // The file is opened once for all the ranges, and each range is hashed on its own.
        const platform::File file(enginePath, platform::OpenMode::Read);
        for (const auto& range : digest.ranges) {
            const std::string actual =
                download::Sha256::OfFileRange(file, range.offset, range.length);
            // Stops at the first range that differs and reports its actual and expected digests.
            if (actual != range.sha256) return {EngineVerdict::Differs, actual, range.sha256};
        }
    }
    // The stat from before the read: a change while it was read shows as another time next time.
    Contents next = contents;
    next.verified = Verified{info.size, info.times.lastWrite, digests};
    try {
        Save(next);
    } catch (const std::exception& e) {
        // Only the shortcut is lost: the next start reads the engine again.
        Logger::Warn("The check of the game's engine could not be remembered ({0}): {1}", path_,
                     e.what());
    }
    // On a match, both digest fields carry the first range's digest.
    return {EngineVerdict::Matches, digests.front(), digests.front()};
}

}  // namespace veltra
