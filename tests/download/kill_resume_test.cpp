// A download killed with SIGKILL part-way and started again ends with a byte-exact file.
#include "engine_fixture.h"

#if defined(VELTRA_HAVE_RELEASE_SERVER) && defined(VELTRA_HAVE_DOWNLOAD_HELPER) && !defined(_WIN32)

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <thread>

extern char** environ;

namespace veltra::download::test {
namespace {

using namespace std::chrono_literals;

pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(KillResumeTest, ASigkilledChunkedDownloadEndsByteExactOnTheNextStart) {
    constexpr std::int64_t kChunk = 800'000;
    TempDir source, game;
    // Three parts of several write blocks each, so a killed run leaves parts half done.
    const std::string content = Pattern(2'400'000, 99);
    std::vector<IndexData> index{ChunkedEntry("big.pak", content, kChunk, "data")};
    for (std::size_t k = 0; k * kChunk < content.size(); ++k)
        source.Write("big.pak.part_" + std::to_string(k + 1), content.substr(k * kChunk, kChunk));
    nlohmann::json doc = nlohmann::json::array();
    doc.push_back({{"name", "big.pak"}, {"hash_list", index[0].hash_list}, {"directory", "data"}});
    source.Write("index.json", doc.dump());

    ReleaseServerOptions options;
    options.root = source.Str();
    options.createdAt = kCreated;
    ReleaseServer server(options);
    server.Start();
    server.SetThrottle(400'000);

    const std::string helper = std::string(VELTRA_BIN_DIR) + "/veltra_download_helper";
    const std::string meta = game.File("_appdata_/launcher/chunks.meta");
    const std::vector<std::string> args{helper, server.BaseUrl(), game.Str(),
                                        std::to_string(kChunk)};
    const pid_t first = Spawn(args);
    ASSERT_GT(first, 0);
    // Kill it once some part progress has been saved, well before the end.
    std::int64_t stored = 0;
    for (int i = 0; i < 400 && stored < 3 * 131'072; ++i) {
        std::this_thread::sleep_for(10ms);
        try {
            stored = 0;
            for (const auto& [f, file] : ChunkMetadataManager::Parse(ReadFile(meta)))
                for (const auto& [p, r] : file.Chunks) stored += r->Length.load();
        } catch (...) {
        }
    }
    kill(first, SIGKILL);
    const int status = Wait(first);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the first run ended before it was killed";
    ASSERT_GT(stored, 0);

    // What the store claims is really in the file.
    // Until every part is verified the file is assembled under its partial name.
    const auto onDisk = ReadFile(PartialPathOf(game.File("data/big.pak")));
    for (const auto& [f, file] : ChunkMetadataManager::Parse(ReadFile(meta))) {
        for (const auto& [part, record] : file.Chunks) {
            const auto k =
                static_cast<std::size_t>(std::stoul(part.substr(part.rfind('_') + 1)) - 1);
            const auto length = static_cast<std::size_t>(record->Length.load());
            EXPECT_TRUE(onDisk.compare(k * kChunk, length, content, k * kChunk, length) == 0)
                << part;
        }
    }

    server.SetThrottle(0);
    server.ClearRequests();
    const pid_t second = Spawn(args);
    ASSERT_GT(second, 0);
    const int secondStatus = Wait(second);
    ASSERT_TRUE(WIFEXITED(secondStatus));
    EXPECT_EQ(WEXITSTATUS(secondStatus), 0);
    EXPECT_TRUE(ReadFile(game.File("data/big.pak")) == content);
    // The second start resumed rather than starting every part over.
    std::size_t resumed = 0;
    for (const auto& r : server.Requests())
        resumed += r.path.starts_with("/storage/") && !r.range.empty() && r.range != "bytes=0-";
    EXPECT_GT(resumed, 0u);
    server.Stop();
}

}  // namespace
}  // namespace veltra::download::test

#endif
