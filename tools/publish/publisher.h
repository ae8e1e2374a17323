#pragma once
// The mod team's side of the release format: turns a game folder into index.json plus the assets
// to attach to the release (large files split into ".part_N" assets).

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "download/constants.h"
#include "release/records.h"
#include "uploader.h"

namespace veltra::publish {

class PublishError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The hosting service holds at most this many assets per release.
inline constexpr std::size_t kMaxReleaseAssets = 1000;

struct BuildOptions {
    std::string source;  // the game folder
    std::string output;  // receives index.json and assets/
    std::int64_t chunkSize = download::kChunkSize;
    // A previous release folder: unchanged files keep its asset names and bytes, changed files
    // get fresh asset names. Empty: a first release.
    std::string previous;
    // Or the live release read from the service (ReadLiveRelease): an unchanged file is one whose
    // bytes have the SHA-256 the live index (or the service's asset digest) gives for its assets,
    // each of the same size; it keeps their names, so `upload` never touches them. A file with
    // no digest to compare with counts as changed.
    std::optional<LiveRelease> live;
    // The index's `version`; the build time in seconds since 1970 when not given, so each
    // release's number is above the last.
    std::optional<std::int64_t> version;
    // The index's `expires` (UTC ticks); none when not given.
    std::optional<platform::FileTime> expires;
    // A secret key text (see release/index_signature.h): also writes index.json.sig.
    std::string signingKey;
    // Called once per file as it is published (relative path, bytes).
    std::function<void(const std::string&, std::uint64_t)> onFile;
};

// What a file is against the previous release.
enum class FileChange { New, Changed, Unchanged };

struct ChangedFile {
    std::string path;  // relative, with '/'
    std::uint64_t bytes = 0;
    FileChange change = FileChange::New;
};

struct BuildResult {
    std::vector<IndexData> index;
    std::int64_t version = 0;
    std::size_t assets = 0;
    std::uint64_t bytes = 0;
    // Against `previous` (every file New without one).
    std::vector<ChangedFile> files;
    std::vector<ChangedFile> removed;  // in the previous release, gone now
};

// Walks `source` (regular files, in a stable order), writes output/index.json and
// output/assets/ (every asset of the release, index.json among them). Asset names use only
// characters the hosting service keeps ([A-Za-z0-9._-], no leading or trailing dot) and are
// unique, so files of one name in different folders publish; an entry names its asset
// (`asset`, `parts`) when that differs from the file name. Throws PublishError, before anything
// is deleted or written, for an output inside the source or the source inside the output, an
// output folder holding anything but an earlier build, more assets than a release holds, and
// names the launcher would refuse. Only the output's earlier build is replaced.
BuildResult Build(const BuildOptions& options);

// True for an asset name the hosting service keeps as it is.
bool IsKeptAssetName(std::string_view name);

// `veltra-publish keygen KEYFILE`: a new signing key, the secret in KEYFILE (created readable by
// its owner only; an existing file is never replaced) and the public key line in KEYFILE.pub.
// Returns the public key line.
std::string WriteKeyPair(const std::string& keyFile);
// The secret key text held in a key file written by WriteKeyPair.
std::string ReadSecretKey(const std::string& keyFile);

// The index entry of one file: digest of its tail window, or of each chunk's tail window.
IndexData EntryFor(const std::string& path, const std::string& name, const std::string& directory,
                   std::int64_t chunkSize);

}  // namespace veltra::publish
