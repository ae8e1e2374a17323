#pragma once
// Whether a fetched index.json may be used: its signature when keys are pinned, its expiry, and
// its version against the highest one accepted before for the repository. Checked right after
// the index is read, before anything is written to the game folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "release/records.h"

namespace veltra {

enum class IndexRefusal {
    Unsigned,      // keys are pinned and the release has no "index.json.sig"
    BadSignature,  // the signature is malformed or no pinned key verifies it
    Expired,       // `expires` has passed
    Downgrade,     // `version` is below (or lacks) the highest one accepted before
};

// An index the launcher will not use. Nothing has been written when it is raised.
class IndexRefusedError : public std::runtime_error {
public:
    IndexRefusedError(IndexRefusal reason, std::optional<std::int64_t> offered,
                      std::optional<std::int64_t> accepted,
                      std::optional<platform::FileTime> expires);
    IndexRefusal Reason() const noexcept { return reason_; }
    // The index's version, and the highest one accepted before (Downgrade).
    std::optional<std::int64_t> OfferedVersion() const noexcept { return offered_; }
    std::optional<std::int64_t> AcceptedVersion() const noexcept { return accepted_; }
    // When the index expired (Expired).
    std::optional<platform::FileTime> Expires() const noexcept { return expires_; }

private:
    IndexRefusal reason_;
    std::optional<std::int64_t> offered_, accepted_;
    std::optional<platform::FileTime> expires_;
};

// The English message of a refusal (what() of the error): what happened, that the installed game
// is untouched, and what the player can do.
std::string IndexRefusalText(IndexRefusal reason, std::optional<std::int64_t> offered,
                             std::optional<std::int64_t> accepted,
                             std::optional<platform::FileTime> expires);

// The highest index version accepted per repository, in a small JSON file in the launcher's
// folder ({"owner/name": 7}). A missing or unreadable file holds nothing.
class AcceptedVersions {
public:
    explicit AcceptedVersions(std::string path) : path_(std::move(path)) {}
    std::optional<std::int64_t> Get(const std::string& repository) const;
    // Records `version` for the repository (replacing the one held), written atomically.
    void Set(const std::string& repository, std::int64_t version) const;

private:
    std::string path_;
};

struct IndexTrustPolicy {
    std::vector<std::string> publicKeys;  // empty: signatures are not required
    bool allowDowngrade = false;          // the player asked for an older or expired index
    std::string acceptedVersionsFile;     // empty: versions are not tracked
    std::string repository;
};

// Checks a fetched index. `signature` is the content of "index.json.sig", or nothing when the
// release has none. On acceptance the version is recorded (a downgrade the player allowed
// becomes the new mark) and the parsed document is returned; otherwise IndexRefusedError.
// JsonError when the bytes are not an index.
IndexDocument AcceptIndex(std::string_view indexBytes, const std::optional<std::string>& signature,
                          const IndexTrustPolicy& policy, platform::FileTime now);

}  // namespace veltra
