// `veltra update` killed at twenty points of a multi-part update, then one run to the end.
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "engine_fixture.h"
#include "support/subprocess.h"

namespace veltra::download::test {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kPart = 2 * 1024 * 1024;
constexpr int kParts = 8;
constexpr int kKills = 20;

// The start of a "bytes=N-" range; 0 without one.
std::int64_t RangeStart(const std::string& range) {
    if (range.empty()) return 0;
    return std::stoll(range.substr(range.find('=') + 1));
}

// Stored part lengths in the game's "chunks.meta" (none before the first save).
std::map<std::string, std::int64_t> StoredLengths(const std::string& meta) {
    std::map<std::string, std::int64_t> lengths;
    if (!platform::Stat(meta).exists) return lengths;
    for (const auto& [file, parts] : ChunkMetadataManager::Parse(ReadFile(meta)))
        for (const auto& [part, record] : parts.Chunks) lengths[part] = record->Length.load();
    return lengths;
}

// How one release file is published for the kills.
struct Published {
    const char* what;
    bool inParts;
    std::int64_t size;
    // Each body is paced at this many bytes/s, in slices of 1/20 s.
    std::uint64_t throttle;
};

// Each run is killed once storage has sent it between 3 % and 5 % of the release (the points
// are fixed, the bodies paced, so every kill lands mid-transfer). Every run must begin each
// asset where the run before it had stored it, or further on, and the last run must end with
// the exact file after storage sent less than 1.2 times the release in all.
void KillTwentyTimes(const Published& published) {
    SCOPED_TRACE(published.what);
    TempDir source, game;
    const std::string content = Pattern(static_cast<std::size_t>(published.size), 41);
    nlohmann::json doc = nlohmann::json::array();
    // A whole file is smaller than the chunk size the launcher is told.
    const std::int64_t chunkSize = published.inParts ? kPart : 2 * published.size;
    if (published.inParts) {
        const IndexData entry = ChunkedEntry("big.pak", content, kPart, "data");
        for (std::size_t k = 0; k * kPart < content.size(); ++k)
            source.Write("big.pak.part_" + std::to_string(k + 1),
                         content.substr(k * kPart, static_cast<std::size_t>(kPart)));
        doc.push_back({{"name", "big.pak"}, {"hash_list", entry.hash_list}, {"directory", "data"}});
    } else {
        const IndexData entry = WholeEntry("big.pak", content, "data");
        source.Write("big.pak", content);
        doc.push_back({{"name", "big.pak"}, {"hash", entry.hash}, {"directory", "data"}});
    }
    source.Write("index.json", doc.dump());

    ServedRelease server({.root = source.Str(),
                          .createdAt = kCreated,
                          .anonymousLimit = 1'000'000,
                          .digests = true});
    server.SetThrottle(published.throttle);

    const std::vector<std::string> argv{veltra::test::Program(veltra::test::BinDir(), "veltra"),
                                        "--root",
                                        game.Str(),
                                        "--chunk-size",
                                        std::to_string(chunkSize),
                                        "update"};
    const std::map<std::string, std::string> env{{"VELTRA_API_BASE_URL", server.BaseUrl()},
                                                 {"VELTRA_REPOSITORY", "owner/name"}};
    const std::string meta = game.File("_appdata_/launcher/chunks.meta");
    const auto total = static_cast<std::uint64_t>(content.size());
    const auto storageSent = [&](std::size_t from) {
        std::uint64_t sent = 0;
        const auto requests = server.Requests();
        for (std::size_t i = from; i < requests.size(); ++i)
            if (requests[i].path.starts_with("/storage/")) sent += requests[i].sent;
        return sent;
    };
    // Each part's first request of the run that began at request `from` starts at or past what
    // the store held when the run before it ended.
    const auto expectNothingLost = [&](std::size_t from,
                                       const std::map<std::string, std::int64_t>& stored, int run) {
        std::set<std::string> seen;
        const auto requests = server.Requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            const auto& r = requests[i];
            if (!r.path.starts_with("/storage/")) continue;
            const std::string part = r.path.substr(r.path.rfind('/') + 1);
            if (!seen.insert(part).second) continue;
            const auto it = stored.find(part);
            if (it == stored.end()) continue;
            EXPECT_GE(RangeStart(r.range), it->second)
                << "run " << run << " asked " << part << " from " << r.range
                << " though the store held " << it->second << " bytes of it";
        }
    };

    std::map<std::string, std::int64_t> stored;
    std::int64_t storedMost = 0;
    for (int run = 0; run < kKills; ++run) {
        const std::size_t from = server.Requests().size();
        const std::uint64_t point = total * static_cast<std::uint64_t>(3 + run % 3) / 100;
        veltra::test::Subprocess update(argv, env);
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (storageSent(from) < point && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        update.Kill();
        const auto result = update.Wait();
        ASSERT_NE(result.exitCode, 0) << "run " << run << " ended before its kill point\n"
                                      << result.out << result.err;
        expectNothingLost(from, stored, run);
        stored = StoredLengths(meta);
        std::int64_t sum = 0;
        for (const auto& [part, length] : stored) sum += length;
        storedMost = std::max(storedMost, sum);
    }
    // The kills came while parts were being written, with progress stored between them.
    EXPECT_GT(storedMost, 0);
    EXPECT_LT(storedMost, static_cast<std::int64_t>(total));

    server.SetThrottle(0);
    const std::size_t from = server.Requests().size();
    const auto last = veltra::test::Run(argv, env);
    EXPECT_EQ(last.exitCode, 0) << last.out << last.err;
    expectNothingLost(from, stored, kKills);
    EXPECT_TRUE(ReadFile(game.File("data/big.pak")) == content);
    const std::uint64_t sent = storageSent(0);
    EXPECT_LT(static_cast<double>(sent), 1.2 * static_cast<double>(total))
        << "storage sent " << sent << " bytes for a release of " << total;
    std::cout << "storage sent " << sent << " bytes over " << kKills + 1
              << " runs for a release of " << total << " ("
              << static_cast<double>(sent) / static_cast<double>(total) << "x)\n";
    server.Stop();
}

TEST(KillPointsTest, TwentyKillsOfAFileInPartsLoseNoStoredProgressAndCostLittle) {
    // Four bodies at once: about 0.5 MiB/s in all.
    KillTwentyTimes({"in parts", true, kPart * kParts - 70'000, 128 * 1024});
}

TEST(KillPointsTest, TwentyKillsOfAWholeFileLoseNoStoredProgressAndCostLittle) {
    KillTwentyTimes({"whole", false, kPart * kParts - 70'000, 512 * 1024});
}

}  // namespace
}  // namespace veltra::download::test
