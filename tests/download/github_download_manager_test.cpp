// The download manager end to end: release and index from the local server, requests through
// the rate-limit guard.
#include "engine_fixture.h"

#ifdef VELTRA_HAVE_RELEASE_SERVER

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "download/github_download_manager.h"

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

        ReleaseServerOptions serverOptions;
        serverOptions.root = source.Str();
        serverOptions.createdAt = kCreated;
        server = std::make_unique<ReleaseServer>(serverOptions);
        server->Start();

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
    std::unique_ptr<ReleaseServer> server;
    GithubSettings settings;
    EngineOptions options;
};

TEST_F(GithubDownloadManagerTest, ValidatesAndDownloadsThroughTheGuard) {
    {
        GithubDownloadManager manager(settings, options);
        EXPECT_EQ(manager.Validate(), FileStates::Every);
        EXPECT_EQ(manager.Size(), 70'000 + 230'000);
        server->ClearRequests();
        EXPECT_TRUE(manager.DownloadInvalid({}));
        EXPECT_FALSE(manager.IsRateLimited());
        EXPECT_TRUE(ReadFile(game.File("bin/a.bin")) == whole);
        EXPECT_TRUE(ReadFile(game.File("data/maps/big.pak")) == chunked);
        std::size_t limitQueries = 0;
        for (const auto& r : server->Requests()) limitQueries += r.path == "/rate_limit";
        EXPECT_GE(limitQueries, 2u);
    }
    {
        GithubDownloadManager again(settings, options);
        EXPECT_EQ(again.Validate(), FileStates::NoFiles);
    }
}

TEST_F(GithubDownloadManagerTest, StopEndsTransfersWaitingOnASilentServerWithoutFailingThem) {
    {
        GithubDownloadManager manager(settings, options);
        manager.Validate();
        // Every body of this run (the whole file and three parts) falls silent after 20,000
        // bytes, far longer than the test may take; only the stall limit would end them.
        server->StallAfter(20'000, std::chrono::seconds(120), 4);
        LogCapture log;
        std::atomic<bool> result{true};
        std::thread run([&] { result = manager.DownloadInvalid({}); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server->ConcurrentBodies() < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(server->ConcurrentBodies(), 4);
        const auto start = std::chrono::steady_clock::now();
        manager.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        run.join();
        EXPECT_FALSE(result.load());
        // A stop is not a failed attempt: nothing numbered, nothing deleted.
        EXPECT_EQ(log.CountPrefix("! "), 0u) << ::testing::PrintToString(log.Lines());
        EXPECT_TRUE(platform::Stat(game.File("data/maps/big.pak")).exists);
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

}  // namespace
}  // namespace veltra::download::test

#endif
