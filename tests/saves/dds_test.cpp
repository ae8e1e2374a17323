/*
 * Tests DecodeDds and ReadDdsFile on small DDS fixtures. Each supported layout must decode to a
 * stored dump of the expected bytes, and 24-bit and block-compressed files come out as 32-bit
 * Bgra32. Unsupported formats, every truncation and headers that contradict the data must throw
 * DdsError. Randomly mutated headers must either decode to a self-consistent image or throw. Each
 * fixture is read whole by Bytes and may be edited at header byte offsets before it is decoded.
 */
#include "saves/dds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "support/temp_dir.h"

namespace veltra::saves {
namespace {

// The fixtures sit beside this file. Found from the tests' folder, not __FILE__: a compiler cache
// that shares objects between checkouts rewrites source paths relative to the build folder.
const std::string kFixtures = std::string(VELTRA_TEST_FIXTURES) + "/../saves/fixtures/";

// Bytes reads a whole fixture as std::byte. A missing file records a test failure and returns an
// empty vector instead of ending the test.
std::vector<std::byte> Bytes(const std::string& name) {
    std::ifstream in(kFixtures + name, std::ios::binary);
    EXPECT_TRUE(in) << "missing fixture " << name;
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::byte> out(chars.size());
    std::memcpy(out.data(), chars.data(), chars.size());
    return out;
}

// The fields are the fixture's base name, the layout DecodeDds should report, and the row stride
// in bytes for width 7. The stride is 7 times the bytes per pixel: 7 for one byte, 14 for two, 28
// for four.
struct Layout {
    const char* file;
    DdsLayout layout;
    std::uint32_t stride;
};
// PrintTo makes gtest show the fixture name in failure messages instead of raw struct bytes.
void PrintTo(const Layout& l, std::ostream* os) {
    *os << l.file;
}

// Every fixture is 7x5 (partial 4x4 blocks at the right and bottom edges). The expected pixels
// are the stored ones for the layouts handed on as they are, and ImageMagick's own decoding
// for the 24-bit expansion and the block-compressed files.
class DdsLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(DdsLayouts, DecodesToTheExpectedPixels) {
    const Layout& c = GetParam();
    const DdsImage img = DecodeDds(Bytes(std::string(c.file) + ".dds"));
    EXPECT_EQ(img.width, 7u);
    EXPECT_EQ(img.height, 5u);
    EXPECT_EQ(img.layout, c.layout);
    EXPECT_EQ(img.stride, c.stride);
    const auto expected = Bytes(std::string(c.file) + ".expected");
    ASSERT_EQ(img.pixels.size(), expected.size());
    // The pixel index divides the byte index by bytes per pixel (stride/7). For bgra32, byte 30 is
    // pixel 7, the first pixel of the second row.
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(static_cast<int>(img.pixels[i]), static_cast<int>(expected[i]))
            << "byte " << i << " (pixel " << i / (c.stride / 7) << ")";
}

// bgr24 and every BC variant expand to Bgra32 with stride 28. The name function makes each fixture
// name the test's name.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, DdsLayouts,
    ::testing::Values(Layout{"grey8", DdsLayout::Grey8, 7}, Layout{"rgb565", DdsLayout::Rgb565, 14},
                      Layout{"argb4444", DdsLayout::Argb4444, 14},
                      Layout{"bgr24", DdsLayout::Bgra32, 28},
                      Layout{"bgra32", DdsLayout::Bgra32, 28}, Layout{"bc1", DdsLayout::Bgra32, 28},
                      Layout{"bc1_dx10", DdsLayout::Bgra32, 28},
                      Layout{"bc2", DdsLayout::Bgra32, 28}, Layout{"bc3", DdsLayout::Bgra32, 28}),
    [](const ::testing::TestParamInfo<Layout>& p) { return std::string(p.param.file); });

// A BC1 block holds two 16-bit colours, then 2-bit indices with the lowest bits first. Here c0 is
// 0x0000 (black) and c1 is 0xFFFF (white), so c0 <= c1 selects the three-colour mode. The first
// index byte, 0b11100100, gives pixels 0 to 3 the indices 0, 1, 2 and 3.
TEST(Dds, Bc1TransparentModeGivesTransparentBlack) {
    // One 4x4 block, c0 <= c1: index 3 is transparent black, index 2 the midpoint.
    auto file = Bytes("bc1.dds");
    // The file is cut to the 128-byte magic and header plus one 8-byte block.
    file.resize(128 + 8);
    file[16] = std::byte{4};  // width 4
    file[12] = std::byte{4};  // height 4
    // The three 0xFF index bytes give index 3, transparent black, to pixels 4 to 15.
    const std::uint8_t block[8] = {0x00, 0x00, 0xFF, 0xFF, 0b11100100, 0xFF, 0xFF, 0xFF};
    std::memcpy(file.data() + 128, block, 8);
    const auto img = DecodeDds(file);
    auto px = [&](int i) {
        return std::vector<int>{
            static_cast<int>(img.pixels[i * 4]), static_cast<int>(img.pixels[i * 4 + 1]),
            static_cast<int>(img.pixels[i * 4 + 2]), static_cast<int>(img.pixels[i * 4 + 3])};
    };
    EXPECT_EQ(px(0), (std::vector<int>{0, 0, 0, 255}));
    EXPECT_EQ(px(1), (std::vector<int>{255, 255, 255, 255}));
    EXPECT_EQ(px(2), (std::vector<int>{127, 127, 127, 255}));
    EXPECT_EQ(px(3), (std::vector<int>{0, 0, 0, 0}));
}

// Offset 84 is the pixel-format FourCC. In a DX10 file, byte 128 starts the extended header's DXGI
// format field.
TEST(Dds, RefusesUnsupportedLayouts) {
    EXPECT_THROW(DecodeDds(Bytes("argb1555.dds")), DdsError);
    auto file = Bytes("bc1.dds");
    std::memcpy(file.data() + 84, "ATI2", 4);  // BC5: not a screenshot format we read
    EXPECT_THROW(DecodeDds(file), DdsError);
    auto dx10 = Bytes("bc1_dx10.dds");
    dx10[128] = std::byte{98};  // DXGI BC7
    EXPECT_THROW(DecodeDds(dx10), DdsError);
}

// Every prefix shorter than the whole file, down to zero bytes, must throw DdsError; none may
// decode partly.
TEST(Dds, EveryTruncationIsRefused) {
    for (const char* name : {"bgra32.dds", "bc1_dx10.dds", "bc3.dds", "grey8.dds"}) {
        const auto file = Bytes(name);
        for (std::size_t len = 0; len < file.size(); ++len)
            EXPECT_THROW(DecodeDds(std::span(file).first(len)), DdsError)
                << name << " cut to " << len;
    }
}

// The offsets are height (12), width (16), header size (4) and pixel-format size (76). The values
// claim dimensions larger than the data holds, dimensions large enough to overflow size
// arithmetic, zero height, or sizes other than the standard 124 and 32.
TEST(Dds, HeadersThatLieAboutTheirSizeAreRefused) {
    struct Lie {
        std::size_t offset;
        std::uint32_t value;
    };
    for (const Lie lie : {Lie{12, 9}, Lie{16, 9}, Lie{12, 0xFFFFFFFF}, Lie{16, 0x80000000},
                          Lie{12, 0}, Lie{4, 200}, Lie{76, 16}}) {
        auto file = Bytes("bc3.dds");
        std::memcpy(file.data() + lie.offset, &lie.value, 4);
        EXPECT_THROW(DecodeDds(file), DdsError) << "offset " << lie.offset << " = " << lie.value;
    }
    // 300 zero bytes have no magic, so they are refused however long they are.
    EXPECT_THROW(DecodeDds(std::vector<std::byte>(300, std::byte{0})), DdsError) << "no magic";
}

// The fixed seed makes all 4000 rounds repeatable. Edits fall within the first 148 bytes, the
// 128-byte header plus a 20-byte DX10 extension.
TEST(Dds, MutatedHeadersNeverReadOutOfBounds) {
    // Runs under AddressSanitizer in the sanitizer build: any stray read fails there.
    std::mt19937 rng(20261216);
    const char* names[] = {"grey8.dds", "rgb565.dds",   "argb4444.dds", "bgr24.dds", "bgra32.dds",
                           "bc1.dds",   "bc1_dx10.dds", "bc2.dds",      "bc3.dds"};
    const std::uint8_t interesting[] = {0, 1, 3, 4, 8, 0x10, 0x20, 0x40, 0x7F, 0x80, 0xFF};
    int decoded = 0, refused = 0;
    for (int round = 0; round < 4000; ++round) {
        auto file = Bytes(names[round % std::size(names)]);
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = rng() % std::min<std::size_t>(file.size(), 148);
            file[at] = std::byte{rng() % 2 ? interesting[rng() % std::size(interesting)]
                                           : static_cast<std::uint8_t>(rng())};
        }
        // A quarter of the rounds also cut the file to a random shorter length.
        if (rng() % 4 == 0) file.resize(rng() % file.size());
        // A fresh, exactly sized buffer so the sanitizer sees reads past its end.
        std::vector<std::byte> exact(file.begin(), file.end());
        try {
            const auto img = DecodeDds(exact);
            ++decoded;
            // A decoded image must be self-consistent: a nonzero width, a stride of at least the
            // width, and exactly stride times height pixel bytes.
            ASSERT_GT(img.width, 0u);
            ASSERT_GE(img.stride, img.width);
            ASSERT_EQ(img.pixels.size(), static_cast<std::size_t>(img.stride) * img.height);
        } catch (const DdsError&) {
            ++refused;
        }
    }
    // Both counts must pass 100, showing that the mutations give both outcomes rather than only
    // refusals.
    EXPECT_GT(decoded, 100) << "the mutations should leave many files readable";
    EXPECT_GT(refused, 100);
}

// A missing file, a folder and content that is not DDS must all surface as DdsError.
TEST(Dds, ReadsFilesAndReportsUnreadableOnesAsDdsErrors) {
    EXPECT_EQ(ReadDdsFile(kFixtures + "bc2.dds").width, 7u);
    test::TempDir dir;
    EXPECT_THROW(ReadDdsFile(dir.File("missing.dds")), DdsError);
    EXPECT_THROW(ReadDdsFile(dir.Str()), DdsError) << "a folder";
    EXPECT_THROW(ReadDdsFile(dir.Write("save.sav", "not an image at all")), DdsError);
}

}  // namespace
}  // namespace veltra::saves
