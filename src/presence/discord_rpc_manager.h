#pragma once
// The launcher's Discord rich presence: "Launcher", idling or downloading, since the launcher
// started. Owns the presence client for the whole run; the home page updates the state through
// Client().UpdateState.

#include <memory>
#include <string>

#include "presence/discord_rpc_client.h"

namespace veltra {

class DiscordRPCManager {
public:
    static constexpr const char* kLargeImageKey = "main_image";

    // Starts the client for `applicationId` (from the start-up settings; empty leaves presence
    // off without a word) and sets the first presence: details "Launcher", state "Idling...",
    // the large image and the current time as the start.
    explicit DiscordRPCManager(const std::string& applicationId);
    // The same with the client's options given in full (endpoint folders, timings).
    explicit DiscordRPCManager(presence::DiscordRpcClient::Options options);

    presence::DiscordRpcClient& Client() noexcept { return *client_; }

    // The client's diagnostics go to the console only when VELTRA_PRESENCE_DEBUG is set: the
    // launcher shows and logs nothing about Discord otherwise.
    static presence::DiscordRpcClient::LogFunction ConsoleDiagnostics();

private:
    std::unique_ptr<presence::DiscordRpcClient> client_;
};

}  // namespace veltra
