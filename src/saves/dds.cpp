/*
 * Decodes the first image of a DDS file into a DdsImage whose pixels the window can draw as they
 * are. DecodeDds checks the magic, the header size fields and the image sides. It then picks a
 * Source from the FourCC (DXT1 to DXT5, or a DX10 extension that Dx10Source maps) or from the RGB
 * and luminance bit masks (UncompressedSource). Before touching the pixel bytes it checks that the
 * data after the headers holds the whole first level. Grey8, Rgb565 and Argb4444 are copied
 * unchanged, 24- and 32-bit data gets opaque alpha where needed, and BC1/BC2/BC3 blocks are
 * expanded to BGRA by DecodeBlocks.
 */
#include "saves/dds.h"

#include <array>
#include <cstring>

#include "platform/platform.h"

namespace veltra::saves {
namespace {

// Layout of the file: "DDS " then a 124-byte header whose bytes 72..103 are the pixel format;
// with the FourCC "DX10" a 20-byte extension follows. Pixel data comes next.
constexpr std::size_t kMagicSize = 4;
// Both sizes are compared with the header's own size fields, so a header of any other layout is
// refused as damaged.
constexpr std::uint32_t kHeaderSize = 124;
constexpr std::uint32_t kPixelFormatSize = 32;
constexpr std::size_t kDx10Size = 20;

// Bits of the pixel format's flags word, read at header offset 76.
constexpr std::uint32_t kFlagAlphaPixels = 0x1;
constexpr std::uint32_t kFlagFourCC = 0x4;
constexpr std::uint32_t kFlagRgb = 0x40;
constexpr std::uint32_t kFlagLuminance = 0x20000;

// Packs four characters little-endian, the order U32 reads them from the file, so FourCC("DDS ")
// equals the file's first four bytes read as a number; the terminating null is ignored.
constexpr std::uint32_t FourCC(const char (&s)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

// DXGI formats of the DX10 extension that we read.
enum : std::uint32_t {
    kDxgiBc1Typeless = 70,
    kDxgiBc1 = 71,
    kDxgiBc1Srgb = 72,
    kDxgiBc2Typeless = 73,
    kDxgiBc2 = 74,
    kDxgiBc2Srgb = 75,
    kDxgiBc3Typeless = 76,
    kDxgiBc3 = 77,
    kDxgiBc3Srgb = 78,
    kDxgiB8G8R8A8 = 87,
    kDxgiB8G8R8X8 = 88,
};

// The layout as stored, before conversion; the Bc kinds store 4x4-pixel blocks.
enum class Source { Grey8, Rgb565, Argb4444, Bgr24, Bgra32, Bgrx32, Bc1, Bc2, Bc3 };

// Little-endian read; the caller must already know that at + 3 lies inside d.
std::uint32_t U32(std::span<const std::byte> d, std::size_t at) {
    return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8 |
           static_cast<std::uint32_t>(d[at + 2]) << 16 |
           static_cast<std::uint32_t>(d[at + 3]) << 24;
}
// Little-endian read from a raw pointer with no bound check, so callers pass pointers into blocks
// whose size DecodeDds has already checked.
std::uint16_t U16(const std::byte* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1])
                                                                        << 8);
}

struct Masks {
    std::uint32_t r, g, b, a;
    bool operator==(const Masks&) const = default;
};

// Matches the bit count and masks against the few layouts the window takes, and anything else
// (16-bit 5-5-5, for example) throws. alphaOff clears the alpha mask when the alpha flag is off,
// so a leftover alpha mask in a file without alpha still matches the opaque layouts.
Source UncompressedSource(std::uint32_t flags, std::uint32_t bits, const Masks& m) {
    const bool hasAlpha = (flags & kFlagAlphaPixels) != 0;
    const Masks alphaOff{m.r, m.g, m.b, hasAlpha ? m.a : 0};
    switch (bits) {
        case 8:
            // One channel: luminance, or a plain 8-bit channel in red.
            if ((flags & kFlagLuminance) != 0 || alphaOff == Masks{0xFF, 0, 0, 0})
                return Source::Grey8;
            break;
        case 16:
            if (alphaOff == Masks{0xF800, 0x07E0, 0x001F, 0}) return Source::Rgb565;
            // 4-4-4-4 needs the alpha flag and the exact alpha mask; without the flag the same
            // masks fall through to the error.
            if (hasAlpha && m == Masks{0x0F00, 0x00F0, 0x000F, 0xF000}) return Source::Argb4444;
            break;  // 5-5-5, 5-5-5-1 and the rest
        case 24:
            if (alphaOff == Masks{0xFF0000, 0xFF00, 0xFF, 0}) return Source::Bgr24;
            break;
        case 32:
            // With alpha, the top byte must be the alpha mask. Without alpha, the top byte's mask
            // is ignored and the data becomes Bgrx32, whose fourth byte is later set to 255.
            if (hasAlpha && m == Masks{0xFF0000, 0xFF00, 0xFF, 0xFF000000}) return Source::Bgra32;
            if (!hasAlpha && Masks{m.r, m.g, m.b, 0} == Masks{0xFF0000, 0xFF00, 0xFF, 0})
                return Source::Bgrx32;
            break;
        default:
            break;
    }
    throw DdsError("Unsupported DDS pixel layout");
}

// Typeless, plain and sRGB variants decode alike: the bytes are the same and no colour-space
// conversion is done here.
Source Dx10Source(std::uint32_t dxgi) {
    switch (dxgi) {
        case kDxgiBc1Typeless:
        case kDxgiBc1:
        case kDxgiBc1Srgb:
            return Source::Bc1;
        case kDxgiBc2Typeless:
        case kDxgiBc2:
        case kDxgiBc2Srgb:
            return Source::Bc2;
        case kDxgiBc3Typeless:
        case kDxgiBc3:
        case kDxgiBc3Srgb:
            return Source::Bc3;
        case kDxgiB8G8R8A8:
            return Source::Bgra32;
        case kDxgiB8G8R8X8:
            return Source::Bgrx32;
        default:
            throw DdsError("Unsupported DDS format " + std::to_string(dxgi));
    }
}

// --- Block compression -------------------------------------------------------------------

struct Bgra {
    std::uint8_t b, g, r, a;
};

// Widens 5- and 6-bit channels to 8 bits by repeating their top bits in the low bits, so 0 stays 0
// and full scale reaches 255: red 31 gives 248 | 7 = 255.
Bgra From565(std::uint16_t c) {
    const unsigned r = (c >> 11) & 0x1F, g = (c >> 5) & 0x3F, b = c & 0x1F;
    return Bgra{static_cast<std::uint8_t>((b << 3) | (b >> 2)),
                static_cast<std::uint8_t>((g << 2) | (g >> 4)),
                static_cast<std::uint8_t>((r << 3) | (r >> 2)), 255};
}

// Truncating weighted average; the inputs are at most 255 and the weights at most 2, so the sum
// cannot overflow.
std::uint8_t Mix(unsigned a, unsigned b, unsigned wa, unsigned wb, unsigned div) {
    return static_cast<std::uint8_t>((a * wa + b * wb) / div);
}

// The 16 colours of a BC1 colour block; `allowTransparent` is false inside BC2/BC3 blocks,
// which always use the four-colour mode.
void ColourBlock(const std::byte* p, bool allowTransparent, std::array<Bgra, 16>& out) {
    const std::uint16_t c0 = U16(p), c1 = U16(p + 2);
    std::array<Bgra, 4> pal{From565(c0), From565(c1), {}, {}};
    // c0 > c1, compared as raw 16-bit numbers, selects four opaque colours with two of them a
    // third and two thirds of the way between the endpoints; otherwise BC1 has three colours plus
    // transparent black at index 3. Example: blue endpoints 255 and 0 give 170 and 85.
    if (c0 > c1 || !allowTransparent) {
        pal[2] = {Mix(pal[0].b, pal[1].b, 2, 1, 3), Mix(pal[0].g, pal[1].g, 2, 1, 3),
                  Mix(pal[0].r, pal[1].r, 2, 1, 3), 255};
        pal[3] = {Mix(pal[0].b, pal[1].b, 1, 2, 3), Mix(pal[0].g, pal[1].g, 1, 2, 3),
                  Mix(pal[0].r, pal[1].r, 1, 2, 3), 255};
    } else {
        pal[2] = {Mix(pal[0].b, pal[1].b, 1, 1, 2), Mix(pal[0].g, pal[1].g, 1, 1, 2),
                  Mix(pal[0].r, pal[1].r, 1, 1, 2), 255};
        pal[3] = {0, 0, 0, 0};
    }
    // Two bits per pixel, pixel 0 in the lowest bits, row by row, so pixel 5 (row 1, column 1)
    // reads bits 10 and 11.
    const std::uint32_t indices =
        static_cast<std::uint32_t>(U16(p + 4)) | static_cast<std::uint32_t>(U16(p + 6)) << 16;
    for (unsigned i = 0; i < 16; ++i) out[i] = pal[(indices >> (2 * i)) & 3];
}

// BC2 alpha is 16 four-bit values, two per byte with the even pixel in the low nibble; times 17
// stretches 0..15 onto 0..255 (15 * 17 = 255). Only the alpha of px changes, so the colour block
// must be decoded first.
void ExplicitAlpha(const std::byte* p, std::array<Bgra, 16>& px) {
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned nibble = (static_cast<unsigned>(p[i / 2]) >> (4 * (i % 2))) & 0xF;
        px[i].a = static_cast<std::uint8_t>(nibble * 17);
    }
}

// BC3 alpha has two endpoint bytes and 16 three-bit indices. With a0 > a1 the six inner values
// step from a0 to a1 in sevenths; otherwise four inner values step in fifths and indices 6 and 7
// stand for 0 and 255. Example: a0 = 255, a1 = 0 gives pal[2] = 1530 / 7 = 218.
void InterpolatedAlpha(const std::byte* p, std::array<Bgra, 16>& px) {
    const unsigned a0 = static_cast<unsigned>(p[0]), a1 = static_cast<unsigned>(p[1]);
    std::array<std::uint8_t, 8> pal{static_cast<std::uint8_t>(a0), static_cast<std::uint8_t>(a1)};
    if (a0 > a1) {
        for (unsigned i = 1; i < 7; ++i)
            pal[i + 1] = static_cast<std::uint8_t>(((7 - i) * a0 + i * a1) / 7);
    } else {
        for (unsigned i = 1; i < 5; ++i)
            pal[i + 1] = static_cast<std::uint8_t>(((5 - i) * a0 + i * a1) / 5);
        pal[6] = 0;
        pal[7] = 255;
    }
    std::uint64_t bits = 0;
    // The six index bytes are gathered little-endian into one number, so pixel i's index is bits
    // 3i to 3i + 2 even where it crosses a byte border.
    for (unsigned i = 0; i < 6; ++i) bits |= static_cast<std::uint64_t>(p[2 + i]) << (8 * i);
    for (unsigned i = 0; i < 16; ++i) px[i].a = pal[(bits >> (3 * i)) & 7];
}

// Walks the blocks row by row, each stored at (by * bw + bx) * blockBytes, decodes its 16 pixels
// into px and copies those that lie inside the image. Example: width 5 gives bw = 2, and in the
// second block column only x = 0 is written. DecodeDds has checked that data holds bw * bh blocks
// and has sized img.pixels to stride * height.
void DecodeBlocks(Source src, const std::byte* data, DdsImage& img) {
    const std::uint32_t bw = (img.width + 3) / 4, bh = (img.height + 3) / 4;
    const std::size_t blockBytes = src == Source::Bc1 ? 8 : 16;
    std::array<Bgra, 16> px{};
    for (std::uint32_t by = 0; by < bh; ++by) {
        for (std::uint32_t bx = 0; bx < bw; ++bx) {
            const std::byte* block = data + (static_cast<std::size_t>(by) * bw + bx) * blockBytes;
            if (src == Source::Bc1) {
                ColourBlock(block, true, px);
            } else {
                // In BC2 and BC3 the first 8 bytes hold alpha and the last 8 the colour block,
                // which always uses the four-colour mode. Colour is decoded first because the
                // alpha decoders overwrite only px[].a.
                ColourBlock(block + 8, false, px);
                if (src == Source::Bc2)
                    ExplicitAlpha(block, px);
                else
                    InterpolatedAlpha(block, px);
            }
            // These bounds skip the padding pixels of partial edge blocks, so no write lands
            // outside img.pixels.
            for (std::uint32_t y = 0; y < 4 && by * 4 + y < img.height; ++y) {
                for (std::uint32_t x = 0; x < 4 && bx * 4 + x < img.width; ++x) {
                    const Bgra& c = px[y * 4 + x];
                    std::byte* out = img.pixels.data() +
                                     static_cast<std::size_t>(by * 4 + y) * img.stride +
                                     static_cast<std::size_t>(bx * 4 + x) * 4;
                    out[0] = std::byte{c.b};
                    out[1] = std::byte{c.g};
                    out[2] = std::byte{c.r};
                    out[3] = std::byte{c.a};
                }
            }
        }
    }
}

}  // namespace

// The first check places every fixed header read below inside data; the header's own size fields
// must then match exactly.
DdsImage DecodeDds(std::span<const std::byte> data) {
    if (data.size() < kMagicSize + kHeaderSize) throw DdsError("Not a DDS file: too short");
    if (U32(data, 0) != FourCC("DDS ")) throw DdsError("Not a DDS file");
    const std::size_t h = kMagicSize;
    if (U32(data, h) != kHeaderSize || U32(data, h + 72) != kPixelFormatSize)
        throw DdsError("Damaged DDS header");

    DdsImage img;
    // The header stores the height before the width.
    img.height = U32(data, h + 8);
    img.width = U32(data, h + 12);
    // Zero sides leave nothing to show; the cap keeps the size products below small, at most 2^28
    // pixels or 2^30 bytes at 4 bytes each.
    if (img.width == 0 || img.height == 0 || img.width > kMaxDdsSide || img.height > kMaxDdsSide)
        throw DdsError("Unsupported DDS image size");

    const std::uint32_t pfFlags = U32(data, h + 76);
    // Pixel data follows the magic and the header, and also the DX10 extension when there is one.
    std::size_t offset = kMagicSize + kHeaderSize;
    Source src;
    // A FourCC takes precedence over the RGB and luminance flags.
    if ((pfFlags & kFlagFourCC) != 0) {
        const std::uint32_t cc = U32(data, h + 80);
        if (cc == FourCC("DXT1"))
            src = Source::Bc1;
        else if (cc == FourCC("DXT2") || cc == FourCC("DXT3"))
            src = Source::Bc2;
        else if (cc == FourCC("DXT4") || cc == FourCC("DXT5"))
            src = Source::Bc3;
        else if (cc == FourCC("DX10")) {
            // The DX10 extension starts right after the header, and its first field is the DXGI
            // format.
            if (data.size() < offset + kDx10Size) throw DdsError("Truncated DDS header");
            src = Dx10Source(U32(data, offset));
            offset += kDx10Size;
        } else {
            throw DdsError("Unsupported DDS compression");
        }
    } else if ((pfFlags & (kFlagRgb | kFlagLuminance)) != 0) {
        // Masks come from header offsets 88 to 100 in red, green, blue, alpha order; the bit count
        // comes from 84.
        const Masks m{U32(data, h + 88), U32(data, h + 92), U32(data, h + 96), U32(data, h + 100)};
        src = UncompressedSource(pfFlags, U32(data, h + 84), m);
    } else {
        throw DdsError("Unsupported DDS pixel layout");
    }

    // Sizes fit easily in 64 bits: sides are at most 2^14.
    const std::uint64_t w = img.width, ht = img.height;
    // Bytes of the first level: whole 4x4 blocks for BC, otherwise width * height * bytes per
    // pixel. Example: a 5x3 BC1 image needs 2 * 1 * 8 = 16 bytes; as Bgr24 it needs 45.
    std::uint64_t needed = 0;
    switch (src) {
        case Source::Bc1:
            needed = ((w + 3) / 4) * ((ht + 3) / 4) * 8;
            break;
        case Source::Bc2:
        case Source::Bc3:
            needed = ((w + 3) / 4) * ((ht + 3) / 4) * 16;
            break;
        case Source::Grey8:
            needed = w * ht;
            break;
        case Source::Rgb565:
        case Source::Argb4444:
            needed = w * ht * 2;
            break;
        case Source::Bgr24:
            needed = w * ht * 3;
            break;
        case Source::Bgra32:
        case Source::Bgrx32:
            needed = w * ht * 4;
            break;
    }
    // offset is 128, or 148 after a checked DX10 extension, and never past data.size(), so the
    // subtraction cannot wrap; bytes after the first level are ignored.
    if (needed > data.size() - offset) throw DdsError("Truncated DDS file");
    const std::byte* pixels = data.data() + offset;

    switch (src) {
        case Source::Grey8:
        case Source::Rgb565:
        case Source::Argb4444:
            img.layout = src == Source::Grey8    ? DdsLayout::Grey8
                         : src == Source::Rgb565 ? DdsLayout::Rgb565
                                                 : DdsLayout::Argb4444;
            // Rows are packed, so needed / height is width times bytes per pixel, for example 2 *
            // width for Rgb565.
            img.stride = static_cast<std::uint32_t>(needed / ht);
            img.pixels.assign(pixels, pixels + needed);
            return img;
        case Source::Bgra32:
        case Source::Bgrx32:
            img.layout = DdsLayout::Bgra32;
            img.stride = img.width * 4;
            img.pixels.assign(pixels, pixels + needed);
            if (src == Source::Bgrx32)  // the fourth byte is unused: opaque
                for (std::size_t i = 3; i < img.pixels.size(); i += 4)
                    img.pixels[i] = std::byte{255};
            return img;
        case Source::Bgr24: {
            img.layout = DdsLayout::Bgra32;
            img.stride = img.width * 4;
            // Each 3-byte BGR pixel becomes 4 bytes with alpha 255, so 5x3 pixels grow from 45 to
            // 60 bytes.
            img.pixels.resize(needed / 3 * 4);
            for (std::size_t i = 0, o = 0; i < needed; i += 3, o += 4) {
                std::memcpy(img.pixels.data() + o, pixels + i, 3);
                img.pixels[o + 3] = std::byte{255};
            }
            return img;
        }
        case Source::Bc1:
        case Source::Bc2:
        case Source::Bc3:
            img.layout = DdsLayout::Bgra32;
            img.stride = img.width * 4;
            // Sized before decoding because DecodeBlocks writes in place.
            img.pixels.resize(static_cast<std::size_t>(img.stride) * img.height);
            DecodeBlocks(src, pixels, img);
            return img;
    }
    // Reached only for a src outside the enumerators, so every path either returns or throws.
    throw DdsError("Unsupported DDS pixel layout");
}

// Size limits and OS errors both surface as DdsError.
DdsImage ReadDdsFile(const std::string& path) {
    std::vector<std::byte> bytes;
    try {
        platform::File file(path, platform::OpenMode::Read);
        const std::uint64_t size = file.Size();
        // The largest image we accept (16384^2 at 4 bytes plus headers) bounds what we read.
        constexpr std::uint64_t kMaxFile =
            static_cast<std::uint64_t>(kMaxDdsSide) * kMaxDdsSide * 4 + 4096;
        // Checked before the buffer is resized, so an oversized file is refused before any memory
        // is taken for it.
        if (size > kMaxFile) throw DdsError("DDS file too large");
        bytes.resize(static_cast<std::size_t>(size));
        // The buffer is cut to ReadAt's returned count, so after a short read no zero-filled tail
        // is taken as pixel data.
        bytes.resize(file.ReadAt(0, bytes));
    } catch (const platform::OsError& e) {
        throw DdsError(e.what());
    }
    return DecodeDds(bytes);
}

}  // namespace veltra::saves
