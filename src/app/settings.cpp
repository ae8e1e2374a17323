/*
 * Loads the launcher's settings in a fixed order. Load picks the first existing file among its
 * candidates, Parse turns that file's JSON into a Settings and checks it alone, ApplyEnvironment
 * lays the VELTRA_* variables over it, and Validate checks the combined result before the token is
 * handed to the logger as a secret. Every failure is a SettingsError whose text names the file or
 * the environment and the key, but never quotes a value. DefaultDocument and CreateDefaultFile
 * write a starter file, and TakeConfigOption strips --config from the command-line arguments.
 */
#include "app/settings.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>

#include "app/logger.h"
#include "platform/platform.h"
#include "release/index_signature.h"

namespace veltra {
namespace {

using nlohmann::json;

// Reads in binary mode so the parser gets the bytes unchanged; a file that cannot be opened
// becomes a SettingsError rather than an empty document.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SettingsError("Can't read settings file '" + path + "'.");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A missing key and a JSON null both give an empty string, so callers cannot tell either from an
// explicit "".
std::string TakeString(const json& obj, const char* key, const std::string& fileName) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    // The value is not echoed: it may be the token.
    if (!it->is_string())
        throw SettingsError("Settings file '" + fileName + "': \"" + key + "\" must be a text.");
    return it->get<std::string>();
}

// Splits on runs of whitespace with no quoting, so "wine  --debug" gives {"wine", "--debug"} and a
// blank text gives an empty list.
std::vector<std::string> SplitBlanks(const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream ss(text);
    for (std::string p; ss >> p;) parts.push_back(p);
    return parts;
}

bool IsHttpUrl(const std::string& url) {
    for (const char* scheme : {"http://", "https://"}) {
        const std::string s(scheme);
        if (url.size() > s.size() && url.compare(0, s.size(), s) == 0 && url[s.size()] != '/')
            return true;
    }
    return false;
}

}  // namespace

// A 6-character token gives "******"; "abcdefghij" (10 characters) gives eight asterisks then
// "ij". Tokens of eight characters or fewer show none of their characters.
std::string Settings::MaskedAccessToken() const {
    if (accessToken.empty()) return {};
    if (accessToken.size() <= 8) return std::string(accessToken.size(), '*');
    return std::string(accessToken.size() - 2, '*') + accessToken.substr(accessToken.size() - 2);
}

const std::string& Settings::RequireRepository() const {
    if (repository.empty())
        throw SettingsError("No release repository is configured: set \"repository\" in " +
                            std::string(kFileName) + " or VELTRA_REPOSITORY (owner/name).");
    return repository;
}

Settings Settings::Parse(const std::string& text, const std::string& fileName) {
    json doc;
    try {
        // Exceptions are enabled so a syntax error arrives as parse_error; comments in the file
        // count as errors.
        doc = json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const json::parse_error& e) {
        // The library's message quotes the text near the error, which may be the token: give the
        // position only.
        throw SettingsError("Settings file '" + fileName + "' is not valid JSON (at byte " +
                            std::to_string(e.byte) + ").");
    }
    // A top-level array, string or number is refused here, before any key is looked up.
    if (!doc.is_object())
        throw SettingsError("Settings file '" + fileName + "' must hold a JSON object.");

    Settings s;
    s.sourceFile = fileName;
    s.accessToken = TakeString(doc, "accessToken", fileName);
    s.repository = TakeString(doc, "repository", fileName);
    // An empty or missing apiBaseUrl keeps the default instead of clearing it.
    if (auto base = TakeString(doc, "apiBaseUrl", fileName); !base.empty()) s.apiBaseUrl = base;
    s.discordApplicationId = TakeString(doc, "discordApplicationId", fileName);
    // A missing or null "links" leaves all three links empty; keys inside it other than the three
    // read here are ignored.
    if (const auto it = doc.find("links"); it != doc.end() && !it->is_null()) {
        if (!it->is_object())
            throw SettingsError("Settings file '" + fileName + "': \"links\" must be an object.");
        s.links.chat = TakeString(*it, "chat", fileName);
        s.links.forumA = TakeString(*it, "forumA", fileName);
        s.links.forumB = TakeString(*it, "forumB", fileName);
    }
    if (const auto it = doc.find("engineRunner"); it != doc.end() && !it->is_null()) {
        if (!it->is_array())
            throw SettingsError("Settings file '" + fileName +
                                "': \"engineRunner\" must be an array of texts.");
        for (const auto& part : *it) {
            if (!part.is_string())
                throw SettingsError("Settings file '" + fileName +
                                    "': \"engineRunner\" must be an array of texts.");
            s.engineRunner.push_back(part.get<std::string>());
        }
    }
    // Only collected here; the format of each key is checked in Validate.
    if (const auto it = doc.find("indexPublicKeys"); it != doc.end() && !it->is_null()) {
        const std::string what =
            "Settings file '" + fileName + "': \"indexPublicKeys\" must be an array of texts.";
        if (!it->is_array()) throw SettingsError(what);
        for (const auto& key : *it) {
            if (!key.is_string()) throw SettingsError(what);
            s.indexPublicKeys.push_back(key.get<std::string>());
        }
    }
    // A JSON float such as 65536.0 is not an integer and is refused; the lower bound is checked in
    // Validate.
    if (const auto it = doc.find("chunkSize"); it != doc.end() && !it->is_null()) {
        if (!it->is_number_integer())
            throw SettingsError("Settings file '" + fileName +
                                "': \"chunkSize\" must be a whole number.");
        s.chunkSize = it->get<std::int64_t>();
    }
    if (const auto it = doc.find("downloadLimit"); it != doc.end() && !it->is_null()) {
        // A value of -1 fails the first bound and (1 << 30) + 1 the second; 0 is accepted and
        // means unlimited.
        if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
            it->get<std::uint64_t>() > kMaxDownloadLimit)
            throw SettingsError("Settings file '" + fileName +
                                "': \"downloadLimit\" must be a whole number of KiB/s from 0 "
                                "(unlimited) to " +
                                std::to_string(kMaxDownloadLimit) + ".");
        s.downloadLimit = it->get<std::uint64_t>();
    }
    if (const auto it = doc.find("autoDownload"); it != doc.end() && !it->is_null()) {
        if (!it->is_boolean())
            throw SettingsError("Settings file '" + fileName +
                                "': \"autoDownload\" must be true or false.");
        s.autoDownload = it->get<bool>();
    }
    // The file's own values are checked before any environment override, so a bad file is reported
    // under its name even when a variable would replace the bad key.
    Validate(s, "Settings file '" + fileName + "'");
    return s;
}

void Settings::ApplyEnvironment(Settings& s) {
    // Each variable that GetEnv returns replaces the file's value outright; absent variables leave
    // it alone.
    if (auto v = platform::GetEnv("VELTRA_ACCESS_TOKEN")) s.accessToken = *v;
    if (auto v = platform::GetEnv("VELTRA_REPOSITORY")) s.repository = *v;
    if (auto v = platform::GetEnv("VELTRA_API_BASE_URL")) s.apiBaseUrl = *v;
    if (auto v = platform::GetEnv("VELTRA_DISCORD_APP_ID")) s.discordApplicationId = *v;
    // Replaces the whole runner list, split on blanks.
    if (auto v = platform::GetEnv("VELTRA_ENGINE_RUNNER")) s.engineRunner = SplitBlanks(*v);
    if (auto v = platform::GetEnv("VELTRA_AUTO_DOWNLOAD")) {
        // Only these exact spellings are accepted; "TRUE" or "yes" throws, and an empty value
        // means false.
        if (*v == "1" || *v == "true")
            s.autoDownload = true;
        else if (*v == "0" || *v == "false" || v->empty())
            s.autoDownload = false;
        else
            throw SettingsError("Environment: VELTRA_AUTO_DOWNLOAD must be 1, true, 0 or false.");
    }
    if (auto v = platform::GetEnv("VELTRA_CHUNK_SIZE")) {
        try {
            std::size_t used = 0;
            // std::stoll skips leading whitespace and takes a sign; the `used` check refuses
            // trailing text such as "65536kb", and an out-of-range number also lands in the catch.
            // The minimum is left to Validate.
            s.chunkSize = std::stoll(*v, &used);
            if (used != v->size()) throw std::invalid_argument("trailing text");
        } catch (const std::exception&) {
            throw SettingsError("Environment: VELTRA_CHUNK_SIZE must be a whole number.");
        }
    }
}

void Settings::Validate(const Settings& s, const std::string& origin) {
    if (!s.repository.empty()) {
        const auto slash = s.repository.find('/');
        // "owner/name" passes; "/name", "owner/", "a/b/c", "my repo/x" and "a../b" fail.
        const bool ok = slash != std::string::npos && slash > 0 &&
                        slash + 1 < s.repository.size() &&
                        s.repository.find('/', slash + 1) == std::string::npos &&
                        s.repository.find_first_of(" \t\r\n?#%\\") == std::string::npos &&
                        s.repository.find("..") == std::string::npos;
        if (!ok) throw SettingsError(origin + ": \"repository\" must be owner/name.");
    }
    // The default always passes, so this fails only for a value the file or VELTRA_API_BASE_URL
    // set.
    if (!IsHttpUrl(s.apiBaseUrl))
        throw SettingsError(origin + ": \"apiBaseUrl\" must be an http:// or https:// address.");
    // An empty ID passes because the loop has nothing to check; "12a" fails.
    for (char c : s.discordApplicationId)
        if (c < '0' || c > '9')
            throw SettingsError(origin + ": \"discordApplicationId\" must be a decimal number.");
    // The smallest chunk still holds one 64 KiB digest window.
    if (s.chunkSize < 65'536)
        throw SettingsError(origin + ": \"chunkSize\" must be at least 65536.");
    for (const auto& key : s.indexPublicKeys)
        if (!IsIndexPublicKey(key))
            throw SettingsError(
                origin +
                ": each of \"indexPublicKeys\" must be \"ed25519:\" and 64 hexadecimal digits.");
    // A CR or LF anywhere in the token fails; the message names the key only.
    if (s.accessToken.find_first_of("\r\n") != std::string::npos)
        throw SettingsError(origin + ": \"accessToken\" must be one line.");
}

Settings Settings::Load(const std::optional<std::string>& configFile) {
    Settings s;
    std::vector<std::string> candidates;
    if (configFile) {
        // An explicit file that is missing is an error, unlike the default locations, whose
        // absence just leaves the defaults.
        if (!platform::Stat(*configFile).exists)
            throw SettingsError("Settings file '" + *configFile + "' does not exist.");
        candidates.push_back(*configFile);
    } else {
        const char sep = platform::PathSeparator();
        // The working directory is tried first, so its file wins over one beside the executable.
        candidates.push_back(platform::CurrentDirectory() + sep + kFileName);
        const std::string exe = platform::ExecutablePath();
        // When the executable path holds no separator, only the working-directory candidate is
        // tried.
        if (const auto cut = exe.find_last_of(sep); cut != std::string::npos)
            candidates.push_back(exe.substr(0, cut + 1) + kFileName);
    }
    // The first candidate that exists and is not a folder is read; if none qualifies, s keeps its
    // defaults and sourceFile stays empty.
    for (const auto& path : candidates) {
        const auto info = platform::Stat(path);
        if (info.exists && !info.isDirectory) {
            s = Parse(ReadWhole(path), path);
            break;
        }
    }
    ApplyEnvironment(s);
    // The origin names both sources when a file was read, because either may have supplied the bad
    // value.
    Validate(s, s.sourceFile.empty() ? std::string("Environment")
                                     : "Settings from '" + s.sourceFile + "' and the environment");
    // Reached only once Validate has passed, so a Load that throws registers no secret.
    Logger::AddSecret(s.accessToken);
    return s;
}

std::string Settings::DefaultFilePath() {
    return platform::CurrentDirectory() + platform::PathSeparator() + kFileName;
}

std::string Settings::DefaultDocument() {
    // ordered_json keeps insertion order, so the file lists keys as written here; chunkSize,
    // autoDownload and indexPublicKeys are left out and keep their defaults when read back.
    nlohmann::ordered_json doc;
    doc["repository"] = "";
    doc["accessToken"] = "";
    doc["apiBaseUrl"] = kDefaultApiBaseUrl;
    doc["engineRunner"] = json::array();
    doc["downloadLimit"] = 0;
    doc["discordApplicationId"] = "";
    doc["links"] = {{"chat", ""}, {"forumA", ""}, {"forumB", ""}};
    return doc.dump(2) + "\n";
}

bool Settings::CreateDefaultFile(const std::string& path) {
    // An existing file is never touched, so a player's edits survive a second call.
    if (platform::Stat(path).exists) return false;
    const std::string text = DefaultDocument();
    platform::File file(path, platform::OpenMode::CreatePrivate);
    // The whole text goes out in one write at offset 0, then a flush.
    file.WriteAt(0, std::as_bytes(std::span(text.data(), text.size())));
    file.Flush();
    return true;
}

std::optional<std::string> TakeConfigOption(std::vector<std::string>& args) {
    std::optional<std::string> file;
    // Every argument is scanned, so the last --config wins. After an erase, i is not advanced
    // because the next argument has moved into slot i. For example, {"a", "--config", "x.json",
    // "b"} returns "x.json" and leaves {"a", "b"}.
    for (std::size_t i = 0; i < args.size();) {
        if (args[i] == "--config") {
            if (i + 1 >= args.size()) throw SettingsError("--config needs a file name.");
            file = args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        } else if (args[i].rfind("--config=", 0) == 0) {
            // 9 is the length of "--config=", so "--config=" alone yields an empty file name.
            file = args[i].substr(9);
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    return file;
}

}  // namespace veltra
