#pragma once
// Digests of 64 KiB windows: the tail of a file, or the tail of each chunk of a chunked file.
// XXH3-64 with seed 0, written as 16 lower-case hex digits, most significant byte first.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "download/constants.h"
#include "platform/platform.h"

namespace veltra::download {

class FileHasher {
public:
    // Digest text of arbitrary bytes.
    static std::string Digest(std::span<const std::byte> data);

    // Digest of the last min(length, 64 KiB) bytes of the file.
    static std::string XxHashFromFile(const platform::File& file);
    // Same, for a file whose length the caller has just read (one system call less).
    static std::string XxHashFromFile(const platform::File& file, std::int64_t length);
    // Same, for a file opened (read-only) and closed here.
    static std::string XxHashFromFile(const std::string& path);
    // Digest of the 64 KiB window ending at min(k * chunkSize, length); k counts from 1.
    // Throws when the window would start before the file (k == 0 or a file under 64 KiB) or
    // when the file is shorter than the window needs.
    static std::string XxHashFromChunk(const platform::File& file, std::uint32_t k,
                                       std::int64_t chunkSize = kChunkSize);
    // Digests of chunks 1..n, in order; reuses one buffer.
    static std::vector<std::string> XxHashFromChunkedFile(const platform::File& file,
                                                          std::uint32_t n,
                                                          std::int64_t chunkSize = kChunkSize);

    // XXH3-64 of the file's bytes [max(floor, end - 64 KiB), end), as a number.
    static std::uint64_t WindowHashBelow(const platform::File& file, std::int64_t floor,
                                         std::int64_t end);

    // Chunks a file of `length` bytes occupies (1 for anything up to chunkSize).
    static std::uint32_t ChunkCount(std::int64_t length, std::int64_t chunkSize = kChunkSize);
};

}  // namespace veltra::download
