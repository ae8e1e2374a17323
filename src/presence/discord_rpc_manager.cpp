/*
 * Creates the presence client, connects its diagnostics, starts it and sets the first presence.
 * The constructor that takes only an id delegates with otherwise default options.
 */
#include "presence/discord_rpc_manager.h"

#include "localization/string_table.h"
#include "platform/platform.h"

namespace veltra {
namespace {

presence::DiscordRpcClient::Options WithId(const std::string& applicationId) {
    presence::DiscordRpcClient::Options options;
    options.applicationId = applicationId;
    return options;
}

}  // namespace

DiscordRPCManager::DiscordRPCManager(const std::string& applicationId)
    : DiscordRPCManager(WithId(applicationId)) {}

DiscordRPCManager::DiscordRPCManager(presence::DiscordRpcClient::Options options)
    : client_(std::make_unique<presence::DiscordRpcClient>(std::move(options))) {
    // The logger is set before Initialize so that the "no application id" line reaches the console
    // when debugging is on.
    client_->SetLogger(ConsoleDiagnostics());
    client_->Initialize();
    presence::RichPresence first;
    first.details = Resources::Launcher();
    first.state = Resources::StateIdling();
    first.largeImageKey = kLargeImageKey;
    // NowUtc ticks divided by ticks per second give whole seconds, the unit startTimestamp holds.
    first.startTimestamp = platform::NowUtc() / platform::kTicksPerSecond;
    // SetPresence only stores the value; the background thread sends it once a connection is
    // ready.
    client_->SetPresence(std::move(first));
}

presence::DiscordRpcClient::LogFunction DiscordRPCManager::ConsoleDiagnostics() {
    const auto flag = platform::GetEnv("VELTRA_PRESENCE_DEBUG");
    // Unset, empty or "0" gives an empty function, so Debug prints nothing. Any other value, such
    // as "1" or "yes", turns output on.
    if (!flag || flag->empty() || *flag == "0") return {};
    return [](const std::string& line) { platform::WriteConsoleLine(line, 8); };
}

}  // namespace veltra
