/*
 * Checks the SHA-256 wrapper against known digests, both in one call and when the same input
 * arrives in irregular pieces, and checks that moves carry the running state while FinalHex and
 * Reset start a new message. A fixture writes a 3 MiB random file so OfFileRange and
 * UpdateFromFile can be compared with hashing the same bytes in memory, including stop requests
 * and progress reports, and on non-Windows builds with the sha256sum tool.
 */
#include "download/sha256.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/subprocess.h"
#endif

namespace veltra::download {
namespace {

// Views the string's characters as bytes without copying; the span borrows s.
std::span<const std::byte> Bytes(const std::string& s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

TEST(Sha256, KnownVectors) {
    struct Case {
        std::string input;
        const char* hex;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sha256::Hex(Bytes(c.input)), c.hex) << c.input.size() << " bytes";
        // Fed in uneven pieces, the digest is the same.
        Sha256 sha;
        // Piece sizes grow 1, 4, 13, 40, 121 and on, so piece ends fall at varied offsets; substr
        // clips the last piece, and for "abc" the pieces are "a" then "bc".
        for (std::size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 + 1) {
            sha.Update(std::string_view(c.input).substr(at, step));
        }
        EXPECT_EQ(sha.FinalHex(), c.hex) << c.input.size() << " bytes in pieces";
    }
}

TEST(Sha256, FinalStartsOverAndMovesKeepTheState) {
    Sha256 sha;
    sha.Update(std::string_view("ab"));
    Sha256 moved = std::move(sha);
    moved.Update(std::string_view("c"));
    EXPECT_EQ(moved.FinalHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // After Final the object hashes a new message.
    EXPECT_EQ(moved.FinalHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    moved.Update(std::string_view("junk"));
    // Reset discards the unfinished "junk" so the next digest covers "abc" alone.
    moved.Reset();
    moved.Update(std::string_view("abc"));
    EXPECT_EQ(moved.FinalHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class Sha256File : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed seed gives the same content every run; the size leaves a 4,321-byte tail after
        // the last whole mebibyte.
        std::mt19937 rng(7);
        content_.resize(3 * 1024 * 1024 + 4321);
        for (char& c : content_) c = static_cast<char>(rng());
        path_ = dir_.Write("data.bin", content_);
    }
    test::TempDir dir_;
    std::string content_;
    std::string path_;
};

TEST_F(Sha256File, RangesMatchTheSameBytesHashedInMemory) {
    const platform::File file(path_, platform::OpenMode::Read);
    struct Range {
        std::uint64_t offset, length;
    };
    // Empty, inside one block, across block ends, the whole file, the tail.
    for (const Range r : {Range{0, 0}, Range{5, 100}, Range{1024 * 1024 - 3, 1024 * 1024 + 6},
                          Range{0, content_.size()}, Range{content_.size() - 4321, 4321}}) {
        // The third range starts three bytes before the first mebibyte and ends three bytes after
        // the second.
        EXPECT_EQ(Sha256::OfFileRange(file, r.offset, r.length),
                  Sha256::Hex(Bytes(content_.substr(r.offset, r.length))))
            << r.offset << "+" << r.length;
    }
    // A range past the end is an error, not a digest of fewer bytes.
    EXPECT_THROW(Sha256::OfFileRange(file, content_.size() - 10, 11), std::runtime_error);
}

TEST_F(Sha256File, ReportsProgressAndStopsWhenAsked) {
    const platform::File file(path_, platform::OpenMode::Read);
    std::stop_source stop;
    std::vector<std::uint64_t> seen;
    Sha256 sha;
    const bool finished =
        sha.UpdateFromFile(file, 0, content_.size(), stop.get_token(), [&](std::uint64_t done) {
            seen.push_back(done);
            if (seen.size() == 2) stop.request_stop();
        });
    EXPECT_FALSE(finished);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_LT(seen[0], seen[1]);
    EXPECT_LT(seen[1], content_.size());

    seen.clear();
    Sha256 whole;
    // A default stop token never stops, so the run completes and the last report equals the file
    // size.
    EXPECT_TRUE(whole.UpdateFromFile(file, 0, content_.size(), {},
                                     [&](std::uint64_t done) { seen.push_back(done); }));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), content_.size());
    EXPECT_EQ(whole.FinalHex(), Sha256::Hex(Bytes(content_)));
}

#ifndef _WIN32
TEST_F(Sha256File, AgreesWithSha256sum) {
    // sha256sum prints the 64 hex digits first, followed by the file name.
    const auto result = test::Run({"/usr/bin/sha256sum", path_});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const platform::File file(path_, platform::OpenMode::Read);
    EXPECT_EQ(result.out.substr(0, 64), Sha256::OfFileRange(file, 0, content_.size()));
}
#endif

}  // namespace
}  // namespace veltra::download
