// A download killed part-way (SIGKILL on POSIX, TerminateProcess on Windows) and started again
// ends with a byte-exact file.
#include <nlohmann/json.hpp>
#include <thread>

#include "download/engine_fixture.h"
#include "support/served_release.h"
#include "support/subprocess.h"

namespace veltra::download::test {
namespace {

using namespace std::chrono_literals;

// The part progress the store in `meta` holds, summed (0 while it cannot be read).
std::int64_t StoredProgress(const std::string& meta) {
    std::int64_t stored = 0;
    try {
        for (const auto& [f, file] : ChunkMetadataManager::Parse(ReadFile(meta)))
            for (const auto& [p, r] : file.Chunks) stored += r->Length.load();
    } catch (const std::exception&) {
        stored = 0;  // caught between its write and its rename: read it again next time
    }
    return stored;
}

TEST(KillResumeTest, AKilledChunkedDownloadEndsByteExactOnTheNextStart) {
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

    veltra::test::ServedRelease server({.root = source.Str(), .createdAt = kCreated});
    // Every body falls silent after 300,000 bytes: the first run can never finish, so the kill
    // always lands part-way, however slow the machine.
    server.StallAfter(300'000, 120s, 1'000'000);

    const std::string helper =
        veltra::test::Program(veltra::test::BinDir(), "veltra_download_helper");
    const std::string meta = game.File("_appdata_/launcher/chunks.meta");
    const std::vector<std::string> args{helper, server.BaseUrl(), game.Str(),
                                        std::to_string(kChunk)};
    std::int64_t stored = 0;
    {
        veltra::test::Subprocess first(args);
        // Kill it once some part progress has been saved.
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (stored < 3 * 131'072 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
            stored = StoredProgress(meta);
        }
        first.Kill();
        const auto killed = first.Wait();
        EXPECT_EQ(killed.out.find("done"), std::string::npos) << "the first run finished";
        EXPECT_EQ(killed.out.find("failed"), std::string::npos) << killed.err;
        EXPECT_NE(killed.exitCode, 0);
    }
    ASSERT_GE(stored, 3 * 131'072) << "no progress was stored within two minutes";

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

    server.StallAfter(0, 0ms, 0);
    server.ClearRequests();
    const auto second = veltra::test::Run(args);
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_TRUE(ReadFile(game.File("data/big.pak")) == content);
    // The second start resumed rather than starting every part over.
    std::size_t resumed = 0;
    for (const auto& r : server.Requests())
        resumed += r.path.starts_with("/storage/") && !r.range.empty() && r.range != "bytes=0-";
    EXPECT_GT(resumed, 0u);
}

}  // namespace
}  // namespace veltra::download::test
