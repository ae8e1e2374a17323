#pragma once
// Our own reader for the DDS screenshots the game writes beside its saves: the first mip level
// of uncompressed and BC1/BC2/BC3 images. Every size and offset is checked against the data's
// length, so a truncated or hostile file is an error, never a read out of bounds.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltra::saves {

// A file that is no DDS image we can show (damaged, truncated, or of an unsupported layout).
class DdsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Pixel layouts handed to the window, rows top to bottom, no padding between rows.
enum class DdsLayout {
    Grey8,     // 1 byte per pixel
    Rgb565,    // 16-bit little-endian 5-6-5
    Argb4444,  // 16-bit little-endian 4-4-4-4 with alpha in the top bits
    Bgra32,    // bytes B, G, R, A (24-bit BGR and block-compressed images arrive as this)
};

struct DdsImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;  // bytes per row
    DdsLayout layout = DdsLayout::Bgra32;
    std::vector<std::byte> pixels;  // stride * height bytes
};

// Larger sides are refused: no screenshot comes close, and it bounds the memory a file can ask for.
constexpr std::uint32_t kMaxDdsSide = 16384;

DdsImage DecodeDds(std::span<const std::byte> data);
// Reads the whole file and decodes it; an unreadable file is a DdsError too.
DdsImage ReadDdsFile(const std::string& path);

}  // namespace veltra::saves
