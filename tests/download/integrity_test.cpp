// Every downloaded byte checked by SHA-256, against a storage that tampers with what it sends.
#include <iostream>
#include <map>

#include "download/progress_tracker.h"
#include "download/sha256.h"
#include "engine_fixture.h"

namespace veltra::download::test {
namespace {

using namespace std::chrono_literals;

// Chunk size handed to the engine and the size of every part PublishChunked writes: 500,000 bytes
// split into 200,000, 200,000 and 100,000, while a 180,000-byte file stays whole.
constexpr std::int64_t kChunk = 200'000;

// Hex SHA-256 over exactly the bytes written to the source folder, so index digests match what the
// server sends when nothing is tampered with.
std::string Sha256Of(const std::string& bytes) {
    return Sha256::Hex(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// Builds a release in `source`, serves it, and installs it into `game` through a fresh
// DownloadEngine. Call PublishWhole/PublishChunked, then Serve, then NewEngine, because NewEngine
// reads both `server` and the current `index`.
class IntegrityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Disposes any ChunkMetadataManager still current from an earlier test, so this test
        // starts without it.
        if (auto s = ChunkMetadataManager::Current()) s->Dispose();
    }
    void TearDown() override {
        // The engine goes first, before the store is disposed and the server stopped.
        engine.reset();
        // Captured log lines are printed only for a failed test, to show what the engine did.
        if (HasFailure())
            for (const auto& line : log.Lines()) std::cerr << "  log: " << line << "\n";
        if (auto s = ChunkMetadataManager::Current()) s->Dispose();
        if (server) server->Stop();
    }
    // Serves the source folder; `digests`: the release gives each asset's SHA-256.
    void Serve(bool digests, platform::FileTime created = kCreated) {
        // Serve may be called again, as the re-upload test does with a later creation time, so the
        // old server is stopped first.
        if (server) server->Stop();
        server = std::make_unique<ServedRelease>(ServedReleaseOptions{.root = source.Str(),
                                                                      .createdAt = created,
                                                                      .anonymousLimit = 1'000'000,
                                                                      .digests = digests});
    }
    // `indexSha256`: the index lists the SHA-256 of the file (or of each part).
    void PublishWhole(const std::string& name, const std::string& content, bool indexSha256) {
        // Writes the asset, appends its index entry (with a SHA-256 only if asked) and records the
        // expected bytes that Exact compares against.
        source.Write(name, content);
        index.push_back(WholeEntry(name, content));
        if (indexSha256) index.back().sha256 = Sha256Of(content);
        contents[name] = content;
    }
    void PublishChunked(const std::string& name, const std::string& content, bool indexSha256) {
        index.push_back(ChunkedEntry(name, content, kChunk));
        const auto size = static_cast<std::size_t>(kChunk);
        // k runs 0, 1, 2 for 500,000 bytes (0, 200,000 and 400,000 are all below the size); substr
        // clips the last part to 100,000. Empty content publishes no parts.
        for (std::size_t k = 0; k * size < content.size(); ++k) {
            const std::string part = name + ".part_" + std::to_string(k + 1);
            source.Write(part, content.substr(k * size, size));
            if (indexSha256)
                index.back().parts.push_back({part, Sha256Of(content.substr(k * size, size))});
        }
        contents[name] = content;
    }
    // Engine options shared by every test here: kChunk parts, 1 ms retry delays so failed attempts
    // retry at once, and a store saved with no delay between saves.
    EngineOptions Options() const {
        EngineOptions options;
        options.rootDir = game.Str();
        options.launcherDir = game.File("launcher");
        options.chunkSize = kChunk;
        // Three attempts: the always-tamper test expects exactly three SHA-256 errors before the
        // file is given up.
        options.retry.maxAttempts = 3;
        options.retry.firstDelay = 1ms;
        options.retry.maxDelay = 1ms;
        options.flushEveryBytes = 64 * 1024;
        options.storeSaveInterval = 0ms;
        return options;
    }
    // Each call destroys the previous engine, so a reference returned earlier must not be used
    // afterwards. The release JSON is fetched over HTTP from the tag endpoint and paired with
    // `index` as it stands now.
    DownloadEngine& NewEngine() {
        engine.reset();
        server->Reload();
        HttpClient api(HttpClientOptions{});
        const auto response = api.SendChecked(
            HttpRequest{"GET", server->BaseUrl() + "/repos/owner/name/releases/tags/OBT", {}, {}});
        engine = std::make_unique<DownloadEngine>(
            std::make_shared<DirectTransport>(DownloadClientOptions("", "", 5000ms)), Options());
        engine->SetRelease(ReadGithubRelease(response.body), index);
        return *engine;
    }
    // Where the engine keeps a file until every byte of it is verified.
    static std::string TargetOnDisk(const std::string& name) { return name + kPartialSuffix; }
    // True only when the file sits at its final path with the full published content;
    // `contents.at` throws for a name that was never published.
    bool Exact(const std::string& name) const {
        const auto path = game.File(name);
        return platform::Stat(path).exists && ReadFile(path) == contents.at(name);
    }
    // Storage requests for `asset`, by their Range header ("" for none).
    std::vector<std::string> RangesOf(const std::string& asset) const {
        std::vector<std::string> ranges;
        for (const auto& r : server->Requests())
            if (r.path.starts_with("/storage/") && r.path.ends_with("/" + asset))
                ranges.push_back(r.range);
        return ranges;
    }

    // Folder whose files the server publishes as release assets.
    TempDir source;
    // Install root; the engine's launcher data lives in its "launcher" subfolder.
    TempDir game;
    std::unique_ptr<ServedRelease> server;
    std::vector<IndexData> index;
    // Expected bytes of each published file, by name.
    std::map<std::string, std::string> contents;
    std::unique_ptr<DownloadEngine> engine;
    LogCapture log;
};

// One tampered byte in the first, a middle or the last 64 KiB window of a whole file or of one
// part, with the SHA-256 from the release's asset digest or from the index.
struct TamperCase {
    const char* label;
    bool chunked;
    std::uint64_t offset;  // in the tampered asset
    bool assetDigests;     // else the index's sha256
};

// Runs both tamper tests once for each TamperCase listed below.
class TamperTest : public IntegrityTest, public ::testing::WithParamInterface<TamperCase> {};

constexpr std::size_t kWholeSize = 180'000;    // one chunk: windows at 0, 65,536 and 114,464
constexpr std::size_t kChunkedSize = 500'000;  // parts of 200,000, 200,000 and 100,000

TEST_P(TamperTest, ATamperedByteFailsTheAttemptAndTheRetryGetsTheRealBytes) {
    const auto& c = GetParam();
    // The index gets a SHA-256 only when the release gives no asset digest, so each case checks
    // against exactly one digest source.
    PublishWhole("a.bin", Pattern(kWholeSize, 1), !c.assetDigests);
    PublishChunked("big.pak", Pattern(kChunkedSize, 2), !c.assetDigests);
    Serve(c.assetDigests);
    const std::string asset = c.chunked ? "big.pak.part_2" : "a.bin";
    // Only the first body is tampered with: the attempt fails, the next one is clean.
    server->TamperAsset(asset, c.offset, 1);
    auto& e = NewEngine();
    e.Validate();
    EXPECT_TRUE(e.DownloadInvalid({}));
    EXPECT_TRUE(Exact("a.bin"));
    EXPECT_TRUE(Exact("big.pak"));
    // Exactly one SHA-256 failure is logged for the tampered asset, and the other file must still
    // arrive exact.
    EXPECT_EQ(
        log.CountPrefix("! Error file during download. Exception: SHA-256 of " + asset + " is "),
        1u);
    // The failed transfer starts over from its first byte: a range would build on bad bytes.
    EXPECT_EQ(RangesOf(asset), (std::vector<std::string>{"", ""}));
}

// Without a count every body is tampered with, so all three attempts fail. The file must never
// reach its final path and must be the only one left invalid, while the other file installs exact.
TEST_P(TamperTest, AStorageThatAlwaysTampersNeverGetsItsBytesInstalled) {
    const auto& c = GetParam();
    PublishWhole("a.bin", Pattern(kWholeSize, 3), !c.assetDigests);
    PublishChunked("big.pak", Pattern(kChunkedSize, 4), !c.assetDigests);
    Serve(c.assetDigests);
    const std::string asset = c.chunked ? "big.pak.part_2" : "a.bin";
    const std::string file = c.chunked ? "big.pak" : "a.bin";
    const std::string other = c.chunked ? "a.bin" : "big.pak";
    server->TamperAsset(asset, c.offset);
    auto& e = NewEngine();
    e.Validate();
    EXPECT_FALSE(e.DownloadInvalid({}));
    EXPECT_EQ(
        log.CountPrefix("! Error file during download. Exception: SHA-256 of " + asset + " is "),
        3u);
    EXPECT_FALSE(platform::Stat(game.File(file)).exists) << "tampered bytes at the final path";
    ASSERT_EQ(e.InvalidFiles().size(), 1u);
    EXPECT_EQ(e.InvalidFiles()[0].name, file);
    EXPECT_TRUE(Exact(other));
}

// Eight cases named by their label. In the tampered asset the offsets are, for example, 90,000 and
// 179,999 for a.bin, and 100,000 and 199,999 inside big.pak.part_2.
INSTANTIATE_TEST_SUITE_P(Windows, TamperTest,
                         ::testing::Values(TamperCase{"WholeFirst", false, 0, true},
                                           TamperCase{"WholeMiddle", false, kWholeSize / 2, true},
                                           TamperCase{"WholeLast", false, kWholeSize - 1, true},
                                           TamperCase{"PartFirst", true, 0, true},
                                           TamperCase{"PartMiddle", true, kChunk / 2, true},
                                           TamperCase{"PartLast", true, kChunk - 1, true},
                                           TamperCase{"WholeMiddleIndexDigest", false,
                                                      kWholeSize / 2, false},
                                           TamperCase{"PartFirstIndexDigest", true, 0, false}),
                         [](const auto& tested) { return std::string(tested.param.label); });

// AddInvalid marks the entry without a Validate, so the engine goes straight to resuming from the
// 150,000 bytes on disk.
TEST_F(IntegrityTest, AResumeWhosePrefixOnDiskIsDamagedStartsOver) {
    PublishWhole("a.bin", Pattern(kWholeSize, 5), false);
    Serve(true);
    // A partial copy with our stamps, one byte of it damaged far below its end.
    std::string partial = contents["a.bin"].substr(0, 150'000);
    // Offset 10 is below 84,464 (150,000 − 65,536), so a check of the last 64 KiB cannot see the
    // damage; only the full SHA-256 after the resume does.
    partial[10] ^= 0x20;
    // Stamped with the release's creation time so the partial copy counts as resumable.
    platform::SetFileTimes(game.Write("a.bin", partial), {kCreated, kCreated});
    auto& e = NewEngine();
    e.AddInvalid(index[0]);
    EXPECT_TRUE(e.DownloadInvalid({}));
    EXPECT_TRUE(Exact("a.bin"));
    EXPECT_EQ(log.CountPrefix("! Error file during download. Exception: SHA-256 of a.bin is "), 1u);
    // One resume from the length on disk, its SHA-256 failure, then one full transfer from byte 0.
    EXPECT_EQ(RangesOf("a.bin"), (std::vector<std::string>{"bytes=150000-", ""}));
}

TEST_F(IntegrityTest, AStoredPartWhosePrefixIsDamagedStartsOver) {
    const std::string content = Pattern(kChunkedSize, 6);
    PublishChunked("big.pak", content, false);
    Serve(true);
    // Part 1 complete, part 2 stored at 150,000 bytes with one damaged far below that (outside
    // the 64 KiB its tail check reads), part 3 not started.
    std::string onDisk = content;
    // Offset 201,000 is 1,000 bytes into part 2.
    onDisk[kChunk + 1000] ^= 0x01;
    // Zeroes from 350,000 onward: part 2 ends at its stored 150,000 bytes and part 3 holds
    // nothing.
    std::fill(onDisk.begin() + kChunk + 150'000, onDisk.end(), '\0');
    const std::string target = TargetOnDisk("big.pak");
    platform::SetFileTimes(game.Write(target, onDisk), {kCreated, kCreated});
    {
        ChunkMetadataManager store(game.File("launcher"));
        store.SetCreated("big.pak", kCreated);
        const platform::File file(game.File(target), platform::OpenMode::Read);
        // Part k starts at (k − 1) × kChunk. Its window hash is taken from the damaged file, so
        // the store agrees with the disk, e.g. part 2 hashes bytes 200,000 to 350,000.
        const auto record = [&](int k, std::int64_t length) {
            const std::int64_t start = (k - 1) * kChunk;
            store.GetOrCreateChunk("big.pak", "big.pak.part_" + std::to_string(k))
                ->Advance(length, FileHasher::WindowHashBelow(file, start, start + length));
        };
        record(1, kChunk);
        record(2, 150'000);
        // Saved, and the store and file closed at the end of the block, before the engine loads
        // the store.
        store.Save();
    }
    auto& e = NewEngine();
    e.AddInvalid(index[0]);
    EXPECT_TRUE(e.DownloadInvalid({}));
    EXPECT_TRUE(Exact("big.pak"));
    EXPECT_EQ(
        log.CountPrefix("! Error file during download. Exception: SHA-256 of big.pak.part_2 is "),
        1u);
    // Part 2 resumes at its stored 150,000, fails its SHA-256 and restarts from 0; part 1 is
    // recorded complete and never requested.
    EXPECT_EQ(RangesOf("big.pak.part_2"), (std::vector<std::string>{"bytes=150000-", ""}));
    EXPECT_TRUE(RangesOf("big.pak.part_1").empty());
}

// a.bin has no digest from either source, while b.bin has one from the index, since Serve(false)
// gives no asset digests.
TEST_F(IntegrityTest, AnAssetWithoutAnyDigestIsInstalledAndLoggedOnceAsUnverified) {
    PublishWhole("a.bin", Pattern(kWholeSize, 7), false);
    PublishWhole("b.bin", Pattern(1000, 8), true);
    Serve(false);
    server->DropAfter(100'000, 2);
    auto& e = NewEngine();
    e.Validate();
    EXPECT_TRUE(e.DownloadInvalid({}));
    EXPECT_TRUE(Exact("a.bin"));
    EXPECT_TRUE(Exact("b.bin"));
    EXPECT_EQ(
        log.Count("- No SHA-256 is known for a.bin: its bytes are checked by the index's window "
                  "digests only."),
        1u);
    // A file with an index SHA-256 is never reported as unverified.
    EXPECT_EQ(log.CountPrefix("- No SHA-256 is known for b.bin"), 0u);
}

// Flips one byte of the file at `path` in place, keeping its stamps.
void FlipByte(const std::string& path, std::uint64_t offset) {
    platform::File f(path, platform::OpenMode::ReadWrite);
    const auto times = f.GetTimes();
    std::byte b{};
    ASSERT_EQ(f.ReadAt(offset, std::span(&b, 1)), 1u);
    b ^= std::byte{0x10};
    f.WriteAt(offset, std::span<const std::byte>(&b, 1));
    f.SetTimes(times);
}

TEST_F(IntegrityTest, AFullCheckFindsOneFlippedByteAndTheRepairFetchesOnlyWhatDiffers) {
    PublishWhole("a.bin", Pattern(kWholeSize, 9), false);
    PublishWhole("b.bin", Pattern(kWholeSize, 10), false);
    PublishChunked("big.pak", Pattern(kChunkedSize, 11), false);
    Serve(true);
    // An empty game folder makes every file need a download.
    ASSERT_EQ(NewEngine().Validate(), FileStates::Every);
    ASSERT_TRUE(engine->DownloadInvalid({}));
    // Damage the player's disk in the middle of part 2 and of a.bin: no window sees it.
    FlipByte(game.File("big.pak"), kChunk + kChunk / 2);
    FlipByte(game.File("a.bin"), kWholeSize / 2);
    // Validate still finds nothing wrong, since stamps and windows miss both flips.
    EXPECT_EQ(NewEngine().Validate(), FileStates::NoFiles);

    auto& e = NewEngine();
    log.Clear();
    EXPECT_EQ(e.VerifyFull(), FileStates::NeedUpdate);
    // The log names the part that differs, the one Repair fetches.
    EXPECT_EQ(log.CountPrefix("- Full check: part "), 1u);
    EXPECT_EQ(log.CountPrefix("- Full check: part big.pak.part_2 of big.pak (bytes " +
                              std::to_string(kChunk) + " to "),
              1u);
    std::map<std::string, std::string> reasons;
    for (const auto& i : e.InvalidEntries()) reasons[i.entry.name] = i.reason;
    EXPECT_EQ(reasons,
              (std::map<std::string, std::string>{{"a.bin", "sha256"}, {"big.pak", "sha256"}}));
    const auto snapshot = e.Progress()->Snapshot();
    EXPECT_EQ(snapshot.phase, RunPhase::Done);
    // The full check reads every byte: 2 × 180,000 + 500,000 = 860,000 over three files.
    EXPECT_EQ(snapshot.bytesTotal, 2 * kWholeSize + kChunkedSize);
    EXPECT_EQ(snapshot.bytesDone, snapshot.bytesTotal);
    EXPECT_EQ(snapshot.filesTotal, 3u);
    // Size counts the two invalid files whole (180,000 + 500,000 = 680,000), even though the
    // repair fetches only a.bin and one part.
    EXPECT_EQ(e.Size(), static_cast<std::int64_t>(kWholeSize + kChunkedSize));

    // Cleared so `fetched` lists only the repair's storage requests.
    server->ClearRequests();
    EXPECT_TRUE(e.DownloadInvalid({}));
    EXPECT_TRUE(Exact("a.bin"));
    EXPECT_TRUE(Exact("b.bin"));
    EXPECT_TRUE(Exact("big.pak"));
    std::vector<std::string> fetched;
    for (const auto& r : server->Requests())
        if (r.path.starts_with("/storage/"))
            fetched.push_back(r.path.substr(r.path.rfind('/') + 1));
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, (std::vector<std::string>{"a.bin", "big.pak.part_2"}));
    // A new engine's full check now finds every byte matching.
    EXPECT_EQ(NewEngine().VerifyFull(), FileStates::NoFiles);
}

// A new release that uploaded every asset again (new upload times) with one file and one part
// of another changed: the unchanged bytes are stamped anew, only the changed ones are fetched.
TEST_F(IntegrityTest, AReleaseUploadedAgainCostsOnlyTheChangedBytes) {
    // Four whole files with seeds 20 to 23 and a three-part big.pak with seed 30, installed first.
    for (int i = 0; i < 4; ++i)
        PublishWhole("f" + std::to_string(i), Pattern(kWholeSize, 20 + static_cast<unsigned>(i)),
                     false);
    const std::string big = Pattern(kChunkedSize, 30);
    PublishChunked("big.pak", big, false);
    Serve(true);
    ASSERT_EQ(NewEngine().Validate(), FileStates::Every);
    ASSERT_TRUE(engine->DownloadInvalid({}));

    // The index is rebuilt and every asset rewritten; only f2 (seed 99) and one byte of big.pak
    // change.
    index.clear();
    for (int i = 0; i < 4; ++i)
        PublishWhole("f" + std::to_string(i),
                     Pattern(kWholeSize, i == 2 ? 99u : 20 + static_cast<unsigned>(i)), false);
    std::string big2 = big;
    // Offset 200,007 is in part 2, so parts 1 and 3 keep their bytes.
    big2[kChunk + 7] ^= 0x55;
    PublishChunked("big.pak", big2, false);
    const platform::FileTime later = kCreated + 10 * platform::kTicksPerSecond;
    Serve(true, later);
    auto& e = NewEngine();
    // Only f2 and big.pak need bytes; f0, f1 and f3 are restamped, which the three log lines below
    // count.
    EXPECT_EQ(e.Validate(), FileStates::NeedUpdate);
    std::map<std::string, std::string> reasons;
    for (const auto& i : e.InvalidEntries()) reasons[i.entry.name] = i.reason;
    EXPECT_EQ(reasons,
              (std::map<std::string, std::string>{{"f2", "stamps"}, {"big.pak", "stamps"}}));
    EXPECT_EQ(log.CountPrefix("~ File holds the release's bytes under an older upload time; "
                              "stamped anew: "),
              3u);
    EXPECT_TRUE(e.DownloadInvalid({}));
    std::vector<std::string> fetched;
    for (const auto& r : server->Requests())
        if (r.path.starts_with("/storage/"))
            fetched.push_back(r.path.substr(r.path.rfind('/') + 1));
    std::sort(fetched.begin(), fetched.end());
    // Only the changed file and the changed part come from storage.
    EXPECT_EQ(fetched, (std::vector<std::string>{"big.pak.part_2", "f2"}));
    for (const auto& [name, content] : contents) {
        EXPECT_TRUE(Exact(name)) << name;
        // Every file ends stamped with the new upload time, including the ones only restamped.
        EXPECT_EQ(platform::Stat(game.File(name)).times.lastWrite, later) << name;
    }
    EXPECT_EQ(NewEngine().Validate(), FileStates::NoFiles);
}

}  // namespace
}  // namespace veltra::download::test
