#pragma once
// Sizes that tie the index's digests to the files on disk.

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltra::download {

// Length of one chunk of a chunked file, and the size above which a file is chunked.
// Decimal on purpose: the publishing tool splits at 2,000,000,000, not 2^31.
inline constexpr std::int64_t kChunkSize = 2'000'000'000;
// Length of every digested window (the tail of a file or of a chunk).
inline constexpr std::int64_t kChunkWindow = 65'536;
// A file is downloaded beside its target under the target's name plus this, and renamed into
// place once every byte of it is verified: unverified bytes never stand at the final path.
inline constexpr const char* kPartialSuffix = ".veltra-download";
inline std::string PartialPathOf(const std::string& target) {
    return target + kPartialSuffix;
}

// Size of the pooled blocks that carry received bytes of chunked files to the writer. Received
// data is gathered into full blocks so the writer makes few, large writes.
inline constexpr std::size_t kWriteBlockSize = 128 * 1024;

}  // namespace veltra::download
