/*
 * Wraps a libgcrypt SHA-256 handle in a move-only object. The constructor opens the handle, Update
 * feeds bytes, Final reads the digest and resets the handle so the same object can hash again, and
 * the destructor closes it. UpdateFromFile reads a file range into one reused buffer of at most 1
 * MiB and feeds it block by block. Hex and OfFileRange are one-shot helpers on a temporary object.
 */
#include "download/sha256.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/crypto_library.h"

namespace veltra::download {
namespace {

// Large enough that one read per block costs little against hashing it, small enough for the
// eight files hashed at once during a full check.
constexpr std::size_t kFileBlock = 1024 * 1024;

// Turns the opaque pointer kept by the header back into libgcrypt's handle type.
gcry_md_hd_t Handle(void* h) {
    return static_cast<gcry_md_hd_t>(h);
}

}  // namespace

Sha256::Sha256() {
    EnsureCryptoLibrary();
    gcry_md_hd_t h = nullptr;
    const gcry_error_t err = gcry_md_open(&h, GCRY_MD_SHA256, 0);
    // Throwing here means no object exists without an open handle.
    if (err)
        throw std::runtime_error(std::string("SHA-256 is not available: ") + gcry_strerror(err));
    handle_ = h;
}

Sha256::~Sha256() {
    // A moved-from object has a null handle and closes nothing.
    if (handle_) gcry_md_close(Handle(handle_));
}

Sha256::Sha256(Sha256&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        // The self-move check prevents closing the very handle about to be taken over.
        if (handle_) gcry_md_close(Handle(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void Sha256::Update(std::span<const std::byte> data) {
    if (!data.empty()) gcry_md_write(Handle(handle_), data.data(), data.size());
}

Sha256::Digest Sha256::Final() {
    Digest out{};
    // The returned pointer belongs to the handle, so the digest is copied out before the reset.
    const unsigned char* d = gcry_md_read(Handle(handle_), GCRY_MD_SHA256);
    std::memcpy(out.data(), d, out.size());
    gcry_md_reset(Handle(handle_));
    return out;
}

std::string Sha256::FinalHex() {
    return ToHex(Final());
}

void Sha256::Reset() {
    gcry_md_reset(Handle(handle_));
}

bool Sha256::UpdateFromFile(const platform::File& file, std::uint64_t offset, std::uint64_t length,
                            std::stop_token stop, const Progress& progress) {
    // Sized to the smaller of 1 MiB and the range. A length of 0 gives an empty buffer and no
    // reads. A range of 3 MiB plus 10 bytes takes four reads, the last of 10 bytes.
    std::vector<std::byte> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(kFileBlock, length)));
    for (std::uint64_t done = 0; done < length;) {
        // Checked before each block; on a stop, the blocks read so far are already in the hash.
        if (stop.stop_requested()) return false;
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        const std::size_t got = file.ReadAt(offset + done, std::span(buffer).first(want));
        // Any short read is taken as the file ending inside the range.
        if (got != want) {
            throw std::runtime_error("'" + file.Path() + "' ends before the bytes to hash do.");
        }
        Update(std::span(buffer).first(got));
        done += got;
        // Reports bytes done within the range, not the file offset.
        if (progress) progress(done);
    }
    return true;
}

std::string Sha256::Hex(std::span<const std::byte> data) {
    Sha256 sha;
    sha.Update(data);
    return sha.FinalHex();
}

std::string Sha256::OfFileRange(const platform::File& file, std::uint64_t offset,
                                std::uint64_t length) {
    Sha256 sha;
    sha.UpdateFromFile(file, offset, length);
    return sha.FinalHex();
}

std::string Sha256::ToHex(const Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const std::byte b : digest) {
        const auto v = std::to_integer<unsigned>(b);
        // High nibble first. Example: byte 0x3f gives "3f".
        out += kHex[v >> 4];
        out += kHex[v & 15];
    }
    return out;
}

}  // namespace veltra::download
