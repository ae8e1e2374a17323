#pragma once
// The engine's bytes against the installed release, before every start.
//
// What the installed release says the engine is (its SHA-256, per part for an engine published in
// parts) is kept in the launcher's folder ("engine.json"), so the check works offline. The
// record is written whenever the launcher has the release at hand and finds the engine on disk
// carrying that release's upload time and size: after a validation, a full check or a download.
// The record also remembers the size and modification time of the last file found to match, so
// an unchanged engine is not read again on every start.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "release/records.h"

namespace veltra {

// What the release says the engine's bytes are.
struct EngineDigest {
    struct Range {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::string sha256;  // 64 lower-case hex
        bool operator==(const Range&) const = default;
    };
    std::uint64_t size = 0;
    // One range for an engine published whole; one per part otherwise.
    std::vector<Range> ranges;
    bool operator==(const EngineDigest&) const = default;
};

// The index entry of the engine (folder "bin_x64", name "gamehost.exe", in any letter case and
// with either separator): its position in the index, or nothing when the index does not list it.
std::optional<std::size_t> FindEngineEntry(const IndexFiles& index);

// The release's digest of `entry`: the asset's `digest`, else the index's `sha256` (or
// `parts[i].sha256`), the same rule as the download's check. Nothing when the release has no
// asset for it or some asset has no SHA-256. Part i starts at i * `chunkSize`.
std::optional<EngineDigest> EngineDigestOf(const GithubRelease& release, const IndexData& entry,
                                           std::int64_t chunkSize);

enum class EngineVerdict {
    Matches,           // hashed now: every byte is the release's
    MatchesUnchanged,  // same size and modification time as when it last matched: not read again
    Differs,           // some bytes (or the size) are not the release's
    Unknown,           // no digest is known: never installed by the launcher, or no SHA-256
};

struct EngineCheck {
    EngineVerdict verdict = EngineVerdict::Unknown;
    // For people: the engine's SHA-256 (of the first range that differs) or its size ("N
    // bytes"), and what the release says instead.
    std::string actual;
    std::string expected;
};

// The record in `launcherDir` ("engine.json").
class EngineRecord {
public:
    explicit EngineRecord(std::string launcherDir);

    static const char* FileName() noexcept { return "engine.json"; }
    const std::string& Path() const noexcept { return path_; }

    // The digest of the installed release, if one was recorded (a damaged record counts as none).
    std::optional<EngineDigest> Installed() const;

    // Records `digest` as the installed one when the engine at `enginePath` carries the release's
    // upload time `uploadTime` and its size: the launcher installed, validated or re-stamped it as
    // that release's. Otherwise the record stays as it is (the player has not updated yet).
    // Returns whether it recorded.
    bool RememberInstalled(const EngineDigest& digest, platform::FileTime uploadTime,
                           const std::string& enginePath) const;

    // The engine at `enginePath` against the recorded digest. Hashes it unless its size and
    // modification time are those it had when it last matched; a fresh match is remembered.
    // Throws when the engine cannot be read.
    EngineCheck Check(const std::string& enginePath) const;

private:
    struct Verified {
        std::uint64_t size = 0;
        platform::FileTime modified = 0;
        std::vector<std::string> sha256;  // the digests it matched
    };
    struct Contents {
        std::optional<EngineDigest> installed;
        std::optional<Verified> verified;
    };
    Contents Load() const;
    void Save(const Contents& contents) const;

    std::string path_;
};

}  // namespace veltra
