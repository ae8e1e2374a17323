// The download manager end to end: release and index from the local server, requests through
// the rate-limit guard.
#include "download/github_download_manager.h"

#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "download/folder_lock.h"
#include "engine_fixture.h"
#include "support/file_link.h"

namespace veltra::download::test {
namespace {

// A release of one whole file and one file in three parts, served locally.
class GithubDownloadManagerTest : public ::testing::Test {
protected:
    static constexpr std::int64_t kChunk = 100'000;

    void SetUp() override {
        source.Write("a.bin", whole);
        for (int k = 0; k < 3; ++k)
            source.Write("big.pak.part_" + std::to_string(k + 1),
                         chunked.substr(static_cast<std::size_t>(k) * kChunk, kChunk));
        const auto a = WholeEntry("a.bin", whole, "bin");
        const auto big = ChunkedEntry("big.pak", chunked, kChunk, "data\\maps");
        nlohmann::json doc = nlohmann::json::array();
        doc.push_back({{"name", a.name}, {"hash", a.hash}, {"directory", a.directory}});
        doc.push_back(
            {{"name", big.name}, {"hash_list", big.hash_list}, {"directory", big.directory}});
        doc.push_back({{"name", "settings.json"}});
        source.Write("index.json", doc.dump());

        server = std::make_unique<ServedRelease>(
            ServedReleaseOptions{.root = source.Str(), .createdAt = kCreated});

        settings.apiBaseUrl = server->BaseUrl();
        settings.repository = "owner/name";
        settings.preferAnonymous = true;
        options.rootDir = game.Str();
        options.launcherDir = game.File("launcher");
        options.chunkSize = kChunk;
    }
    void TearDown() override { server->Stop(); }

    TempDir source, game;
    const std::string whole = Pattern(70'000, 1), chunked = Pattern(230'000, 2);
    std::unique_ptr<ServedRelease> server;
    GithubSettings settings;
    EngineOptions options;
};

// Counted against the API's rate limit: the repository's API paths (not "/rate_limit", the web
// addresses or storage).
std::size_t CountedRequests(const std::vector<SeenRequest>& requests) {
    std::size_t n = 0;
    for (const auto& r : requests) n += r.path.rfind("/repos/", 0) == 0;
    return n;
}

bool IsWebAddress(const SeenRequest& r) {
    return r.path.find("/releases/download/") != std::string::npos;
}

TEST_F(GithubDownloadManagerTest, ValidatesAndDownloadsThroughTheGuard) {
    // A private repository read with a token: its assets come through their API addresses, and
    // those go through the rate-limit guard.
    server->Stop();
    server = std::make_unique<ServedRelease>(ServedReleaseOptions{.root = source.Str(),
                                                                  .createdAt = kCreated,
                                                                  .separateStorage = true,
                                                                  .privateRepository = true});
    settings.apiBaseUrl = server->BaseUrl();
    settings.accessToken = "secret-token";
    {
        GithubDownloadManager manager(settings, options);
        EXPECT_EQ(manager.Validate(), FileStates::Every);
        EXPECT_EQ(manager.Size(), 70'000 + 230'000);
        server->ClearRequests();
        EXPECT_TRUE(manager.DownloadInvalid({}));
        EXPECT_FALSE(manager.IsRateLimited());
        EXPECT_TRUE(ReadFile(game.File("bin/a.bin")) == whole);
        EXPECT_TRUE(ReadFile(game.File("data/maps/big.pak")) == chunked);
        std::size_t limitQueries = 0, assetRequests = 0;
        for (const auto& r : server->Requests()) {
            limitQueries += r.path == "/rate_limit";
            EXPECT_FALSE(IsWebAddress(r)) << "the release read found the repository private";
            if (r.path.rfind("/repos/owner/name/releases/assets/", 0) == 0) {
                ++assetRequests;
                EXPECT_TRUE(r.authorization) << r.path;
            }
            if (r.port == server->StoragePort()) {
                EXPECT_FALSE(r.authorization) << r.path;
            }
        }
        EXPECT_GE(limitQueries, 2u);
        EXPECT_EQ(assetRequests, 4u);  // the whole file and three parts
    }
    {
        GithubDownloadManager again(settings, options);
        EXPECT_EQ(again.Validate(), FileStates::NoFiles);
    }
}

TEST_F(GithubDownloadManagerTest, StopEndsTransfersWaitingOnASilentServerWithoutFailingThem) {
    if (veltra::test::UnderWine())
        GTEST_SKIP() << "Wine's WinHttpCloseHandle does not end a synchronous read in progress "
                        "(Windows does): the stop would wait for the silent server";
    {
        // Every body of this run (the whole file and three parts) falls silent after 20,000
        // bytes for two minutes, and the client's own stall limit lies further out still: only
        // the stop can end the transfers before the server's silence ends.
        settings.stallLimit = std::chrono::minutes(10);
        GithubDownloadManager manager(settings, options);
        manager.Validate();
        server->StallAfter(20'000, std::chrono::minutes(2), 4);
        LogCapture log;
        std::atomic<bool> result{true};
        std::thread run([&] { result = manager.DownloadInvalid({}); });
        // A guard against hanging only.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (server->ConcurrentBodies() < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(server->ConcurrentBodies(), 4);
        manager.Stop();
        run.join();
        // A stalled body stays counted until the server's silence ends: all four still are, so
        // the run ended while the server was silent, not after it spoke again.
        EXPECT_EQ(server->ConcurrentBodies(), 4) << "the stop waited for the silent server";
        EXPECT_FALSE(result.load());
        // A stop is not a failed attempt: nothing numbered, nothing deleted.
        EXPECT_EQ(log.CountPrefix("! "), 0u) << ::testing::PrintToString(log.Lines());
        EXPECT_TRUE(platform::Stat(PartialPathOf(game.File("data/maps/big.pak"))).exists);
    }
    server->ClearRequests();
    GithubDownloadManager next(settings, options);
    EXPECT_EQ(next.Validate(), FileStates::Every);  // both were cut short
    EXPECT_TRUE(next.DownloadInvalid({}));
    EXPECT_TRUE(ReadFile(game.File("bin/a.bin")) == whole);
    EXPECT_TRUE(ReadFile(game.File("data/maps/big.pak")) == chunked);
    std::size_t ranged = 0;
    for (const auto& r : server->Requests()) ranged += !r.range.empty();
    EXPECT_GT(ranged, 0u) << "the next run resumes";
}

// The guard's wait for the rate limit shows in the engine's progress, and goes when it ends.
TEST_F(GithubDownloadManagerTest, TheRateLimitWaitShowsInTheProgressWithItsResetTime) {
    // A private repository: its assets come through the API addresses the rate limit counts.
    server->SetPrivateRepository(true);
    settings.accessToken = "secret-token";
    GithubDownloadManager manager(settings, options);
    manager.Validate();
    server->ExhaustRateLimit(std::chrono::seconds(3600));
    const auto before = std::chrono::system_clock::now();
    std::atomic<bool> result{true};
    std::thread run([&] { result = manager.DownloadInvalid({}); });
    const auto& progress = manager.Engine().Progress();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!progress->Snapshot().waitingForRateLimitUntil &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto waiting = progress->Snapshot();
    manager.Stop();
    run.join();
    EXPECT_FALSE(result.load());
    ASSERT_TRUE(waiting.waitingForRateLimitUntil);
    // The service's reset is whole seconds, an hour from when the limit was spent.
    EXPECT_GE(*waiting.waitingForRateLimitUntil, before + std::chrono::minutes(59));
    EXPECT_LE(*waiting.waitingForRateLimitUntil,
              std::chrono::system_clock::now() + std::chrono::minutes(61));
    EXPECT_FALSE(waiting.timeLeft);
    EXPECT_EQ(waiting.phase, RunPhase::Downloading);
    EXPECT_FALSE(progress->Snapshot().waitingForRateLimitUntil) << "the wait has ended";
}

// The window's download waits while another launcher holds the game folder, says so in the
// progress, and goes on once the folder is free; nothing is fetched meanwhile.
TEST_F(GithubDownloadManagerTest, ADownloadWaitsForAnotherLauncherOnTheFolderAndThenGoesOn) {
    GithubDownloadManager manager(settings, options);
    manager.Validate();
    auto other = FolderLock::TryTake(options.launcherDir);
    ASSERT_TRUE(other);
    EXPECT_FALSE(FolderLock::TryTake(options.launcherDir)) << "the lock is exclusive";
    server->ClearRequests();
    std::atomic<bool> result{false};
    std::thread run([&] { result = manager.DownloadInvalid({}); });
    const auto& progress = manager.Engine().Progress();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!progress->Snapshot().waitingForOtherLauncher &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(progress->Snapshot().waitingForOtherLauncher);
    for (const auto& r : server->Requests()) EXPECT_FALSE(r.path.starts_with("/storage/"));
    other.reset();  // the other launcher ends
    run.join();
    EXPECT_TRUE(result.load());
    EXPECT_FALSE(progress->Snapshot().waitingForOtherLauncher);
    EXPECT_TRUE(ReadFile(game.File("bin/a.bin")) == whole);
    EXPECT_TRUE(ReadFile(game.File("data/maps/big.pak")) == chunked);
    // The run's lock went with the run: a window left open keeps nobody out.
    EXPECT_TRUE(FolderLock::TryTake(options.launcherDir));
}

TEST_F(GithubDownloadManagerTest, StopEndsTheWaitForAnotherLauncher) {
    GithubDownloadManager manager(settings, options);
    manager.Validate();
    const auto other = FolderLock::TryTake(options.launcherDir);
    ASSERT_TRUE(other);
    std::atomic<bool> result{true};
    std::thread run([&] { result = manager.DownloadInvalid({}); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!manager.Engine().Progress()->Snapshot().waitingForOtherLauncher &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(manager.Engine().Progress()->Snapshot().waitingForOtherLauncher);
    manager.Stop();
    run.join();
    EXPECT_FALSE(result.load());
    EXPECT_THROW(
        {
            GithubDownloadManager cli(settings, options);
            cli.LockFolder();
        },
        FolderError);
}

// A link where a release file belongs (a whole file, a file in parts) may lead out of the game
// folder: it is replaced by the file, and what it leads to stays untouched.
TEST_F(GithubDownloadManagerTest, LinksWhereReleaseFilesBelongAreReplacedNeverWrittenThrough) {
    TempDir outside;
    const std::string keepWhole = "the player's own file", keepBig = Pattern(230'000, 9);
    outside.Write("a.bin", keepWhole);
    outside.Write("big.pak", keepBig);
    platform::CreateDirectories(game.File("bin"));
    platform::CreateDirectories(game.File("data/maps"));
    if (!veltra::test::MakeFileLink(outside.File("a.bin"), game.File("bin/a.bin")))
        GTEST_SKIP() << "this system makes no symbolic link to a file here (Windows needs the "
                        "privilege or developer mode; Wine makes none)";
    ASSERT_TRUE(
        veltra::test::MakeFileLink(outside.File("big.pak"), game.File("data/maps/big.pak")));
    GithubDownloadManager manager(settings, options);
    ASSERT_EQ(manager.Validate(), FileStates::Every);
    std::map<std::string, std::string> reasons;
    for (const auto& i : manager.Engine().InvalidEntries()) reasons[i.entry.name] = i.reason;
    EXPECT_EQ(reasons,
              (std::map<std::string, std::string>{{"a.bin", "link"}, {"big.pak", "link"}}));
    EXPECT_TRUE(manager.DownloadInvalid({}));
    EXPECT_TRUE(ReadFile(outside.File("a.bin")) == keepWhole);
    EXPECT_TRUE(ReadFile(outside.File("big.pak")) == keepBig);
    EXPECT_FALSE(platform::Stat(game.File("bin/a.bin")).isLink);
    EXPECT_FALSE(platform::Stat(game.File("data/maps/big.pak")).isLink);
    EXPECT_TRUE(ReadFile(game.File("bin/a.bin")) == whole);
    EXPECT_TRUE(ReadFile(game.File("data/maps/big.pak")) == chunked);
    GithubDownloadManager again(settings, options);
    EXPECT_EQ(again.Validate(), FileStates::NoFiles);
}

// Without the release read's hint (a token client from the start), a private repository's web
// address answers 404: the asset comes through its API address, and so do the later ones.
TEST_F(GithubDownloadManagerTest, APrivateRepositorysRefusedWebAddressFallsBackToTheApiAddress) {
    server->Stop();
    server = std::make_unique<ServedRelease>(ServedReleaseOptions{.root = source.Str(),
                                                                  .createdAt = kCreated,
                                                                  .separateStorage = true,
                                                                  .privateRepository = true});
    settings.apiBaseUrl = server->BaseUrl();
    settings.accessToken = "secret-token";
    settings.preferAnonymous = false;
    options.transferSlots = 1;  // one transfer at a time: the first refusal decides for the rest
    GithubDownloadManager manager(settings, options);
    manager.Validate();
    server->ClearRequests();
    LogCapture log;
    EXPECT_TRUE(manager.DownloadInvalid({}));
    EXPECT_TRUE(ReadFile(game.File("bin/a.bin")) == whole);
    EXPECT_TRUE(ReadFile(game.File("data/maps/big.pak")) == chunked);
    EXPECT_FALSE(manager.UsesWebAddresses());
    std::size_t web = 0;
    for (const auto& r : server->Requests()) {
        if (IsWebAddress(r)) {
            ++web;
            EXPECT_FALSE(r.authorization) << "the token never goes to the web address";
        }
        if (r.port == server->StoragePort()) {
            EXPECT_FALSE(r.authorization) << r.path;
        }
    }
    EXPECT_EQ(web, 1u);
    EXPECT_EQ(log.CountPrefix("~ The asset's web address was refused"), 1u)
        << ::testing::PrintToString(log.Lines());
}

// A public repository: every asset comes through its web address, which the rate limit does not
// count, so an anonymous player's whole update of a 1,000-asset release costs the release and
// index reads alone; no token goes anywhere but the API.
TEST(GithubDownloadManagerWeb, AnAnonymousUpdateOfAThousandAssetsCostsAtMostFiveCountedRequests) {
    TempDir source;
    nlohmann::json doc = nlohmann::json::array();
    std::vector<std::string> contents;
    for (int i = 0; i < 999; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        contents.push_back(Pattern(100 + static_cast<std::size_t>(i), static_cast<unsigned>(i)));
        source.Write(name, contents.back());
        const auto entry = WholeEntry(name, contents.back(), "data");
        doc.push_back({{"name", entry.name}, {"hash", entry.hash}, {"directory", "data"}});
    }
    source.Write("index.json", doc.dump());
    // Room for every asset by the API address too, so a launcher that counted each would
    // finish and fail the count rather than wait an hour for the reset.
    ServedRelease server({.root = source.Str(),
                          .createdAt = kCreated,
                          .anonymousLimit = 5000,
                          .separateStorage = true});

    for (const bool withToken : {false, true}) {
        SCOPED_TRACE(withToken ? "with a token" : "anonymous");
        TempDir game;
        server.ClearRequests();
        GithubSettings settings;
        settings.apiBaseUrl = server.BaseUrl();
        settings.repository = "owner/name";
        settings.preferAnonymous = true;
        if (withToken) settings.accessToken = "secret-token";
        EngineOptions options;
        options.rootDir = game.Str();
        options.launcherDir = game.File("launcher");
        {
            GithubDownloadManager manager(settings, options);
            ASSERT_EQ(manager.Validate(), FileStates::Every);
            ASSERT_TRUE(manager.DownloadInvalid({}));
            EXPECT_TRUE(manager.UsesWebAddresses());
        }
        for (int i = 0; i < 999; ++i)
            ASSERT_TRUE(ReadFile(game.File("data/f" + std::to_string(i) + ".bin")) ==
                        contents[static_cast<std::size_t>(i)])
                << i;
        const auto requests = server.Requests();
        EXPECT_LE(CountedRequests(requests), 5u);
        std::size_t web = 0;
        for (const auto& r : requests) {
            web += IsWebAddress(r);
            EXPECT_FALSE(r.authorization) << r.path;  // public: read anonymously throughout
        }
        EXPECT_EQ(web, 999u);
    }
}

}  // namespace
}  // namespace veltra::download::test
