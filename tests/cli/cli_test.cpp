// The command-line tools end to end: real executables, a real local release server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "download/engine_fixture.h"
#include "download/sha256.h"
#include "release/retry_policy.h"
#include "support/open_body.h"
#include "support/served_release.h"
#include "support/stub_engine.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;

const std::string kBin = test::BinDir();
constexpr std::int64_t kChunk = 256 * 1024;  // small chunks: the big file has three parts

using download::test::Pattern;

// A published sample game: SRC, its release folder OUT, and a server for OUT.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        src_ = dir_.Str() + "/src";
        out_ = dir_.Str() + "/out";
        root_ = dir_.Str() + "/root";
        dir_.Write("src/bin_x64/gamehost.exe", "an engine\n");
        dir_.Write("src/gamedata/config/system.ltx", Pattern(70'000, 1));
        dir_.Write("src/gamedata/levels/big.db", Pattern(3 * kChunk - 12'345, 2));  // three parts
        dir_.Write("src/readme.txt", "hello");
        const auto build = Publish({"build", src_, out_, "--chunk-size", std::to_string(kChunk)});
        ASSERT_EQ(build.exitCode, 0) << build.err;
        fs::create_directories(root_);
        server_ = std::make_unique<test::ServedRelease>(
            test::ServedReleaseOptions{.root = out_ + "/assets"});
    }

    test::ProcessResult Publish(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kBin + "/veltra-publish"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::Run(argv);
    }

    std::map<std::string, std::string> Env() const {
        return {{"VELTRA_API_BASE_URL", server_->BaseUrl()}, {"VELTRA_REPOSITORY", "owner/name"}};
    }

    std::vector<std::string> Veltra(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{kBin + "/veltra", "--root",       root_,
                                      "--json",         "--chunk-size", std::to_string(kChunk)};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // The last line of JSON output: the summary.
    static nlohmann::json Summary(const std::string& out) {
        std::string last;
        std::size_t start = 0;
        for (auto pos = out.find('\n'); pos != std::string::npos; pos = out.find('\n', start)) {
            if (pos > start) last = out.substr(start, pos - start);
            start = pos + 1;
        }
        return nlohmann::json::parse(last);
    }

    // Publishes the stub engine as the game's engine (a real program on every platform that
    // records what it was given), so `veltra play` has something to start.
    void PublishStubEngine() {
        test::InstallStubEngine(src_ + "/bin_x64/gamehost.exe");
        const auto build = Publish({"build", src_, out_, "--chunk-size", std::to_string(kChunk)});
        ASSERT_EQ(build.exitCode, 0) << build.err;
        server_->Reload();
    }

    // What the stub engine in ROOT was given, after checking it ran in ROOT; empty if it never ran.
    std::vector<std::string> EngineArguments() const {
        auto lines = test::WaitForStubRecord(root_ + "/bin_x64/gamehost.exe");
        if (lines.empty()) return {};
        EXPECT_TRUE(fs::equivalent(platform::PathFromUtf8(lines[0]), platform::PathFromUtf8(root_)))
            << lines[0];
        lines.erase(lines.begin());
        return lines;
    }

    // Copies SRC into ROOT with the source's modification times (which the assets carry).
    void CopySourceToRoot() {
        for (const auto& e : fs::recursive_directory_iterator(src_)) {
            const auto target = fs::path(root_) / fs::relative(e.path(), src_);
            if (e.is_directory()) {
                fs::create_directories(target);
            } else {
                fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing);
                fs::last_write_time(target, fs::last_write_time(e.path()));
            }
        }
    }

    bool SameAsSource() const { return test::HasEveryFileOf(src_, root_); }

    // Every log the launcher wrote in ROOT, one after the other.
    static std::string Logs(const std::string& root) {
        std::string all;
        const auto dir = platform::PathFromUtf8(root + "/_appdata_/launcher/logs");
        if (!fs::exists(dir)) return all;
        for (const auto& item : fs::directory_iterator(dir))
            all += test::ReadFile(platform::PathToUtf8(item.path()));
        return all;
    }

    // The waits before each new attempt of a release read, in milliseconds, as logged in ROOT.
    static std::vector<std::int64_t> RetryWaits(const std::string& root) {
        std::vector<std::int64_t> waits;
        const std::string logs = Logs(root);
        const std::regex line("Trying again in ([0-9]+) ms");
        for (auto it = std::sregex_iterator(logs.begin(), logs.end(), line);
             it != std::sregex_iterator(); ++it)
            waits.push_back(std::stoll((*it)[1].str()));
        return waits;
    }

    test::TempDir dir_;
    std::string src_, out_, root_;
    std::unique_ptr<test::ServedRelease> server_;
};

TEST_F(CliTest, PublishBuildWritesIndexAndParts) {
    const auto document = nlohmann::json::parse(test::ReadFile(out_ + "/index.json"));
    ASSERT_TRUE(document["version"].is_number_integer()) << "index version 2 carries a version";
    const auto& index = document["files"];
    ASSERT_EQ(index.size(), 4u);
    std::map<std::string, nlohmann::json> byName;
    for (const auto& e : index) byName[e["name"]] = e;
    EXPECT_EQ(byName["big.db"]["directory"], "gamedata\\levels");
    EXPECT_EQ(byName["big.db"]["hash_list"].size(), 3u);
    EXPECT_FALSE(byName["big.db"].contains("hash"));
    EXPECT_FALSE(byName["readme.txt"].contains("directory")) << "root files have no directory";
    EXPECT_EQ(byName["readme.txt"]["hash"].get<std::string>().size(), 16u);
    EXPECT_EQ(fs::file_size(out_ + "/assets/big.db.part_1"), static_cast<std::uintmax_t>(kChunk));
    EXPECT_EQ(fs::file_size(out_ + "/assets/big.db.part_3"),
              static_cast<std::uintmax_t>(kChunk - 12'345));
    EXPECT_TRUE(fs::exists(out_ + "/assets/index.json"));
    // SHA-256 of whole files and of each part, as sha256sum computes them from the assets (on
    // Windows, which has none, as our own SHA-256 does; "hello" below is checked against a
    // constant on both).
    auto sha256sum = [](const std::string& path) {
#ifdef _WIN32
        const std::string bytes = test::ReadFile(path);
        return download::Sha256::Hex(std::as_bytes(std::span(bytes.data(), bytes.size())));
#else
        const auto r = test::Run({"/usr/bin/sha256sum", path});
        return r.out.substr(0, 64);
#endif
    };
    EXPECT_EQ(byName["readme.txt"]["sha256"],
              "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(byName["system.ltx"]["sha256"], sha256sum(out_ + "/assets/system.ltx"));
    EXPECT_FALSE(byName["big.db"].contains("sha256")) << "parted files carry it per part";
    const auto& parts = byName["big.db"]["parts"];
    ASSERT_EQ(parts.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        const std::string asset = "big.db.part_" + std::to_string(k + 1);
        EXPECT_EQ(parts[k]["asset"], asset);
        EXPECT_EQ(parts[k]["sha256"], sha256sum(out_ + "/assets/" + asset)) << asset;
    }
}

TEST_F(CliTest, PublishRefusesNamesTheLauncherOrWindowsCannotHold) {
#ifndef _WIN32
    // Names that differ only in letter case in one folder are one file on Windows (so there
    // such a game folder cannot exist, nor can the reserved and invalid names below).
    dir_.Write("case/data/big.bin", "1");
    dir_.Write("case/data/BIG.BIN", "2");
    auto r = Publish({"build", dir_.Str() + "/case", dir_.Str() + "/caseout"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("letter case"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_.Str() + "/caseout/index.json")) << "nothing written";

    // Names the launcher would refuse fail the build, in a folder as well as a file name.
    const std::vector<std::string> names = {"dev/data/aux.cfg", "dev/Con/x.bin", "dev/trailing.",
                                            "dev/what?.bin", "dev/a/index.json"};
#else
    const std::vector<std::string> names = {"dev/a/index.json"};
#endif
    for (const std::string& bad : names) {
        fs::remove_all(dir_.Str() + "/dev");
        dir_.Write(bad, "1");
        const auto built = Publish({"build", dir_.Str() + "/dev", dir_.Str() + "/devout"});
        EXPECT_EQ(built.exitCode, 1) << bad;
        EXPECT_NE(built.err.find("rename it"), std::string::npos) << bad << ": " << built.err;
        EXPECT_FALSE(fs::exists(dir_.Str() + "/devout/index.json")) << bad;
    }
}

// Real games hold several files of one name, and names the hosting service would change on
// upload (blanks, parentheses, Cyrillic, emoji, a leading dot); the launcher finds assets by exact
// name, so every asset gets a name the service keeps and the game still arrives byte-exact.
TEST_F(CliTest, AssetNamesAreKeptByTheServiceAndUniqueAcrossFolders) {
    const std::map<std::string, std::string> game{
        {"a/same.bin", Pattern(1000, 1)},
        {"b/same.bin", Pattern(2000, 2)},
        {"c/SAME.BIN", Pattern(3000, 3)},
        {"x.pak", Pattern(100, 4)},
        {"sub/X.PAK.part_1", Pattern(200, 5)},
        {"levels/big.db", Pattern(3 * kChunk - 5, 6)},  // three parts
        {"other/big.db", Pattern(500, 7)},
        {"other/big.db.part_2", Pattern(600, 8)},
        {"gamedata/my settings (v2).ltx", Pattern(700, 9)},
        {"gamedata/\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.txt", Pattern(800, 10)},
        {"gamedata/\xf0\x9f\x8e\xae.dat", Pattern(900, 11)},
        {".hidden", Pattern(50, 12)},
        {"end.with.dot.", ""},
    };
    const std::string src = dir_.Str() + "/names", out = dir_.Str() + "/namesout",
                      root = dir_.Str() + "/namesroot";
    for (const auto& [path, content] : game)
        if (path != "end.with.dot.") dir_.Write("names/" + path, content);
    auto r = Publish({"build", src, out, "--chunk-size", std::to_string(kChunk)});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    std::set<std::string> lowerNames;
    std::size_t assets = 0;
    for (const auto& e : fs::directory_iterator(out + "/assets")) {
        const std::string name = e.path().filename().string();
        ++assets;
        // The characters the service keeps as they are; no dot at either end.
        EXPECT_TRUE(std::regex_match(name, std::regex("[A-Za-z0-9_-][A-Za-z0-9._-]*[A-Za-z0-9_-]")))
            << name;
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(lowerNames.insert(lower).second) << name;
    }
    EXPECT_EQ(assets, game.size() - 1 + 2 + 1)
        << "one per file, three parts for the big one, the index";

    fs::create_directories(root);
    test::ServedRelease server({.root = out + "/assets"});
    auto env = Env();
    env["VELTRA_API_BASE_URL"] = server.BaseUrl();
    r = test::Run({kBin + "/veltra", "--root", root, "--json", "--chunk-size",
                   std::to_string(kChunk), "update"},
                  env);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const auto& [path, content] : game) {
        if (path == "end.with.dot.") continue;
        EXPECT_TRUE(test::ReadFile(root + "/" + path) == content) << path;
    }
    server.Stop();
}

// Nothing is deleted or written when the folders overlap or the output holds something else.
TEST_F(CliTest, BuildRefusesOverlappingOrForeignFoldersBeforeDeletingAnything) {
    dir_.Write("g2/assets/ui/menu.png", "menu");
    dir_.Write("g2/data/level.db", "level");
    dir_.Write("foreign/notes.txt", "mine");
    const std::string g2 = dir_.Str() + "/g2";
    struct Case {
        std::string out;
        std::string message;
    };
    const std::vector<Case> cases{
        {g2, "inside the game folder"},
        {g2 + "/", "inside the game folder"},
        {g2 + "/release", "inside the game folder"},
        {g2 + "/assets/../out", "inside the game folder"},
        {dir_.Str(), "is inside the release folder"},
        {dir_.Str() + "/foreign", "earlier build did not write"},
    };
    for (const auto& c : cases) {
        const auto r = Publish({"build", g2, c.out});
        EXPECT_EQ(r.exitCode, 1) << c.out;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.out << ": " << r.err;
        EXPECT_EQ(test::ReadFile(g2 + "/assets/ui/menu.png"), "menu") << c.out;
        EXPECT_EQ(test::ReadFile(g2 + "/data/level.db"), "level") << c.out;
        EXPECT_EQ(test::ReadFile(dir_.Str() + "/foreign/notes.txt"), "mine") << c.out;
        EXPECT_FALSE(fs::exists(g2 + "/index.json")) << c.out;
        EXPECT_FALSE(fs::exists(g2 + "/release")) << c.out;
    }
    // An earlier build is replaced: a file gone from the game leaves no asset behind.
    const std::string out = dir_.Str() + "/g2out";
    ASSERT_EQ(Publish({"build", g2, out}).exitCode, 0);
    fs::remove(g2 + "/data/level.db");
    const auto r = Publish({"build", g2, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(out + "/assets/level.db"));
    EXPECT_TRUE(fs::exists(out + "/assets/menu.png"));
}

// A patch built against the previous release keeps the names and bytes of unchanged assets and
// gives changed files fresh names; a player of the previous release downloads only what changed.
TEST_F(CliTest, APatchBuiltAgainstThePreviousReleaseDownloadsOnlyWhatChanged) {
    // The first release, installed by a player.
    ASSERT_EQ(test::Run(Veltra({"update"}), Env()).exitCode, 0);
    const auto firstAssets = [&] {
        std::map<std::string, std::string> names;
        for (const auto& e : fs::directory_iterator(out_ + "/assets"))
            names[e.path().filename().string()] = test::ReadFile(e.path().string());
        return names;
    }();

    dir_.Write("src/gamedata/config/system.ltx", Pattern(70'001, 9));  // changed
    dir_.Write("src/gamedata/new file.txt", "new");                    // new
    fs::remove(src_ + "/readme.txt");                                  // removed
    const std::string patch = dir_.Str() + "/patch";
    const auto r =
        Publish({"build", src_, patch, "--previous", out_, "--chunk-size", std::to_string(kChunk)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("changed  gamedata/config/system.ltx  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("new  gamedata/new file.txt  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("removed  readme.txt  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("unchanged: 2 files"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("downloads 2 files, "), std::string::npos) << r.out;

    // Unchanged assets: same names, bytes and times; the changed file's asset name is fresh.
    for (const auto& name : {"big.db.part_1", "big.db.part_2", "big.db.part_3", "gamehost.exe"}) {
        ASSERT_TRUE(fs::exists(patch + "/assets/" + name)) << name;
        EXPECT_TRUE(test::ReadFile(patch + "/assets/" + name) == firstAssets.at(name)) << name;
        EXPECT_EQ(fs::last_write_time(patch + "/assets/" + name),
                  fs::last_write_time(out_ + "/assets/" + name))
            << name;
    }
    EXPECT_FALSE(fs::exists(patch + "/assets/system.ltx"))
        << "a changed file never reuses a live name";
    EXPECT_FALSE(fs::exists(patch + "/assets/readme.txt"));

    // The player updates from the patch: only the changed and the new file are fetched.
    test::ServedRelease server({.root = patch + "/assets"});
    auto env = Env();
    env["VELTRA_API_BASE_URL"] = server.BaseUrl();
    const auto update = test::Run(Veltra({"update"}), env);
    ASSERT_EQ(update.exitCode, 0) << update.out << update.err;
    EXPECT_TRUE(SameAsSource());
    std::set<std::string> fetched;
    for (const auto& q : server.Requests())
        if (q.path.starts_with("/storage/")) fetched.insert(q.path.substr(q.path.rfind('/') + 1));
    EXPECT_EQ(fetched.size(), 3u) << "two files and the index";
    EXPECT_EQ(fetched.count("index.json"), 1u);
    fetched.erase("index.json");
    for (const auto& name : fetched)
        EXPECT_EQ(firstAssets.count(name), 0u) << name << " was fetched again";
    server.Stop();
}

TEST_F(CliTest, MoreAssetsThanAReleaseHoldsAreRefusedWithTheCountAndAHint) {
    for (int i = 0; i < 996; ++i) dir_.Write("many/f" + std::to_string(i), "x");
    dir_.Write("many/big.bin",
               Pattern(3 * kChunk, 3));  // three parts: 999 + index + signature = 1001
    auto r = Publish({"build", dir_.Str() + "/many", dir_.Str() + "/manyout", "--chunk-size",
                      std::to_string(kChunk)});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("1001 assets"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("at most 1000"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Pack small files"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_.Str() + "/manyout"));
    fs::remove(dir_.Str() + "/many/f0");  // 1000 fit
    r = Publish({"build", dir_.Str() + "/many", dir_.Str() + "/manyout", "--chunk-size",
                 std::to_string(kChunk)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// A long list of missing files is summed up for people (the first 20, then a count) unless
// --verbose asks for every one; the JSON summary always names them all.
TEST_F(CliTest, ALongListOfMissingFilesIsSummedUpUnlessAskedForInFull) {
    for (int i = 0; i < 25; ++i) dir_.Write("many/src/data/f" + std::to_string(100 + i), "x");
    const std::string out = dir_.Str() + "/many/out", root = dir_.Str() + "/many/root";
    ASSERT_EQ(Publish({"build", dir_.Str() + "/many/src", out}).exitCode, 0);
    fs::create_directories(root);
    test::ServedRelease server({.root = out + "/assets"});
    auto env = Env();
    env["VELTRA_API_BASE_URL"] = server.BaseUrl();
    const auto run = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv{kBin + "/veltra", "--root", root};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("verify");
        return test::Run(argv, env);
    };
    const auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    auto r = run({});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(count(r.out, "  (missing)"), 20u) << r.out;
    EXPECT_NE(r.out.find("  data/f100  (missing)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("... and 5 more (--verbose lists them all)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("25 files need downloading"), std::string::npos) << r.out;
    r = run({"--verbose"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(count(r.out, "  (missing)"), 25u) << r.out;
    EXPECT_EQ(r.out.find("more (--verbose"), std::string::npos) << r.out;
    r = run({"--json"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    const auto summary = Summary(r.out);
    EXPECT_EQ(summary["state"], "Every");
    ASSERT_EQ(summary["files"].size(), 25u) << r.out;
    std::set<std::string> names;
    for (const auto& f : summary["files"]) {
        EXPECT_EQ(f["directory"], "data");
        EXPECT_EQ(f["reason"], "missing");
        names.insert(f["name"].get<std::string>());
    }
    EXPECT_EQ(names.size(), 25u);
    server.Stop();
}

// Twelve parts: the launcher orders parts by name as text, so the publisher's numbering must
// keep that order equal to the chunk order.
TEST_F(CliTest, AFileOfTwelvePartsPublishesAndDownloadsByteExact) {
    const std::string big = download::test::Pattern(11 * kChunk + 1000, 7);
    dir_.Write("twelve/src/data/big.bin", big);
    const std::string out = dir_.Str() + "/twelve/out", root = dir_.Str() + "/twelve/root";
    auto r =
        Publish({"build", dir_.Str() + "/twelve/src", out, "--chunk-size", std::to_string(kChunk)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(out + "/assets/big.bin.part_01"));
    EXPECT_TRUE(fs::exists(out + "/assets/big.bin.part_12"));
    fs::create_directories(root);
    test::ServedRelease server({.root = out + "/assets"});
    auto env = Env();
    env["VELTRA_API_BASE_URL"] = server.BaseUrl();
    r = test::Run({kBin + "/veltra", "--root", root, "--json", "--chunk-size",
                   std::to_string(kChunk), "update"},
                  env);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(test::ReadFile(root + "/data/big.bin") == big);
    server.Stop();
}

TEST_F(CliTest, VerifyReportsWhatIsMissingThenUpdateCompletesByteExact) {
    auto r = test::Run(Veltra({"verify"}), Env());
    EXPECT_EQ(r.exitCode, 3) << r.err;
    auto summary = Summary(r.out);
    EXPECT_EQ(summary["state"], "Every");
    EXPECT_EQ(summary["files"].size(), 4u);
    std::int64_t sourceBytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(src_))
        if (e.is_regular_file()) sourceBytes += static_cast<std::int64_t>(e.file_size());
    EXPECT_EQ(summary["bytes"].get<std::int64_t>(), sourceBytes);
    EXPECT_FALSE(fs::exists(root_ + "/readme.txt")) << "verify writes no game file";

    r = test::Run(Veltra({"update"}), Env());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Summary(r.out)["complete"].get<bool>());
    EXPECT_TRUE(SameAsSource());

    r = test::Run(Veltra({"verify"}), Env());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Summary(r.out)["state"], "NoFiles");
}

TEST_F(CliTest, VerifyNamesTheReasonPerFile) {
    CopySourceToRoot();
    {
        std::ofstream f(root_ + "/readme.txt", std::ios::binary);
        f << "HELLO";  // same size, other digest; the copy's time is fresh
    }
    fs::remove(root_ + "/gamedata/config/system.ltx");
    const auto r = test::Run(Veltra({"verify"}), Env());
    EXPECT_EQ(r.exitCode, 3) << r.err;
    const auto summary = Summary(r.out);
    EXPECT_EQ(summary["state"], "NeedUpdate");
    std::map<std::string, std::string> reasons;
    for (const auto& f : summary["files"]) reasons[f["name"]] = f["reason"];
    EXPECT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons["system.ltx"], "missing");
    EXPECT_EQ(reasons["readme.txt"], "stamps");
}

// A byte flipped on the player's disk in the middle of a part: the quick check cannot see it,
// verify --full names the file, repair fetches that part alone and the game is whole again.
TEST_F(CliTest, VerifyFullFindsAFlippedByteAndRepairFetchesOnlyItsPart) {
    auto r = test::Run(Veltra({"update"}), Env());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string big = root_ + "/gamedata/levels/big.db";
    {
        platform::File f(big, platform::OpenMode::ReadWrite);
        const auto times = f.GetTimes();
        std::byte b{};
        ASSERT_EQ(f.ReadAt(kChunk + 1000, std::span(&b, 1)), 1u);
        b ^= std::byte{0x01};
        f.WriteAt(kChunk + 1000, std::span<const std::byte>(&b, 1));
        f.SetTimes(times);
    }
    r = test::Run(Veltra({"verify"}), Env());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    r = test::Run(Veltra({"verify", "--full"}), Env());
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    auto summary = Summary(r.out);
    ASSERT_EQ(summary["files"].size(), 1u) << r.out;
    EXPECT_EQ(summary["files"][0]["name"], "big.db");
    EXPECT_EQ(summary["files"][0]["reason"], "sha256");

    server_->ClearRequests();
    r = test::Run(Veltra({"repair"}), Env());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Summary(r.out)["complete"].get<bool>());
    EXPECT_TRUE(SameAsSource());
    std::vector<std::string> fetched;
    for (const auto& q : server_->Requests())
        if (q.path.starts_with("/storage/") && !q.path.ends_with("/index.json"))
            fetched.push_back(q.path.substr(q.path.rfind('/') + 1));
    EXPECT_EQ(fetched, std::vector<std::string>{"big.db.part_2"});

    r = test::Run(Veltra({"verify", "--full"}), Env());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_F(CliTest, ErrorsExitWithOneAndAClearMessage) {
    // The window's sentences, in the language of the regional settings.
    const std::string host = "127.0.0.1:" + std::to_string(server_->Port());
    auto env = Env();
    env["LC_ALL"] = "C.UTF-8";
    env["VELTRA_REPOSITORY"] = "nobody/nothing";
    auto r = test::Run(Veltra({"verify"}), env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(
        r.err.find(host +
                   " has no such repository or no release tagged OBT. Check \"repository\" in "
                   "veltra-launcher.json."),
        std::string::npos)
        << r.err;
#ifndef _WIN32
    // On Windows the language follows the user's regional settings, not LC_ALL.
    env["LC_ALL"] = "ru_RU.UTF-8";
    r = test::Run(Veltra({"verify"}), env);
    EXPECT_NE(r.err.find("На " + host + " нет такого репозитория"), std::string::npos) << r.err;
#endif

    env = Env();
    env["LC_ALL"] = "C.UTF-8";
    env.erase("VELTRA_REPOSITORY");
    r = test::Run({kBin + "/veltra", "--root", root_, "verify"}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("No release repository is set: add \"repository\": \"owner/name\" to "
                         "veltra-launcher.json."),
              std::string::npos)
        << r.err;

    // A game folder that is not there is named.
    r = test::Run({kBin + "/veltra", "--root", root_ + "/missing", "verify"}, Env());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(root_ + "/missing"), std::string::npos) << r.err;

    // Nobody answering is "offline" with the API's host, not a path of the API. `--retry-for`
    // bounds the retrying: 0 tries once; otherwise the waits, as logged, fill exactly that long.
    env = Env();
    env["LC_ALL"] = "C.UTF-8";
    server_->Stop();
    for (const int seconds : {0, 2}) {
        SCOPED_TRACE(seconds);
        const std::string root = dir_.Str() + "/offline" + std::to_string(seconds);
        fs::create_directories(root);
        r = test::Run({kBin + "/veltra", "--root", root, "--json", "--retry-for",
                       std::to_string(seconds), "verify"},
                      env);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("No answer from " + host +
                             ". Check the internet connection, then try again."),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("rate_limit"), std::string::npos) << r.err;
        const std::vector<std::int64_t> waits = RetryWaits(root);
        std::int64_t waited = 0;
        for (const auto w : waits) waited += w;
        EXPECT_EQ(waited, seconds * 1000) << waits.size() << " waits";
        if (seconds > 0) {
            EXPECT_GT(waits.size(), 1u) << "a failure was retried";
        }
    }

    r = test::Run({kBin + "/veltra", "frobnicate"});
    EXPECT_EQ(r.exitCode, 2);

    // A chunk size the settings would refuse is refused on the command line too (0 used to make
    // `update` count chunks forever).
    for (const char* size : {"0", "-5", "65535", "12abc"}) {
        r = test::Run({kBin + "/veltra", "--root", root_, "--chunk-size", size, "update"}, Env());
        EXPECT_EQ(r.exitCode, 2) << size;
        EXPECT_NE(r.err.find("--chunk-size"), std::string::npos) << size << ": " << r.err;
        r = test::Run({kBin + "/veltra-publish", "check", out_, root_, "--chunk-size", size});
        EXPECT_EQ(r.exitCode, 2) << size;
    }
    for (const char* limit : {"-1", "fast", "2000000000"}) {
        r = test::Run({kBin + "/veltra", "--root", root_, "update", "--limit", limit}, Env());
        EXPECT_EQ(r.exitCode, 2) << limit;
        EXPECT_NE(r.err.find("--limit"), std::string::npos) << limit << ": " << r.err;
    }
}

// Without `--retry-for` the retry policy's own budget applies: a service failing for a while
// is ridden out and the update completes.
TEST_F(CliTest, TheDefaultRetryRidesOutPassingFailures) {
    server_->FailNext(3, 503, "/repos/");
    const auto r = test::Run(Veltra({"update"}), Env());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(SameAsSource());
    const std::string logs = Logs(root_);
    const std::string of = " of " + std::to_string(RetryOptions{}.maxAttempts) + ")";
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_NE(logs.find("failed (attempt " + std::to_string(attempt) + of), std::string::npos)
            << attempt << ": " << logs;
    EXPECT_EQ(RetryWaits(root_).size(), 3u) << logs;
}

// Every tool and subcommand answers --help on stdout with exit 0.
TEST_F(CliTest, HelpForEveryCommandExitsZero) {
    std::vector<std::vector<std::string>> commands{{"veltra"},
                                                   {"veltra", "verify"},
                                                   {"veltra", "update"},
                                                   {"veltra", "play"},
                                                   {"veltra", "saves"},
                                                   {"veltra-publish"},
                                                   {"veltra-publish", "build"},
                                                   {"veltra-publish", "check"},
                                                   {"veltra-fetch"}};
#ifndef _WIN32
    // The tools that hold the local release server are built where it can be linked.
    commands.push_back({"veltra-publish", "serve"});
    commands.push_back({"veltra-release-server"});
    commands.push_back({"veltra-release-host"});
#endif
    for (auto argv : commands) {
        argv[0] = kBin + "/" + argv[0];
        argv.push_back("--help");
        const auto r = test::Run(argv);
        EXPECT_EQ(r.exitCode, 0) << argv[0] << " " << argv.size() << ": " << r.err;
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "") << argv[0];
    }
}

// Bad values and usage: exit 2 with the option and the reason, and nothing done.
TEST_F(CliTest, BadValuesAreRefusedWithTheOptionAndTheReason) {
    const std::string bad = dir_.Str() + "/never";
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    };
    std::vector<Case> cases{
        {{"veltra-publish", "build", src_, bad, "--chunk-size", "abc"},
         "--chunk-size: 'abc' is not a number of bytes"},
        {{"veltra-publish", "build", src_, bad, "--chunk-size", "4096"},
         "--chunk-size: '4096' is less than 65536 bytes"},
        {{"veltra-publish", "build", src_}, "OUT is required"},
        {{"veltra-publish", "publish", src_, bad}, "publish"},
        {{"veltra", "--root", root_, "update", "--chunk-size=1e9"},
         "--chunk-size: '1e9' is not a number of bytes"},
        {{"veltra", "--root", root_}, "subcommand is required"},
        {{"veltra", "--root", root_, "verify", "--save", "x"}, "--save"},
        {{"veltra", "--root", root_, "--retry-for", "soon", "verify"},
         "--retry-for: 'soon' is not a number of seconds"},
        {{"veltra", "--root", root_, "verify", "--retry-for", "-1"},
         "--retry-for: '-1' is not a number of seconds"},
        {{"veltra", "--root", root_, "update", "--retry-for=86401"},
         "--retry-for: '86401' is more than 86400 seconds (a day)"},
        {{"veltra-fetch", "http://127.0.0.1:1/", "--range", "x"},
         "--range: 'x' is not a number of bytes"},
    };
#ifndef _WIN32
    cases.push_back({{"veltra-release-server", "--root", out_, "--fail-next", "3"},
                     "--fail-next: '3' is not of the form N:STATUS"});
    cases.push_back(
        {{"veltra-release-server", "--root", out_, "--reset-format", "unix"}, "--reset-format"});
    cases.push_back({{"veltra-release-server", "--port", "80"}, "--root is required"});
    cases.push_back({{"veltra-release-host", "--port", "x"}, "--port"});
#endif
    for (auto c : cases) {
        c.argv[0] = kBin + "/" + c.argv[0];
        const auto r = test::Run(c.argv);
        EXPECT_EQ(r.exitCode, 2) << c.message << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(bad));
}

// The settings reach every tool alike: VELTRA_CHUNK_SIZE splits large files in `build` as it
// sizes the parts in `veltra`.
TEST_F(CliTest, BuildTakesTheChunkSizeFromTheSettings) {
    const std::string out = dir_.Str() + "/fromenv";
    auto r = test::Run({kBin + "/veltra-publish", "build", src_, out},
                       {{"VELTRA_CHUNK_SIZE", std::to_string(kChunk)}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The same files and parts; "version" is the build's time and may differ by a second.
    EXPECT_EQ(nlohmann::json::parse(test::ReadFile(out + "/index.json"))["files"],
              nlohmann::json::parse(test::ReadFile(out_ + "/index.json"))["files"]);
    EXPECT_EQ(fs::file_size(out + "/assets/big.db.part_1"), static_cast<std::uintmax_t>(kChunk));

    // An explicit option wins over the settings.
    const std::string whole = dir_.Str() + "/whole";
    r = test::Run({kBin + "/veltra-publish", "build", src_, whole, "--chunk-size",
                   std::to_string(4 * kChunk)},
                  {{"VELTRA_CHUNK_SIZE", std::to_string(kChunk)}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(whole + "/assets/big.db"));
    EXPECT_FALSE(fs::exists(whole + "/assets/big.db.part_1"));
}

TEST_F(CliTest, InterruptedUpdateResumesToAByteExactGame) {
#ifdef _WIN32
    GTEST_SKIP() << "stops the update with SIGINT, a POSIX signal; Windows' Ctrl-C cannot be sent "
                    "to one child process (kill_resume_test resumes after a kill on Windows too)";
#else
    // Ctrl-C, a plain kill, the terminal closing: each stops the update in order.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        fs::remove_all(root_);
        fs::create_directories(root_);
        server_->SetThrottle(64 * 1024);  // per body: a few seconds for the whole game
        test::Subprocess first(Veltra({"update"}), Env());
        const bool started = first.WaitForOutput("\"event\":\"progress\"");
        if (!started) {
            first.Signal(SIGKILL);
            const auto r = first.Wait();
            FAIL() << r.out << r.err;
        }
        first.Signal(sig);
        const auto stopped = first.Wait();
        EXPECT_EQ(stopped.exitCode, 3) << stopped.err;
        EXPECT_TRUE(Summary(stopped.out)["stopped"].get<bool>());
        server_->SetThrottle(0);
        server_->ClearRequests();

        const auto second = test::Run(Veltra({"update"}), Env());
        EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
        EXPECT_TRUE(SameAsSource());
        // Kept work is not fetched again: complete parts are skipped, partial ones resume with a
        // range.
        const auto requests = server_->Requests();
        std::size_t bodies = 0;
        bool resumed = false;
        for (const auto& r : requests) {
            if (r.method != "GET" || !r.path.starts_with("/storage/")) continue;
            ++bodies;
            resumed = resumed || (!r.range.empty() && r.range != "bytes=0-");
        }
        EXPECT_TRUE(resumed || bodies < 6) << bodies << " asset bodies fetched again, none resumed";
    }
#endif
}

// One launcher at a time in a game folder: a second `veltra update` while the first is
// downloading says so and exits 1, touching nothing; a killed first one leaves no stale lock.
TEST_F(CliTest, ASecondUpdateOfTheSameFolderIsRefusedWhileTheFirstRuns) {
    // No body moves before 100 are open (never): the first update sits in its download.
    server_->HoldBodiesUntil(100, std::chrono::seconds(120));
    test::Subprocess first(Veltra({"update"}), Env());
    ASSERT_GT(test::WaitForOpenBody(*server_), 0);
    server_->ClearRequests();

    std::vector<std::string> languages = {"C.UTF-8"};
#ifndef _WIN32
    // On Windows the language follows the user's regional settings, not LC_ALL.
    languages.push_back("ru_RU.UTF-8");
#endif
    for (const std::string& lang : languages) {
        auto env = Env();
        env["LC_ALL"] = lang;
        const auto second = test::Run(Veltra({"update"}), env);
        EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
        const std::string said = second.out + second.err;
        EXPECT_NE(said.find(lang == "C.UTF-8" ? "Another launcher is updating this game folder"
                                              : "Другой лаунчер сейчас обновляет эту папку игры"),
                  std::string::npos)
            << said;
    }
    for (const auto& r : server_->Requests())
        EXPECT_FALSE(r.path.starts_with("/storage/")) << "the refused update downloaded " << r.path;

    first.Kill();
    first.Wait();
    server_->HoldBodiesUntil(0, std::chrono::milliseconds(0));
    const auto third = test::Run(Veltra({"update"}), Env());
    EXPECT_EQ(third.exitCode, 0) << third.out << third.err;
    EXPECT_TRUE(SameAsSource());
}

// The index read is held open by the server (one byte, then silence for an hour: longer than
// the API timeout and than any wait here), and the interrupt comes while it is held. Only the
// stop can end that read before the API timeout; a read ended by the timeout is logged as a
// failed attempt. So a run that says it stopped, logged no failed read and fetched nothing was
// stopped by the interrupt, whatever the machine's load.
TEST_F(CliTest, InterruptDuringTheReleaseReadStopsAtOnce) {
#ifdef _WIN32
    GTEST_SKIP() << "stops the update with SIGINT, a POSIX signal; Windows' Ctrl-C cannot be sent "
                    "to one child process";
#else
    server_->StallAfter(1, std::chrono::hours(1));
    test::Subprocess first(Veltra({"update"}), Env());
    // The read is held once its body is open.
    ASSERT_EQ(test::WaitForOpenBody(*server_), 1);
    first.Signal(SIGINT);
    const auto stopped = first.Wait();
    EXPECT_EQ(stopped.exitCode, 3) << stopped.out << stopped.err;
    const auto summary = Summary(stopped.out);
    EXPECT_TRUE(summary["stopped"].get<bool>()) << stopped.out;
    EXPECT_FALSE(summary["complete"].get<bool>()) << stopped.out;
    EXPECT_EQ(stopped.err, "") << "a stopped read is no failure";
    std::size_t logs = 0;
    for (const auto& item :
         fs::directory_iterator(platform::PathFromUtf8(root_ + "/_appdata_/launcher/logs"))) {
        ++logs;
        const std::string log = test::ReadFile(platform::PathToUtf8(item.path()));
        EXPECT_EQ(log.find(" failed (attempt "), std::string::npos) << log;
    }
    EXPECT_EQ(logs, 1u);
    // Nothing was downloaded: storage was asked for the index only, no game file was written.
    for (const auto& r : server_->Requests())
        if (r.path.starts_with("/storage/")) {
            EXPECT_TRUE(r.path.ends_with("/index.json")) << r.path;
        }
    for (const auto& item : fs::directory_iterator(platform::PathFromUtf8(root_)))
        EXPECT_EQ(platform::PathToUtf8(item.path().filename()), "_appdata_");
#endif
}

// A second Ctrl-C while the update stops in order ends it at once with 130 and one line; the
// store saved at the first lets the next run finish the game.
TEST_F(CliTest, ASecondInterruptWhileStoppingQuitsAtOnce) {
#ifdef _WIN32
    GTEST_SKIP() << "stops the update with SIGINT, a POSIX signal; Windows' Ctrl-C cannot be sent "
                    "to one child process";
#else
    // No body moves before 100 are open (never): the transfers sit silent, and the ordered stop
    // waits for each to notice it.
    server_->HoldBodiesUntil(100, std::chrono::seconds(120));
    std::vector<std::string> argv{kBin + "/veltra",       "--root", root_, "--chunk-size",
                                  std::to_string(kChunk), "update"};
    // The ordered stop may end before the second signal lands (exit 3): such a round says
    // nothing of the second signal and is run again. One ignored second signal fails them all.
    int quitAtOnce = 0;
    for (int round = 0; round < 10 && quitAtOnce == 0; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        server_->ClearRequests();
        test::Subprocess run(argv, Env());
        // This run's own asset request (an earlier round's may still be held open).
        const auto downloading = [&] {
            for (const auto& r : server_->Requests())
                if (r.method == "GET" && r.path.starts_with("/storage/")) return true;
            return false;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!downloading() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(downloading());
        run.Signal(SIGINT);
        ASSERT_TRUE(run.WaitForOutput("Stopping... (Ctrl-C again quits at once)"));
        run.Signal(SIGINT);
        const auto r = run.Wait();
        if (r.exitCode == 3) {
            EXPECT_NE(r.out.find("Stopped. Run `veltra update` again to resume."),
                      std::string::npos)
                << r.out << r.err;
            continue;
        }
        EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
        EXPECT_NE(r.out.find("Stopping now; the next run resumes."), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Stopped. Run"), std::string::npos) << r.out;
        ++quitAtOnce;
    }
    EXPECT_EQ(quitAtOnce, 1) << "a second Ctrl-C never ended the stopping update";
    // The process that quit at once left the folder's lock behind it.
    server_->HoldBodiesUntil(0, std::chrono::milliseconds(0));
    const auto next = test::Run(Veltra({"update"}), Env());
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_TRUE(SameAsSource());
#endif
}

// A stop during a check that would take many minutes ends it in order, between blocks: a sparse
// terabyte whose stamps are another upload's is hashed in full by both checks, so the stop lands
// while it is being hashed. The run says it is stopping, gives no verdict, exits 130 and writes
// nothing: a small file whose bytes are right but whose stamps are not keeps its stamps (the full
// check renews them only once every file is hashed; the quick one may renew them at once).
TEST_F(CliTest, AStopEndsAVerifyMidCheckInOrder) {
#ifdef _WIN32
    GTEST_SKIP() << "stops the verify with SIGINT, a POSIX signal; Windows' Ctrl-C cannot be sent "
                    "to one child process";
#else
    constexpr std::int64_t kHuge = 1'000'000'000'000;
    const std::string huge = dir_.Str() + "/huge";
    fs::create_directories(huge + "/assets");
    const auto published = nlohmann::json::parse(test::ReadFile(out_ + "/index.json"));
    nlohmann::json index = {{"version", published["version"]}, {"files", nlohmann::json::array()}};
    for (const auto& entry : published["files"])
        if (entry["name"] == "readme.txt") {
            index["files"].push_back(entry);
            const std::string asset = entry.value("asset", std::string("readme.txt"));
            fs::copy_file(out_ + "/assets/" + asset, huge + "/assets/" + asset);
        }
    ASSERT_EQ(index["files"].size(), 1u);
    index["files"].push_back(
        {{"name", "huge.bin"}, {"hash", std::string(16, '0')}, {"sha256", std::string(64, '0')}});
    dir_.Write("huge/assets/index.json", index.dump());
    const auto sparse = [](const std::string& path) {
        std::ofstream(path, std::ios::binary).close();
        fs::resize_file(path, static_cast<std::uintmax_t>(kHuge));
    };
    sparse(huge + "/assets/huge.bin");
    server_ =
        std::make_unique<test::ServedRelease>(test::ServedReleaseOptions{.root = huge + "/assets"});

    const std::string readme = root_ + "/readme.txt";
    const auto stale = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    const auto argv = [&](std::vector<std::string> command) {
        std::vector<std::string> a{kBin + "/veltra", "--root",       root_,
                                   "--json",         "--chunk-size", std::to_string(kHuge)};
        a.insert(a.end(), command.begin(), command.end());
        return a;
    };
    struct Case {
        std::vector<std::string> command;
        int signal;
        const char* phase;
    };
    for (const Case& c :
         {Case{{"verify"}, SIGINT, "validating"}, Case{{"verify", "--full"}, SIGTERM, "verifying"},
          Case{{"verify", "--full"}, SIGHUP, "verifying"}}) {
        SCOPED_TRACE(c.command.back() + " " + std::to_string(c.signal));
        fs::remove_all(root_);
        fs::create_directories(root_);
        sparse(root_ + "/huge.bin");
        fs::last_write_time(root_ + "/huge.bin", stale);
        dir_.Write("root/readme.txt", "hello");
        fs::last_write_time(readme, stale);

        test::Subprocess run(argv(c.command), Env());
        // The check reports its progress while it hashes the terabyte.
        const bool checking = run.WaitForOutput(std::string("\"phase\":\"") + c.phase + "\"",
                                                std::chrono::minutes(2));
        run.Signal(c.signal);
        // A hang guard, not a measure: hashing the whole terabyte would take many minutes.
        const bool said = run.WaitForOutput("\"stopped\":true", std::chrono::minutes(3));
        if (!said) run.Kill();
        const auto r = run.Wait();
        ASSERT_TRUE(checking) << r.out << r.err;
        ASSERT_TRUE(said) << r.out << r.err;
        EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
        EXPECT_NE(r.out.find("{\"event\":\"stopping\"}"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\"now\":true"), std::string::npos) << r.out;
        const auto summary = Summary(r.out);
        EXPECT_TRUE(summary["stopped"].get<bool>()) << r.out;
        EXPECT_FALSE(summary["complete"].get<bool>()) << r.out;
        EXPECT_FALSE(summary.contains("state")) << "a stopped check gives no verdict: " << r.out;
        EXPECT_EQ(r.err, "") << "a stop is no failure";
        EXPECT_EQ(fs::file_size(root_ + "/huge.bin"), static_cast<std::uintmax_t>(kHuge));
        if (c.command.size() > 1) {
            EXPECT_EQ(fs::last_write_time(readme), stale) << "the stopped check wrote stamps";
        }
    }
    // The same full check without the terabyte ends, and then renews the small file's stamps:
    // what the stopped ones did not do.
    fs::remove(root_ + "/huge.bin");
    const auto done = test::Run(argv({"verify", "--full"}), Env());
    EXPECT_EQ(done.exitCode, 3) << done.out << done.err;
    EXPECT_EQ(Summary(done.out)["files"].size(), 1u) << done.out;
    EXPECT_NE(fs::last_write_time(readme), stale);
#endif
}

// People read the stop in words: the first request says the run is stopping and how to quit at
// once, the end says how to pick up again.
TEST_F(CliTest, AStoppedVerifySaysSoInWords) {
#ifdef _WIN32
    GTEST_SKIP() << "stops the verify with SIGINT, a POSIX signal; Windows' Ctrl-C cannot be sent "
                    "to one child process";
#else
    // The index read is held (one byte, then silence for an hour): the stop ends it.
    server_->StallAfter(1, std::chrono::hours(1));
    test::Subprocess run({kBin + "/veltra", "--root", root_, "verify", "--full"}, Env());
    // The read is held once its body is open.
    ASSERT_EQ(test::WaitForOpenBody(*server_), 1);
    run.Signal(SIGINT);
    const auto r = run.Wait();
    EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
    EXPECT_NE(r.out.find("Stopping... (Ctrl-C again quits at once)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Stopped. Run `veltra verify --full` again to check the files."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("up to date"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("need downloading"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "") << "a stopped read is no failure";
#endif
}

TEST_F(CliTest, PublishCheckGivesTheVerifyVerdicts) {
    CopySourceToRoot();
    // No --chunk-size: the release's own parts tell it.
    auto r = Publish({"check", out_, root_});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto said = r.out.find(" matches the release");
    ASSERT_NE(said, std::string::npos) << r.out;
    const auto named =
        r.out.rfind('\n', said) == std::string::npos ? 0 : r.out.rfind('\n', said) + 1;
    EXPECT_TRUE(fs::equivalent(platform::PathFromUtf8(r.out.substr(named, said - named)),
                               platform::PathFromUtf8(root_)))
        << r.out;
    fs::remove(root_ + "/readme.txt");
    r = Publish({"check", out_, root_, "--json"});
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_EQ(Summary(r.out)["files"][0]["reason"], "missing");
    r = Publish({"check", out_, root_});
    EXPECT_NE(r.out.find("1 file differs"), std::string::npos) << r.out;
    fs::remove(root_ + "/gamedata/config/system.ltx");
    r = Publish({"check", out_, root_});
    EXPECT_NE(r.out.find("2 files differ"), std::string::npos) << r.out;

    r = Publish({"check", out_, dir_.Str() + "/no such game"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no such game' does not exist"), std::string::npos) << r.err;
}

// `serve` prints the settings that point the launcher at it, and names with blanks and
// parentheses reach the launcher through an encoded redirect.
TEST_F(CliTest, ServePrintsTheLauncherSettingsAndServesAwkwardNames) {
#ifdef _WIN32
    GTEST_SKIP() << "veltra-publish serve holds the local release server, which the Windows build "
                    "cannot link";
#else
    dir_.Write("src/gamedata/my settings (v2).ltx", Pattern(4321, 5));
    const std::string out = dir_.Str() + "/awkward";
    ASSERT_EQ(Publish({"build", src_, out, "--chunk-size", std::to_string(kChunk)}).exitCode, 0);
    // A free port: bound once, then let go.
    int port = 0;
    {
        test::ServedRelease server({.root = out + "/assets"});
        port = server.Port();
    }
    test::Subprocess serve({kBin + "/veltra-publish", "serve", out, "--port", std::to_string(port),
                            "--repository", "mods/game"});
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(
        serve.WaitForOutput("VELTRA_API_BASE_URL=" + base + "\nVELTRA_REPOSITORY=mods/game\n"));
    const auto r = test::Run(Veltra({"update"}),
                             {{"VELTRA_API_BASE_URL", base}, {"VELTRA_REPOSITORY", "mods/game"}});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(SameAsSource());
    serve.Signal(SIGINT);
    EXPECT_EQ(serve.Wait().exitCode, 0);
#endif
}

TEST_F(CliTest, SavesAndPlayThroughAStubEngine) {
    PublishStubEngine();
    CopySourceToRoot();
    dir_.Write("root/_appdata_/savedgames/old_one.sav", "x");
    dir_.Write("root/_appdata_/savedgames/newest.sav", "y");
    dir_.Write("root/_appdata_/savedgames/with blank.sav", "z");
    fs::last_write_time(root_ + "/_appdata_/savedgames/old_one.sav",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    fs::last_write_time(root_ + "/_appdata_/savedgames/with blank.sav",
                        fs::file_time_type::clock::now() - std::chrono::hours(2));

    auto r = test::Run({kBin + "/veltra", "--root", root_, "--json", "saves"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto firstLine = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(firstLine["fileName"], "newest.sav");
    EXPECT_EQ(firstLine["name"], "newest");
    EXPECT_EQ(firstLine["startable"], true);
    const auto lastLine = nlohmann::json::parse(r.out.substr(r.out.rfind('\n', r.out.size() - 2)));
    EXPECT_EQ(lastLine["fileName"], "with blank.sav");
    EXPECT_EQ(lastLine["startable"], false) << "listed, but the engine would split its name";

    // A save whose name the engine would split is refused with the reason; nothing starts.
    auto env = Env();
    env["LC_ALL"] = "C.UTF-8";
    r = test::Run({kBin + "/veltra", "--root", root_, "--chunk-size", std::to_string(kChunk),
                   "play", "--save", "with blank"},
                  env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("The save \"with blank\" cannot be started from here"), std::string::npos)
        << r.err;
    r = test::Run({kBin + "/veltra", "--root", root_, "saves"}, env);
    EXPECT_NE(r.out.find("with blank    "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cannot be started from here"), std::string::npos) << r.out;

    r = test::Run({kBin + "/veltra", "--root", root_, "--chunk-size", std::to_string(kChunk),
                   "play", "--save", "old_one"},
                  Env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(EngineArguments(),
              (std::vector<std::string>{"[-start]", "[server(old_one/single/alife/load)]",
                                        "[client(localhost)]"}));

    r = test::Run({kBin + "/veltra", "--root", root_, "--chunk-size", std::to_string(kChunk),
                   "play", "--save", "no such save"},
                  Env());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no such save"), std::string::npos);
}

// Play refuses while files are missing or outdated, says how many and what to do, and starts
// nothing; --force starts anyway.
TEST_F(CliTest, PlayRefusesAnIncompleteGameUnlessForced) {
    PublishStubEngine();
    CopySourceToRoot();
    fs::remove(root_ + "/gamedata/config/system.ltx");
    auto env = Env();
    env["LC_ALL"] = "C.UTF-8";
    const std::string args = test::StubRecordPath(root_ + "/bin_x64/gamehost.exe");
    auto r = test::Run(
        {kBin + "/veltra", "--root", root_, "--chunk-size", std::to_string(kChunk), "play"}, env);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(
        r.err.find("1 game files are missing or outdated (68.4 KB): run `veltra update` first, or "
                   "`veltra play --force` to start anyway."),
        std::string::npos)
        << r.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(args)) << "nothing may start";

    r = test::Run({kBin + "/veltra", "--root", root_, "--chunk-size", std::to_string(kChunk),
                   "play", "--force"},
                  env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(EngineArguments(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(args));
}

}  // namespace
}  // namespace veltra
