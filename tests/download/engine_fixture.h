#pragma once
// Shared pieces of the engine tests: a log capture, source files with a known pattern, and the
// local release server on 127.0.0.1 (support/served_release.h: in the test on Linux, the Linux
// server over loopback under Wine).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/logger.h"
#include "download/chunk_metadata_manager.h"
#include "download/download_engine.h"
#include "download/file_hasher.h"
#include "release/http_client.h"
#include "release/records.h"
#include "support/log_capture.h"
#include "support/served_release.h"
#include "support/temp_dir.h"

namespace veltra::download::test {

using veltra::test::ReadFile;
using veltra::test::SeenRequest;
using veltra::test::ServedRelease;
using veltra::test::ServedReleaseOptions;
using veltra::test::TempDir;

inline constexpr platform::FileTime kCreated = 1'700'000'000LL * platform::kTicksPerSecond;

using veltra::test::LogCapture;

// Deterministic bytes that differ at every offset of interest.
inline std::string Pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// The index entry of `content` published as one asset.
inline IndexData WholeEntry(const std::string& name, const std::string& content,
                            const std::string& dir = "") {
    const auto bytes = std::as_bytes(std::span(content.data(), content.size()));
    return IndexData{
        name, FileHasher::Digest(bytes.last(std::min<std::size_t>(bytes.size(), 65'536))), {}, dir};
}

// The index entry of `content` published as parts of `chunk` bytes.
inline IndexData ChunkedEntry(const std::string& name, const std::string& content,
                              std::int64_t chunk, const std::string& dir = "") {
    IndexData entry{name, "", {}, dir};
    const auto bytes = std::as_bytes(std::span(content.data(), content.size()));
    const auto n = FileHasher::ChunkCount(static_cast<std::int64_t>(content.size()), chunk);
    for (std::uint32_t k = 1; k <= n; ++k) {
        const auto end = std::min<std::size_t>(static_cast<std::size_t>(k * chunk), content.size());
        entry.hash_list.push_back(FileHasher::Digest(bytes.subspan(end - 65'536, 65'536)));
    }
    return entry;
}

}  // namespace veltra::download::test
