// The download manager end to end: release and index from the local server, requests through
// the rate-limit guard.
#include "engine_fixture.h"

#ifdef VELTRA_HAVE_RELEASE_SERVER

#include <nlohmann/json.hpp>

#include "download/github_download_manager.h"

namespace veltra::download::test {
namespace {

TEST(GithubDownloadManagerTest, ValidatesAndDownloadsThroughTheGuard) {
    constexpr std::int64_t kChunk = 100'000;
    TempDir source, game;
    const std::string whole = Pattern(70'000, 1), chunked = Pattern(230'000, 2);
    source.Write("a.bin", whole);
    for (int k = 0; k < 3; ++k)
        source.Write("big.pak.part_" + std::to_string(k + 1), chunked.substr(static_cast<std::size_t>(k) * kChunk, kChunk));
    const auto a = WholeEntry("a.bin", whole, "bin");
    const auto big = ChunkedEntry("big.pak", chunked, kChunk, "data\\maps");
    nlohmann::json doc = nlohmann::json::array();
    doc.push_back({{"name", a.name}, {"hash", a.hash}, {"directory", a.directory}});
    doc.push_back({{"name", big.name}, {"hash_list", big.hash_list}, {"directory", big.directory}});
    doc.push_back({{"name", "settings.json"}});
    source.Write("index.json", doc.dump());

    ReleaseServerOptions serverOptions;
    serverOptions.root = source.Str();
    serverOptions.createdAt = kCreated;
    ReleaseServer server(serverOptions);
    server.Start();

    GithubSettings settings;
    settings.apiBaseUrl = server.BaseUrl();
    settings.repository = "owner/name";
    settings.preferAnonymous = true;
    EngineOptions options;
    options.rootDir = game.Str();
    options.launcherDir = game.File("launcher");
    options.chunkSize = kChunk;
    {
        GithubDownloadManager manager(settings, options);
        EXPECT_EQ(manager.Validate(), FileStates::Every);
        EXPECT_EQ(manager.Size(), 70'000 + 230'000);
        server.ClearRequests();
        EXPECT_TRUE(manager.DownloadInvalid({}));
        EXPECT_FALSE(manager.IsRateLimited());
        EXPECT_TRUE(ReadFile(game.File("bin/a.bin")) == whole);
        EXPECT_TRUE(ReadFile(game.File("data/maps/big.pak")) == chunked);
        std::size_t limitQueries = 0;
        for (const auto& r : server.Requests()) limitQueries += r.path == "/rate_limit";
        EXPECT_GE(limitQueries, 2u);
    }
    {
        GithubDownloadManager again(settings, options);
        EXPECT_EQ(again.Validate(), FileStates::NoFiles);
    }
    server.Stop();
}

}  // namespace
}  // namespace veltra::download::test

#endif
