#pragma once
// The Discord desktop client's local channel: where its endpoint lives and how messages are
// framed on it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::presence {

enum class Opcode : std::uint32_t { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };

constexpr std::size_t kFrameHeaderSize = 8;
// Anything larger is no message of this channel; a peer that sends it is dropped.
constexpr std::uint32_t kMaxFramePayload = 64 * 1024;

// Header (opcode, payload length: 32-bit little-endian each) followed by the UTF-8 JSON payload.
std::vector<std::byte> EncodeFrame(Opcode opcode, std::string_view payload);

struct FrameHeader {
    std::uint32_t opcode = 0;
    std::uint32_t length = 0;
};
FrameHeader DecodeFrameHeader(std::span<const std::byte, kFrameHeaderSize> header);

// The folders the endpoint may live in: XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP (those set, without
// repeats), then /tmp.
std::vector<std::string> DefaultEndpointFolders();

// Every endpoint to try, in order: for each folder, for N from 0 to 9, "discord-ipc-N" in the
// folder itself, then in the Flatpak ("app/com.discordapp.Discord") and Snap ("snap.discord")
// sub-folders.
std::vector<std::string> EndpointCandidates(const std::vector<std::string>& folders);

}  // namespace veltra::presence
