/*
 * Computes XXH3-64 digests of file windows, each being the last bytes (at most kChunkWindow of
 * them) before a given end, read with one positioned read. A whole file's window ends at its
 * length, and a chunked file's k-th window ends at k times chunkSize, clamped to the length.
 * Digest writes the hash as 16 lowercase hex digits, and ChunkCount gives the number of chunks in
 * a length.
 */
#include "download/file_hasher.h"

#include <xxhash.h>

#include <algorithm>
#include <stdexcept>

namespace veltra::download {

namespace {

void ReadWindow(const platform::File& file, std::int64_t end, std::span<std::byte> buffer) {
    const auto windowLength = static_cast<std::int64_t>(buffer.size());
    // The window must start at or after offset 0, and a read returning fewer bytes than the buffer
    // holds throws.
    if (end < windowLength)
        throw platform::OsError("Can't seek before the beginning of '" + file.Path() + "'", 22);
    const std::size_t got = file.ReadAt(static_cast<std::uint64_t>(end - windowLength), buffer);
    if (got != buffer.size())
        throw platform::OsError("Unexpected end of file while reading '" + file.Path() + "'", 0);
}

std::int64_t WindowEnd(std::uint32_t k, std::int64_t chunkSize, std::int64_t length) {
    // Part k's window ends where part k ends: with chunkSize 10 and length 25, k=3 ends at 25, not
    // 30.
    return std::min(static_cast<std::int64_t>(k) * chunkSize, length);
}

}  // namespace

std::string FileHasher::Digest(std::span<const std::byte> data) {
    XXH64_canonical_t canonical;
    // The canonical form holds the hash big-endian, so the text reads as the number in hex.
    XXH64_canonicalFromHash(&canonical, XXH3_64bits(data.data(), data.size()));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(16, '0');
    for (std::size_t i = 0; i < 8; ++i) {
        text[2 * i] = kHex[canonical.digest[i] >> 4];
        text[2 * i + 1] = kHex[canonical.digest[i] & 0x0f];
    }
    return text;
}

std::string FileHasher::XxHashFromFile(const platform::File& file) {
    return XxHashFromFile(file, static_cast<std::int64_t>(file.Size()));
}

std::string FileHasher::XxHashFromFile(const platform::File& file, std::int64_t length) {
    // A file shorter than the window is hashed whole, and reading stops at `length`, not at the
    // file's size.
    const std::int64_t n = std::min(length, kChunkWindow);
    std::vector<std::byte> buffer(static_cast<std::size_t>(n));
    ReadWindow(file, length, buffer);
    return Digest(buffer);
}

std::string FileHasher::XxHashFromFile(const std::string& path) {
    const platform::File file(path, platform::OpenMode::Read);
    return XxHashFromFile(file);
}

std::string FileHasher::XxHashFromChunk(const platform::File& file, std::uint32_t k,
                                        std::int64_t chunkSize) {
    // The buffer is always a full window, so a chunk whose end lies below kChunkWindow makes
    // ReadWindow throw.
    std::vector<std::byte> buffer(static_cast<std::size_t>(kChunkWindow));
    ReadWindow(file, WindowEnd(k, chunkSize, static_cast<std::int64_t>(file.Size())), buffer);
    return Digest(buffer);
}

std::vector<std::string> FileHasher::XxHashFromChunkedFile(const platform::File& file,
                                                           std::uint32_t n,
                                                           std::int64_t chunkSize) {
    std::vector<std::string> digests;
    if (n == 0) return digests;
    digests.reserve(n);
    const auto length = static_cast<std::int64_t>(file.Size());
    std::vector<std::byte> buffer(static_cast<std::size_t>(kChunkWindow));
    for (std::uint32_t k = 1; k <= n; ++k) {
        ReadWindow(file, WindowEnd(k, chunkSize, length), buffer);
        digests.push_back(Digest(buffer));
    }
    return digests;
}

std::uint64_t FileHasher::WindowHashBelow(const platform::File& file, std::int64_t floor,
                                          std::int64_t end) {
    // The window never reaches below `floor`: with floor 100, end 150 and a larger window, only
    // bytes 100 to 149 are hashed, and the raw 64-bit value is returned.
    const std::int64_t begin = std::max(floor, end - kChunkWindow);
    if (begin < 0 || end < begin) throw std::invalid_argument("Bad window");
    std::vector<std::byte> buffer(static_cast<std::size_t>(end - begin));
    ReadWindow(file, end, buffer);
    return XXH3_64bits(buffer.data(), buffer.size());
}

std::uint32_t FileHasher::ChunkCount(std::int64_t length, std::int64_t chunkSize) {
    if (chunkSize <= 0) throw std::invalid_argument("The chunk size must be positive");
    // Any length up to one chunk, zero included, is one chunk; length 25 with chunkSize 10 gives
    // 24/10+1 = 3.
    if (length <= chunkSize) return 1;
    const std::int64_t count = (length - 1) / chunkSize + 1;
    if (count > static_cast<std::int64_t>(UINT32_MAX))
        throw std::invalid_argument("Too many chunks");
    return static_cast<std::uint32_t>(count);
}

}  // namespace veltra::download
