/*
 * Tests Settings::Load: values read from a JSON file, defaults for missing keys, VELTRA_
 * environment variables that override the file, and finding kFileName in the working directory
 * when no path is given. The tests also cover writing a default file, errors that name both the
 * file and the bad key, keeping the access token out of error messages and the log, and removing
 * the --config option from an argument list. ScopedEnv unsets every variable a test sets, so no
 * test leaks its environment into the next.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/logger.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

// Sets environment variables for one test and restores them after.
class ScopedEnv {
public:
    ~ScopedEnv() {
        // Unsets every name passed to Set, once for each call.
        for (const auto& name : names_) veltra::test::UnsetEnv(name.c_str());
    }
    void Set(const std::string& name, const std::string& value) {
        veltra::test::SetEnv(name.c_str(), value.c_str());
        names_.push_back(name);
    }

private:
    std::vector<std::string> names_;
};

// Sets every key the tests read, plus an unknown "somethingNew" that Load must ignore rather than
// reject.
constexpr const char* kFull = R"({
  "accessToken": "ghp_filetoken",
  "repository": "team/game",
  "apiBaseUrl": "http://127.0.0.1:8080",
  "discordApplicationId": "123456789",
  "links": {"chat": "https://chat.example/invite", "forumA": "https://forum.example/a", "forumB": "https://forum.example/b"},
  "engineRunner": ["wine", "--quiet"],
  "indexPublicKeys": ["ed25519:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"],
  "downloadLimit": 512,
  "autoDownload": true,
  "somethingNew": true
})";

TEST(Settings, FileValuesAndDefaults) {
    test::TempDir dir;
    const auto s = Settings::Load(dir.Write("cfg.json", kFull));
    EXPECT_EQ(s.accessToken, "ghp_filetoken");
    EXPECT_EQ(s.repository, "team/game");
    EXPECT_EQ(s.apiBaseUrl, "http://127.0.0.1:8080");
    EXPECT_EQ(s.discordApplicationId, "123456789");
    EXPECT_EQ(s.links.forumB, "https://forum.example/b");
    EXPECT_EQ(s.engineRunner, (std::vector<std::string>{"wine", "--quiet"}));
    EXPECT_EQ(s.downloadLimit, 512u);
    EXPECT_TRUE(s.autoDownload);
    EXPECT_EQ(s.indexPublicKeys,
              (std::vector<std::string>{
                  "ed25519:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"}));

    // An empty object gives the defaults; the repository then stays empty, and RequireRepository
    // throws for that.
    const auto empty = Settings::Load(dir.Write("empty.json", "{}"));
    EXPECT_EQ(empty.apiBaseUrl, "https://api.github.com");
    EXPECT_TRUE(empty.accessToken.empty());
    EXPECT_TRUE(empty.indexPublicKeys.empty());
    EXPECT_EQ(empty.downloadLimit, 0u) << "unlimited unless set";
    EXPECT_FALSE(empty.autoDownload) << "the player starts the download unless set";
    EXPECT_THROW(empty.RequireRepository(), SettingsError);
}

TEST(Settings, EnvironmentOverridesTheFile) {
    test::TempDir dir;
    ScopedEnv env;
    env.Set("VELTRA_ACCESS_TOKEN", "ghp_envtoken");
    env.Set("VELTRA_REPOSITORY", "other/repo");
    env.Set("VELTRA_API_BASE_URL", "https://127.0.0.1:9443");
    env.Set("VELTRA_DISCORD_APP_ID", "42");
    // The runner value is split on runs of whitespace, with leading and trailing blanks dropped: "
    // box64   wine  " becomes {"box64", "wine"}.
    env.Set("VELTRA_ENGINE_RUNNER", "  box64   wine  ");
    env.Set("VELTRA_AUTO_DOWNLOAD", "0");
    const auto s = Settings::Load(dir.Write("cfg.json", kFull));
    EXPECT_EQ(s.accessToken, "ghp_envtoken");
    EXPECT_EQ(s.repository, "other/repo");
    EXPECT_EQ(s.apiBaseUrl, "https://127.0.0.1:9443");
    EXPECT_EQ(s.discordApplicationId, "42");
    EXPECT_EQ(s.engineRunner, (std::vector<std::string>{"box64", "wine"}));
    EXPECT_FALSE(s.autoDownload);
    // An auto-download value that is not an accepted boolean makes Load fail, even though the file
    // itself is valid.
    env.Set("VELTRA_AUTO_DOWNLOAD", "maybe");
    EXPECT_THROW(Settings::Load(dir.File("cfg.json")), SettingsError);
    // Put back to a valid value; ScopedEnv still unsets it when the test ends.
    env.Set("VELTRA_AUTO_DOWNLOAD", "0");
    EXPECT_EQ(s.links.chat, "https://chat.example/invite")
        << "unset variables keep the file's value";
}

TEST(Settings, WorkingDirectoryFileIsFoundWithoutOption) {
    test::TempDir dir;
    dir.Write(Settings::kFileName, R"({"repository": "a/b"})");
    const auto old = std::filesystem::current_path();
    // The working directory is changed for the whole process, so it is restored right after Load,
    // before the checks; sourceFile records where the file was found.
    std::filesystem::current_path(dir.Path());
    const auto s = Settings::Load();
    std::filesystem::current_path(old);
    EXPECT_EQ(s.repository, "a/b");
    EXPECT_EQ(s.sourceFile, dir.File(Settings::kFileName));
}

// The file Open settings makes when there is none: every key a player sets, read back as the
// defaults; an existing file (which may hold a token) is never replaced.
TEST(Settings, TheDefaultFileReadsBackAsTheDefaultsAndNeverReplacesAFile) {
    test::TempDir dir;
    const std::string path = dir.File(Settings::kFileName);
    // Returns true only when it wrote the file; the content must equal DefaultDocument exactly.
    ASSERT_TRUE(Settings::CreateDefaultFile(path));
    const std::string text = test::ReadFile(path);
    EXPECT_EQ(text, Settings::DefaultDocument());
    for (const char* key : {"\"repository\"", "\"accessToken\"", "\"apiBaseUrl\"",
                            "\"engineRunner\"", "\"downloadLimit\""})
        EXPECT_NE(text.find(key), std::string::npos) << key;
    const Settings read = Settings::Load(path);
    const Settings defaults;
    EXPECT_EQ(read.repository, defaults.repository);
    EXPECT_EQ(read.accessToken, "");
    EXPECT_EQ(read.apiBaseUrl, defaults.apiBaseUrl);
    EXPECT_EQ(read.engineRunner, defaults.engineRunner);
    EXPECT_EQ(read.chunkSize, defaults.chunkSize);
#ifndef _WIN32
    // Owner only: the token goes in here.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

    dir.Write(Settings::kFileName, R"({"repository": "team/game", "accessToken": "ghp_x"})");
    // Returns false when the file already exists and leaves its bytes untouched, token included.
    EXPECT_FALSE(Settings::CreateDefaultFile(path));
    EXPECT_EQ(test::ReadFile(path), R"({"repository": "team/game", "accessToken": "ghp_x"})");
}

struct BadCase {
    const char* document;
    // For syntax errors the key is "", and find("") always returns 0, so only the path check below
    // has any effect.
    const char* key;  // must be named in the message ("" for a syntax error)
};

TEST(Settings, BadFileIsAClearErrorNamingFileAndKey) {
    // A repository needs exactly one slash and no "..", the base URL needs an http or https
    // scheme, and chunkSize has to be a large enough number. downloadLimit has to be a
    // non-negative integer, autoDownload a real boolean, and index keys an array of strings, each
    // as long as the key in kFull. The last two documents are a trailing comma and an array at the
    // top level.
    const BadCase cases[] = {
        {R"({"repository": "noslash"})", "repository"},
        {R"({"repository": "a/b/c"})", "repository"},
        {R"({"repository": "../x"})", "repository"},
        {R"({"apiBaseUrl": "ftp://host"})", "apiBaseUrl"},
        {R"({"apiBaseUrl": "api.github.com"})", "apiBaseUrl"},
        {R"({"discordApplicationId": "12ab"})", "discordApplicationId"},
        {R"({"links": ["x"]})", "links"},
        {R"({"engineRunner": "wine"})", "engineRunner"},
        {R"({"accessToken": 5})", "accessToken"},
        {R"({"chunkSize": "1000000"})", "chunkSize"},
        {R"({"chunkSize": 1000})", "chunkSize"},
        {R"({"downloadLimit": -1})", "downloadLimit"},
        {R"({"downloadLimit": "512"})", "downloadLimit"},
        {R"({"downloadLimit": 1.5})", "downloadLimit"},
        {R"({"autoDownload": "yes"})", "autoDownload"},
        {R"({"autoDownload": 1})", "autoDownload"},
        {R"({"indexPublicKeys": "ed25519:00"})", "indexPublicKeys"},
        {R"({"indexPublicKeys": [7]})", "indexPublicKeys"},
        {R"({"indexPublicKeys": ["ed25519:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f70751"]})",
         "indexPublicKeys"},
        {R"({"repository": "a/b",})", ""},
        {R"([1, 2])", ""},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir.Write("bad.json", c.document);
        try {
            Settings::Load(path);
            ADD_FAILURE() << "accepted: " << c.document;
        } catch (const SettingsError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(path), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.key), std::string::npos) << msg;
        }
    }
    // A path given explicitly has to exist; only the lookup without a path may find no file.
    EXPECT_THROW(Settings::Load(dir.File("missing.json")), SettingsError)
        << "an explicit --config must exist";
}

TEST(Settings, TokenNeverAppearsInErrorsOrTheLog) {
    test::TempDir dir;
    // Nothing in this test calls AddSecret, so keeping the token out of the log file below depends
    // on Load handing the token to the logger for masking.
    Logger::SetOutputFile(dir.File("log.txt"));
    // A syntax error right after the token: a JSON library would quote the text around it.
    const auto path =
        dir.Write("bad.json", R"({"accessToken": "ghp_SECRETVALUE" "repository": 1})");
    try {
        Settings::Load(path);
        FAIL();
    } catch (const SettingsError& e) {
        EXPECT_EQ(std::string(e.what()).find("SECRETVALUE"), std::string::npos) << e.what();
    }
    const auto ok = Settings::Load(dir.Write("ok.json", R"({"accessToken": "ghp_SECRETVALUE2"})"));
    EXPECT_EQ(ok.MaskedAccessToken().find("SECRETVALUE"), std::string::npos);
    // The mask keeps the token's length and hides its characters.
    EXPECT_EQ(ok.MaskedAccessToken().size(), ok.accessToken.size());
    Logger::Error("failed with {0}", ok.accessToken);
    // Detached before reading, so the log file is read only after the logger has let go of it.
    Logger::SetOutputFile("");
    EXPECT_EQ(test::ReadFile(dir.File("log.txt")).find("SECRETVALUE2"), std::string::npos);
}

TEST(Settings, ConfigOptionIsTakenFromArguments) {
    std::vector<std::string> args{"update", "--config", "a.json", "--json"};
    // Both the spaced form and the "=" form are removed from the list, the other arguments keep
    // their order, and "--config" with no value after it is an error.
    EXPECT_EQ(TakeConfigOption(args), "a.json");
    EXPECT_EQ(args, (std::vector<std::string>{"update", "--json"}));
    std::vector<std::string> eq{"--config=b.json"};
    EXPECT_EQ(TakeConfigOption(eq), "b.json");
    EXPECT_TRUE(eq.empty());
    std::vector<std::string> dangling{"--config"};
    EXPECT_THROW(TakeConfigOption(dangling), SettingsError);
}

}  // namespace
}  // namespace veltra
