#pragma once
// The mod team's side of the release format: turns a game folder into index.json plus the assets
// to attach to the release (large files split into ".part_N" assets).

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "download/constants.h"
#include "release/records.h"

namespace veltra::publish {

class PublishError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct BuildOptions {
    std::string source;  // the game folder
    std::string output;  // receives index.json and assets/
    std::int64_t chunkSize = download::kChunkSize;
    // Called once per file as it is published (relative path, bytes).
    std::function<void(const std::string&, std::uint64_t)> onFile;
};

struct BuildResult {
    std::vector<IndexData> index;
    std::size_t assets = 0;
    std::uint64_t bytes = 0;
};

// Walks `source` (regular files, in a stable order), writes output/index.json and
// output/assets/ (every asset of the release, index.json among them). Throws PublishError for
// two files with the same name (assets are found by name alone) and for files named like the
// index. Existing output is replaced.
BuildResult Build(const BuildOptions& options);

// The index entry of one file: digest of its tail window, or of each chunk's tail window.
IndexData EntryFor(const std::string& path, const std::string& name, const std::string& directory,
                   std::int64_t chunkSize);

}  // namespace veltra::publish
