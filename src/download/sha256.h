#pragma once
// SHA-256 over libgcrypt (which uses the CPU's SHA extensions where present): incremental
// hashing of streamed bytes, and of a range of a file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace veltra::download {

class Sha256 {
public:
    static constexpr std::size_t kDigestSize = 32;
    using Digest = std::array<std::byte, kDigestSize>;

    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(std::span<const std::byte> data);
    void Update(std::string_view text) {
        Update(std::as_bytes(std::span(text.data(), text.size())));
    }
    // The digest of everything given since construction or the last Final/Reset; starts over.
    Digest Final();
    // Same, as 64 lower-case hex characters.
    std::string FinalHex();
    void Reset();

    // Bytes read from a file range so far, for progress; called after each block.
    using Progress = std::function<void(std::uint64_t bytesDone)>;
    // Feeds [offset, offset + length) of the file. Throws when the file ends before the range
    // does; returns false, with the range fed only in part, when `stop` is requested.
    bool UpdateFromFile(const platform::File& file, std::uint64_t offset, std::uint64_t length,
                        std::stop_token stop = {}, const Progress& progress = {});

    // The hex digest of a byte string, or of a range of a file (throws on a short file).
    static std::string Hex(std::span<const std::byte> data);
    static std::string OfFileRange(const platform::File& file, std::uint64_t offset,
                                   std::uint64_t length);

    static std::string ToHex(const Digest& digest);

private:
    void* handle_ = nullptr;  // gcry_md_hd_t
};

}  // namespace veltra::download
