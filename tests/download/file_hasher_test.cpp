/*
 * Checks FileHasher's digests against a direct XXH3-64 reference written as 16 lowercase hex
 * digits. A whole-file digest covers only the last 65,536 bytes. Each chunk digest covers the
 * 65,536-byte window ending at the chunk's boundary, or at the file end for the last chunk.
 * ChunkCount rounds the length up to whole chunks, with at least one. A sparse 5,000,000,000-byte
 * file exercises the default chunk size.
 */
#include "download/file_hasher.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdio>
#include <numeric>

#include "support/temp_dir.h"

namespace veltra::download {
namespace {

// A linear congruential generator, taking bits above the low 16, so neighbouring bytes differ.
std::string Pattern(std::size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// "%016llx" keeps leading zeros, so every digest is exactly 16 characters; the buffer holds 16
// plus the terminator.
std::string Reference(std::string_view bytes) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(XXH3_64bits(bytes.data(), bytes.size())));
    return text;
}

TEST(FileHasherTest, DigestOfEmptyInputIsTheKnownValue) {
    EXPECT_EQ(FileHasher::Digest({}), "2d06800538d394c2");
}

TEST(FileHasherTest, WholeFileDigestCoversTheTailWindow) {
    test::TempDir dir;
    struct Case {
        std::size_t size;
        std::size_t skipped;
    };
    // Short files are hashed whole. For 65,537 bytes the first byte is skipped, and for 200,000
    // bytes the first 134,464 are.
    for (const Case c : {Case{0, 0}, Case{100, 0}, Case{65'536, 0}, Case{65'537, 1},
                         Case{200'000, 200'000 - 65'536}}) {
        const std::string content = Pattern(c.size);
        const auto path = dir.Write("f" + std::to_string(c.size), content);
        const std::string expected = Reference(std::string_view(content).substr(c.skipped));
        EXPECT_EQ(FileHasher::XxHashFromFile(path), expected) << c.size;
        const platform::File file(path, platform::OpenMode::Read);
        EXPECT_EQ(FileHasher::XxHashFromFile(file), expected) << c.size;
    }
}

TEST(FileHasherTest, ChunkWindowsEndAtChunkBoundariesOrTheFileEnd) {
    test::TempDir dir;
    // Small chunks stand in for 2,000,000,000: 3 chunks of 100,000 and a last one of 50,000.
    constexpr std::int64_t chunk = 100'000;
    const std::string content = Pattern(350'000);
    const auto path = dir.Write("big", content);
    const platform::File file(path, platform::OpenMode::Read);
    const auto window = [&](std::size_t end) {
        return Reference(std::string_view(content).substr(end - 65'536, 65'536));
    };

    // Window k ends at min(k × 100,000, 350,000). The fourth window therefore spans bytes 284,464
    // to 350,000.
    const auto list = FileHasher::XxHashFromChunkedFile(file, 4, chunk);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], window(100'000));
    EXPECT_EQ(list[1], window(200'000));
    EXPECT_EQ(list[2], window(300'000));
    EXPECT_EQ(list[3], window(350'000));
    for (std::uint32_t k = 1; k <= 4; ++k)
        EXPECT_EQ(FileHasher::XxHashFromChunk(file, k, chunk), list[k - 1]);
    // Past the last chunk: the file's last window.
    EXPECT_EQ(FileHasher::XxHashFromChunk(file, 9, chunk), window(350'000));
    // A chunk count of zero yields an empty list rather than an error.
    EXPECT_TRUE(FileHasher::XxHashFromChunkedFile(file, 0, chunk).empty());
    for (const auto& d : list)
        EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The default chunk is 2,000,000,000 bytes (see ChunkCount below). The marker's last byte lands at
// offset 1,999,999,999, the end of chunk one's window. Chunk three's window ends at the file end,
// 5,000,000,000, where only zeros lie.
TEST(FileHasherTest, ProductChunkWindowsOfASparseFile) {
    test::TempDir dir;
    const auto path = dir.File("sparse");
    {
        platform::File f(path, platform::OpenMode::CreateTruncate);
        f.SetLength(5'000'000'000ULL);
        const std::string marker = "tail-of-chunk-one";
        f.WriteAt(1'999'999'999ULL - marker.size() + 1,
                  std::as_bytes(std::span(marker.data(), marker.size())));
    }
    const platform::File file(path, platform::OpenMode::Read);
    std::string w1(65'536, '\0');
    const std::string marker = "tail-of-chunk-one";
    w1.replace(w1.size() - marker.size(), marker.size(), marker);
    EXPECT_EQ(FileHasher::XxHashFromChunk(file, 1), Reference(w1));
    EXPECT_EQ(FileHasher::XxHashFromChunk(file, 3), Reference(std::string(65'536, '\0')));
}

// A window starting before offset 0 throws. For example, 1,000 bytes with chunk 1 would start at
// -64,536, and chunk 0 ends at 0.
TEST(FileHasherTest, WindowBeforeTheFileStartFails) {
    test::TempDir dir;
    const auto path = dir.Write("small", Pattern(1000));
    const platform::File file(path, platform::OpenMode::Read);
    EXPECT_THROW(FileHasher::XxHashFromChunk(file, 1), platform::OsError);
    const auto big = dir.Write("big", Pattern(70'000));
    const platform::File bigFile(big, platform::OpenMode::Read);
    EXPECT_THROW(FileHasher::XxHashFromChunk(bigFile, 0), platform::OsError);
    EXPECT_THROW(FileHasher::XxHashFromFile(dir.File("missing")), platform::OsError);
}

TEST(FileHasherTest, ChunkCountOfLengths) {
    EXPECT_EQ(FileHasher::ChunkCount(2'000'000'000), 1u);
    EXPECT_EQ(FileHasher::ChunkCount(4'000'000'000), 2u);
    EXPECT_EQ(FileHasher::ChunkCount(4'000'000'001), 3u);
    EXPECT_EQ(FileHasher::ChunkCount(0, 65'536), 1u);
    // (2^63 − 1) / 2^40 rounds up to 2^23 = 8,388,608. A chunk size of zero or less throws
    // std::invalid_argument.
    EXPECT_EQ(FileHasher::ChunkCount(INT64_MAX, 1LL << 40), 8'388'608u);
    EXPECT_THROW(FileHasher::ChunkCount(100, 0), std::invalid_argument);
    EXPECT_THROW(FileHasher::ChunkCount(100, -1), std::invalid_argument);
}

}  // namespace
}  // namespace veltra::download
