#pragma once
// Start-up settings: a JSON file "veltra-launcher.json" (working directory first, then beside the
// executable, or the file given by --config), overridden by VELTRA_* environment variables.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltra {

// A bad settings file or value. The message names the file and the key, never a secret value.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Links {
    std::string chat;
    std::string forumA;
    std::string forumB;
};

struct Settings {
    static constexpr const char* kFileName = "veltra-launcher.json";
    static constexpr const char* kDefaultApiBaseUrl = "https://api.github.com";

    std::string accessToken;  // secret: never logged or shown; see MaskedAccessToken
    std::string repository;   // owner/name; empty until configured
    std::string apiBaseUrl = kDefaultApiBaseUrl;
    std::string discordApplicationId;
    Links links;
    // How the Windows engine is started where it cannot run directly (e.g. {"wine"}); empty runs
    // the engine itself.
    std::vector<std::string> engineRunner;
    // Chunk size of the release's large files. Real releases use the default; test and demo
    // releases published with small parts set it ("chunkSize", VELTRA_CHUNK_SIZE).
    std::int64_t chunkSize = kDefaultChunkSize;
    static constexpr std::int64_t kDefaultChunkSize = 2'000'000'000;
    // The player's bandwidth limit for downloads, in KiB/s, all transfers together; 0 is
    // unlimited ("downloadLimit").
    std::uint64_t downloadLimit = 0;
    static constexpr std::uint64_t kMaxDownloadLimit = 1ULL << 30;  // KiB/s: 1 TiB/s
    // The window starts downloading what the start-up check found missing or outdated without
    // waiting for the main button ("autoDownload", VELTRA_AUTO_DOWNLOAD): for a launcher left to
    // bring the game up to date on its own.
    bool autoDownload = false;
    // Public keys ("ed25519:" + 64 hex) of whoever may sign index.json; when any is set, an
    // index without a valid signature by one of them is refused ("indexPublicKeys").
    std::vector<std::string> indexPublicKeys;
    // The file the values came from; empty when none was found.
    std::string sourceFile;

    // "" for no token, otherwise asterisks with the last two characters.
    std::string MaskedAccessToken() const;
    // Throws SettingsError when no repository is configured.
    const std::string& RequireRepository() const;

    // Reads the settings. `configFile` (from --config) must exist when given; otherwise the
    // default locations are tried and a missing file leaves the defaults. The token, if any, is
    // registered with the log so it is never written.
    static Settings Load(const std::optional<std::string>& configFile = std::nullopt);
    // Parses one settings document; `fileName` names it in errors.
    static Settings Parse(const std::string& text, const std::string& fileName);
    // Applies the VELTRA_* environment variables over `settings`.
    static void ApplyEnvironment(Settings& settings);
    // Checks the values; throws SettingsError naming `origin` and the key.
    static void Validate(const Settings& settings, const std::string& origin);

    // Where the settings file belongs when none was read: the working directory, which is the
    // game's folder.
    static std::string DefaultFilePath();
    // A settings file with the keys a player sets, at their defaults (no secret in it).
    static std::string DefaultDocument();
    // Creates `path` holding DefaultDocument(), readable by its owner only (a token may be added
    // later); false, and nothing written, when it exists already.
    static bool CreateDefaultFile(const std::string& path);
};

// Removes "--config FILE" / "--config=FILE" from argv-style arguments and returns FILE.
std::optional<std::string> TakeConfigOption(std::vector<std::string>& args);

}  // namespace veltra
