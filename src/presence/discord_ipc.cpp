/*
 * Builds and reads the frame header of the Discord local channel and lists the paths where its
 * endpoint may be found. EncodeFrame writes the opcode and the payload length as two little-endian
 * 32-bit words, then the raw payload bytes. DecodeFrameHeader reads those two words back in the
 * same order. DefaultEndpointFolders yields the pipe namespace on Windows or a de-duplicated list
 * of temporary folders elsewhere. EndpointCandidates expands the folders into the ordered list of
 * paths a client tries.
 */
#include "presence/discord_ipc.h"

#include <algorithm>

#include "platform/platform.h"

namespace veltra::presence {
namespace {

// Least significant byte first: 0x00000102 is appended as 02 01 00 00.
void PutU32(std::vector<std::byte>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
}

// The inverse of PutU32. The caller must supply at least four readable bytes.
std::uint32_t GetU32(const std::byte* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::vector<std::byte> EncodeFrame(Opcode opcode, std::string_view payload) {
    std::vector<std::byte> frame;
    frame.reserve(kFrameHeaderSize + payload.size());
    PutU32(frame, static_cast<std::uint32_t>(opcode));
    PutU32(frame, static_cast<std::uint32_t>(payload.size()));
    for (char c : payload) frame.push_back(static_cast<std::byte>(c));
    return frame;
}

FrameHeader DecodeFrameHeader(std::span<const std::byte, kFrameHeaderSize> header) {
    return FrameHeader{GetU32(header.data()), GetU32(header.data() + 4)};
}

namespace {
// Discord on Windows listens on named pipes, which have one namespace of their own.
constexpr std::string_view kPipeNamespace = "\\\\?\\pipe\\";
}  // namespace

// A backslash separator makes the pipe namespace the only folder. Otherwise the variables are
// taken in order, skipping any that are unset or empty, and any whose value is already in the
// list.
std::vector<std::string> DefaultEndpointFolders() {
    if (platform::PathSeparator() == '\\') return {std::string(kPipeNamespace)};
    std::vector<std::string> folders;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        const auto v = platform::GetEnv(name);
        if (v && !v->empty() && std::find(folders.begin(), folders.end(), *v) == folders.end())
            folders.push_back(*v);
    }
    // "/tmp" is added last unless a variable already gave exactly that text; "/tmp/" does not
    // match, so the same folder can then appear twice.
    if (std::find(folders.begin(), folders.end(), "/tmp") == folders.end())
        folders.push_back("/tmp");
    return folders;
}

std::vector<std::string> EndpointCandidates(const std::vector<std::string>& folders) {
    static constexpr const char* kSubFolders[] = {"", "app/com.discordapp.Discord/",
                                                  "snap.discord/"};
    std::vector<std::string> paths;
    for (std::string folder : folders) {
        // Pipe folders get only the ten direct names, discord-ipc-0 to discord-ipc-9, with no
        // sandbox sub-folders.
        if (folder.starts_with("\\\\")) {  // pipes: no sandbox folders
            if (folder.back() != '\\') folder += '\\';
            for (int n = 0; n < 10; ++n)
                paths.push_back(folder + "discord-ipc-" + std::to_string(n));
            continue;
        }
        // An empty folder gets no slash, so its candidates are relative names such as
        // "discord-ipc-0". The order is by number first: for /run/user/1000 the list starts with
        // discord-ipc-0 in the folder, then in the Flatpak sub-folder, then in the Snap
        // sub-folder, before any discord-ipc-1.
        if (!folder.empty() && folder.back() != '/') folder += '/';
        for (int n = 0; n < 10; ++n)
            for (const char* sub : kSubFolders)
                paths.push_back(folder + sub + "discord-ipc-" + std::to_string(n));
    }
    return paths;
}

}  // namespace veltra::presence
