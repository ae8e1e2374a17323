// `veltra-publish upload` against the local release server: from a game folder to a live release,
// then a patch that players download in part only.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "download/engine_fixture.h"
#include "release/http_client.h"
#include "support/served_release.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using download::test::Pattern;

const std::string kBin = test::BinDir();
constexpr std::int64_t kChunk = 128 * 1024;

struct LiveAsset {
    std::int64_t id = 0;
    std::string createdAt;
    std::uint64_t size = 0;
};

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        src_ = dir_.Str() + "/src";
        root_ = dir_.Str() + "/root";
        fs::create_directories(root_);
        fs::create_directories(dir_.Str() + "/service");
        dir_.Write("src/bin_x64/gamehost.exe", "#!/bin/sh\n");
        dir_.Write("src/gamedata/config/system.ltx", Pattern(70'000, 1));
        dir_.Write("src/gamedata/levels/big.db", Pattern(3 * kChunk - 999, 2));  // three parts
        dir_.Write("src/gamedata/more/big.db", Pattern(5'000, 3));  // one name, two folders
        dir_.Write("src/readme (en).txt", "hello");
    }

    void StartService(bool immutable = false, bool release = false) {
        test::ServedReleaseOptions options;
        options.root = dir_.Str() + "/service";
        options.release = release;  // false: an empty repository
        options.immutable = immutable;
        server_ = std::make_unique<test::ServedRelease>(options);
    }

    std::map<std::string, std::string> Env() const {
        return {{"VELTRA_API_BASE_URL", server_->BaseUrl()},
                {"VELTRA_REPOSITORY", "owner/name"},
                {"VELTRA_ACCESS_TOKEN", "ghp_publisherToken"}};
    }

    test::ProcessResult Build(const std::string& out, const std::vector<std::string>& more = {},
                              const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv{kBin + "/veltra-publish", "build", src_, out, "--chunk-size",
                                      std::to_string(kChunk)};
        argv.insert(argv.end(), more.begin(), more.end());
        return test::Run(argv, env);
    }

    test::ProcessResult Upload(const std::string& out,
                               std::map<std::string, std::string> env = {}) {
        if (env.empty()) env = Env();
        return test::Run({kBin + "/veltra-publish", "upload", out}, env);
    }

    test::ProcessResult Update() {
        auto env = Env();
        env.erase("VELTRA_ACCESS_TOKEN");  // players read anonymously
        return test::Run({kBin + "/veltra", "--root", root_, "--json", "--chunk-size",
                          std::to_string(kChunk), "update"},
                         env);
    }

    std::map<std::string, LiveAsset> LiveAssets() const {
        HttpClient client(HttpClientOptions{});
        const auto r =
            client.SendChecked({"GET", server_->BaseUrl() + "/repos/owner/name/releases/tags/OBT"});
        std::map<std::string, LiveAsset> assets;
        const auto release = nlohmann::json::parse(r.body);
        for (const auto& a : release["assets"])
            assets[a["name"]] = {a["id"].get<std::int64_t>(), a["created_at"],
                                 a["size"].get<std::uint64_t>()};
        return assets;
    }

    bool SameAsSource() const { return test::HasEveryFileOf(src_, root_); }

    std::set<std::string> FetchedAssets() const {
        std::set<std::string> names;
        for (const auto& q : server_->Requests())
            if (q.method == "GET" && q.path.starts_with("/storage/"))
                names.insert(q.path.substr(q.path.rfind('/') + 1));
        return names;
    }

    test::TempDir dir_;
    std::string src_, root_;
    std::unique_ptr<test::ServedRelease> server_;
};

TEST_F(UploadTest, AGameGoesLiveAndAPatchIsDownloadedOnlyWhereItChanged) {
    StartService();
    const std::string first = dir_.Str() + "/first";
    ASSERT_EQ(Build(first).exitCode, 0);
    auto r = Upload(first);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Created the release."), std::string::npos) << r.out;
    const auto live = LiveAssets();
    std::set<std::string> built;
    for (const auto& e : fs::directory_iterator(first + "/assets"))
        built.insert(e.path().filename().string());
    std::set<std::string> liveNames;
    for (const auto& [name, a] : live) liveNames.insert(name);
    EXPECT_EQ(liveNames, built);

    r = Update();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(SameAsSource());

    // A patch: one file changed, one new, one removed.
    dir_.Write("src/gamedata/config/system.ltx", Pattern(70'000, 11));
    dir_.Write("src/gamedata/new.bin", Pattern(1234, 12));
    fs::remove(src_ + "/readme (en).txt");
    const std::string patch = dir_.Str() + "/patch";
    r = Build(patch, {"--previous", first});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    server_->ClearRequests();
    r = Upload(patch);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("3 assets uploaded"), std::string::npos)
        << "changed, new and the index: " << r.out;
    EXPECT_NE(r.out.find("2 deleted"), std::string::npos)
        << "the changed file's old asset and the removed one: " << r.out;

    // Unchanged assets were not touched: same id, same upload time.
    const auto after = LiveAssets();
    std::size_t kept = 0;
    for (const auto& [name, a] : live) {
        const auto it = after.find(name);
        if (it == after.end() || name == "index.json") continue;
        ++kept;
        EXPECT_EQ(it->second.id, a.id) << name;
        EXPECT_EQ(it->second.createdAt, a.createdAt) << name;
    }
    EXPECT_EQ(kept, 5u) << "three parts, the other big.db, the engine";
    EXPECT_EQ(after.size(), built.size()) << "seven before: one removed, one replaced, one new";

    server_->ClearRequests();
    r = Update();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(SameAsSource());
    auto fetched = FetchedAssets();
    fetched.erase("index.json");
    EXPECT_EQ(fetched.size(), 2u) << "only the changed and the new file";
    for (const auto& name : fetched)
        EXPECT_EQ(live.count(name), 0u) << name << " was downloaded again";

    // Run again: nothing to do, nothing touched.
    server_->ClearRequests();
    r = Upload(patch);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("0 assets uploaded"), std::string::npos) << r.out;
    for (const auto& q : server_->Requests())
        EXPECT_TRUE(q.method == "GET") << q.method << " " << q.path;
}

// A patch built against the live release itself (no folder of it kept): unchanged files keep
// the live asset names, so upload sends only what changed and players fetch only that.
TEST_F(UploadTest, APatchBuiltAgainstTheLiveReleaseTouchesOnlyWhatChanged) {
    StartService();
    const std::string first = dir_.Str() + "/first";
    auto env = Env();
    env.erase("VELTRA_ACCESS_TOKEN");  // a public release reads without a token
    auto r = test::Run({kBin + "/veltra-publish", "build", src_, first, "--chunk-size",
                        std::to_string(kChunk), "--previous-live"},
                       env);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("has no release OBT yet: every file is new."), std::string::npos) << r.out;
    ASSERT_EQ(Upload(first).exitCode, 0);
    const auto live = LiveAssets();
    ASSERT_EQ(Update().exitCode, 0);

    // Changed in one part of three, a new file, a removed file; the folder `first` is gone.
    std::string big = test::ReadFile(src_ + "/gamedata/levels/big.db");
    big[kChunk + 5] = static_cast<char>(big[kChunk + 5] ^ 0x5a);
    dir_.Write("src/gamedata/levels/big.db", big);
    dir_.Write("src/gamedata/new.bin", Pattern(1234, 12));
    fs::remove(src_ + "/readme (en).txt");
    fs::remove_all(first);
    const std::string patch = dir_.Str() + "/patch";
    server_->ClearRequests();
    r = test::Run({kBin + "/veltra-publish", "build", src_, patch, "--chunk-size",
                   std::to_string(kChunk), "--previous-live", "--repository", "owner/name"},
                  env);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const auto& q : server_->Requests())
        EXPECT_EQ(q.method, "GET") << "reading the live release changes nothing: " << q.path;
    EXPECT_NE(r.out.find("Comparing with the live release OBT of owner/name (8 assets)."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  changed  gamedata/levels/big.db  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  new  gamedata/new.bin  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  removed  readme (en).txt  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("unchanged: 3 files"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("A player with the previous release downloads 2 files, "),
              std::string::npos)
        << r.out;

    r = Upload(patch);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The changed file's three parts get fresh names (one changed part makes the file changed),
    // the new file, and the index.
    EXPECT_NE(r.out.find("5 assets uploaded"), std::string::npos) << r.out;
    const auto after = LiveAssets();
    for (const auto& name : {"gamehost.exe", "system.ltx"}) {
        ASSERT_EQ(after.count(name), 1u) << name;
        EXPECT_EQ(after.at(name).id, live.at(name).id) << name << " was touched";
        EXPECT_EQ(after.at(name).createdAt, live.at(name).createdAt) << name;
    }

    server_->ClearRequests();
    r = Update();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(SameAsSource());
    auto fetched = FetchedAssets();
    fetched.erase("index.json");
    for (const auto& name : fetched)
        EXPECT_EQ(live.count(name), 0u) << name << " was downloaded again";
    EXPECT_GE(fetched.size(), 2u) << "the new file and the changed part at least";
}

// The live release is a base only where its bytes are known: an asset whose digest disagrees
// with the index (or is missing on both) makes its file count as changed, under a fresh name.
TEST_F(UploadTest, ALiveAssetWithoutMatchingDigestIsNoBase) {
    StartService();
    const std::string first = dir_.Str() + "/first";
    ASSERT_EQ(Build(first).exitCode, 0);
    ASSERT_EQ(Upload(first).exitCode, 0);
    // Another index.json goes live: system.ltx's digest no longer matches its asset, and
    // gamehost.exe's is gone (as in a version 1 entry); the assets are as they were.
    auto index = nlohmann::json::parse(test::ReadFile(first + "/index.json"));
    for (auto& e : index["files"]) {
        if (e["name"] == "system.ltx") e["sha256"] = std::string(64, '0');
        if (e["name"] == "gamehost.exe") e.erase("sha256");
    }
    // The service restarted on what it holds lists no digests (assets from before it kept them).
    dir_.Write("service/index.json", index.dump());
    server_->Stop();
    StartService(/*immutable=*/false, /*release=*/true);
    const auto live = LiveAssets();

    const std::string patch = dir_.Str() + "/patch";
    auto r = Build(patch, {"--previous-live"}, Env());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  changed  gamedata/config/system.ltx"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  changed  bin_x64/gamehost.exe"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("unchanged: 3 files"), std::string::npos)
        << "the index's own digests suffice for the others: " << r.out;
    const auto built = nlohmann::json::parse(test::ReadFile(patch + "/index.json"));
    for (const auto& e : built["files"]) {
        if (e["name"] != "system.ltx" && e["name"] != "gamehost.exe") continue;
        ASSERT_TRUE(e.contains("asset")) << e.dump();
        EXPECT_EQ(live.count(e["asset"].get<std::string>()), 0u) << "a fresh name: " << e.dump();
    }
}

// Failed requests and an exhausted rate limit are waited out; an interrupted upload resumes from
// what the release already holds.
TEST_F(UploadTest, FaultsAreRiddenOutAndWhatIsThereIsKept) {
    StartService();
    const std::string out = dir_.Str() + "/out";
    ASSERT_EQ(Build(out).exitCode, 0);
    // An earlier run got the engine and a part up before it was stopped.
    auto r = Upload(out);  // creates the release
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    server_->ClearRequests();
    server_->FailNext(2, 503, "/uploads/");
    server_->SetRateLimit(true, 0, std::chrono::seconds(1));
    dir_.Write("src/gamedata/extra.bin", Pattern(999, 21));
    const std::string patch = dir_.Str() + "/patch";
    ASSERT_EQ(Build(patch, {"--previous", out}).exitCode, 0);
    r = Upload(patch);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("waiting"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 assets uploaded"), std::string::npos)
        << "the new file and the index: " << r.out;
    EXPECT_EQ(LiveAssets().count("extra.bin"), 1u);
}

TEST_F(UploadTest, RefusalsSayWhatToDo) {
    const std::string out = dir_.Str() + "/out";
    ASSERT_EQ(Build(out).exitCode, 0);

    StartService(/*immutable=*/true);
    auto r = Upload(out);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find("immutable"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("run upload again"), std::string::npos) << r.err;
    server_->Stop();

    StartService();
    auto env = Env();
    env.erase("VELTRA_ACCESS_TOKEN");
    r = Upload(out, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("access token"), std::string::npos) << r.err;

    // The live release holds an asset of the same name with other bytes: replacing it in place
    // would change a file under players' feet.
    ASSERT_EQ(Upload(out).exitCode, 0);
    dir_.Write("src/gamedata/config/system.ltx", Pattern(70'000, 31));
    const std::string rebuilt = dir_.Str() + "/rebuilt";
    ASSERT_EQ(Build(rebuilt).exitCode, 0);
    r = Upload(rebuilt);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find("--previous"), std::string::npos) << r.err;
    EXPECT_EQ(LiveAssets().at("system.ltx").size, 70'000u);

    r = Upload(dir_.Str() + "/src");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("not a release folder"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace veltra
