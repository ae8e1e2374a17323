// The engine against the local release server over real sockets on 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <limits>
#include <map>
#include <thread>

#include "app/global_exception_handler.h"
#include "engine_fixture.h"
#include "support/thread_count.h"

namespace veltra::download::test {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kChunk = 100'000;

class DownloadRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto s = ChunkMetadataManager::Current()) s->Dispose();
        StartServer(kCreated);
    }
    // (Re)starts the server; a new upload time stands for a new release.
    void StartServer(platform::FileTime created) {
        if (server) server->Stop();
        // These tests send requests without the guard; the server's own limit is not the subject.
        server = std::make_unique<ServedRelease>(ServedReleaseOptions{.root = source.Str(),
                                                                      .createdAt = created,
                                                                      .anonymousLimit = 1'000'000,
                                                                      .digests = digests});
    }
    void TearDown() override {
        engine.reset();
        if (HasFailure())
            for (const auto& line : log.Lines()) std::cerr << "  log: " << line << "\n";
        if (auto s = ChunkMetadataManager::Current()) s->Dispose();
        server->Stop();
    }

    // Publishes `content` as one asset.
    void PublishWhole(const std::string& name, const std::string& content,
                      const std::string& dir = "") {
        source.Write(name, content);
        index.push_back(WholeEntry(name, content, dir));
        contents[name] = content;
    }
    // Publishes `content` as parts of kChunk bytes.
    void PublishChunked(const std::string& name, const std::string& content,
                        const std::string& dir = "") {
        const auto size = static_cast<std::size_t>(chunk);
        for (std::size_t k = 0; k * size < content.size(); ++k)
            source.Write(name + ".part_" + std::to_string(k + 1), content.substr(k * size, size));
        index.push_back(ChunkedEntry(name, content, chunk, dir));
        contents[name] = content;
    }

    EngineOptions Options() const {
        EngineOptions options;
        options.rootDir = game.Str();
        options.launcherDir = game.File("launcher");
        options.chunkSize = chunk;
        options.retry.maxAttempts = 5;
        options.retry.firstDelay = 5ms;
        options.retry.maxDelay = 5ms;
        options.flushEveryBytes = 64 * 1024;
        options.storeSaveInterval = 0ms;
        return options;
    }

    // A fresh engine on the served release, as a new start of the launcher would make.
    DownloadEngine& NewEngine(EngineOptions options,
                              std::shared_ptr<DownloadTransport> transport = nullptr) {
        engine.reset();
        server->Reload();
        HttpClient api(HttpClientOptions{});
        const auto response = api.SendChecked(
            HttpRequest{"GET", server->BaseUrl() + "/repos/owner/name/releases/tags/OBT", {}, {}});
        release = ReadGithubRelease(response.body);
        if (!transport)
            transport =
                std::make_shared<DirectTransport>(DownloadClientOptions("", "", stallLimit));
        engine = std::make_unique<DownloadEngine>(std::move(transport), options);
        engine->SetRelease(release, index);
        return *engine;
    }
    DownloadEngine& NewEngine() { return NewEngine(Options()); }
    // A fresh engine downloads what validation finds (or only the index entries `only`), each
    // body sent at `throttle` bytes/s, and is stopped once its transfers report `atLeast` bytes.
    void StopPartWay(std::uint64_t throttle, std::uint64_t atLeast, const EngineOptions& options,
                     const std::vector<std::size_t>& only = {});

    void ExpectExact(const std::string& name, const std::string& dir = "") {
        const auto path = game.File(dir.empty() ? name : dir + "/" + name);
        EXPECT_TRUE(ReadFile(path) == contents[name]) << name << " differs from its source";
        const auto times = platform::Stat(path).times;
        EXPECT_EQ(times.lastWrite, kCreated) << name;
        EXPECT_EQ(times.creation, kCreated) << name;
    }
    std::vector<std::string> Ranges() const {
        std::vector<std::string> ranges;
        for (const auto& r : server->Requests())
            if (!r.range.empty() && r.path.starts_with("/storage/")) ranges.push_back(r.range);
        return ranges;
    }
    // Writes a partial copy of `name` at the target with our stamps.
    void Partial(const std::string& name, std::size_t bytes) {
        const auto path = game.Write(name, contents[name].substr(0, bytes));
        platform::SetFileTimes(path, {kCreated, kCreated});
    }

    TempDir source;
    TempDir game;
    std::int64_t chunk = kChunk;  // part size of PublishChunked and the engine
    bool digests = false;         // the served assets carry their SHA-256
    std::unique_ptr<ServedRelease> server;
    std::vector<IndexData> index;
    std::map<std::string, std::string> contents;
    GithubRelease release;
    std::chrono::milliseconds stallLimit{5000};
    std::unique_ptr<DownloadEngine> engine;
    LogCapture log;
};

// Records every progress report; safe from many threads.
struct Progress {
    std::mutex mutex;
    std::map<std::string, std::vector<std::uint64_t>> reports;
    ProgressSink Sink() {
        return [this](const std::string& name, std::uint64_t n) {
            std::lock_guard lock(mutex);
            reports[name].push_back(n);
        };
    }
    std::uint64_t Last(const std::string& name) {
        std::lock_guard lock(mutex);
        return reports[name].empty() ? 0 : reports[name].back();
    }
    std::uint64_t Total() {
        std::lock_guard lock(mutex);
        std::uint64_t t = 0;
        for (auto& [k, v] : reports) t += v.empty() ? 0 : v.back();
        return t;
    }
};

TEST_F(DownloadRunTest, DownloadsWholeAndChunkedFilesExactly) {
    PublishWhole("a.bin", Pattern(90'000, 1));
    PublishWhole("b.bin", Pattern(10, 2), "data\\sub");
    PublishChunked("big.pak", Pattern(250'000, 3), "data/maps");
    index.push_back(IndexData{"settings.json", "", {}, ""});
    auto& e = NewEngine();
    EXPECT_EQ(e.Validate(), FileStates::Every);
    EXPECT_EQ(e.Size(), 90'000 + 10 + 250'000);
    Progress progress;
    EXPECT_TRUE(e.DownloadInvalid(progress.Sink()));
    ExpectExact("a.bin");
    ExpectExact("b.bin", "data/sub");
    ExpectExact("big.pak", "data/maps");
    EXPECT_EQ(progress.Last("a.bin"), 90'000u);
    EXPECT_EQ(progress.Last("big.pak.part_3"), 50'000u);
    EXPECT_TRUE(e.InvalidFiles().empty());
    EXPECT_FALSE(platform::Stat(game.File("launcher/chunks.meta")).exists);
    EXPECT_EQ(log.Count("~ New chunked file part download initialization: big.pak.part_2"), 1u);
    EXPECT_TRUE(Ranges().empty());
    const auto after = e.Progress()->Snapshot();
    EXPECT_EQ(after.phase, RunPhase::Done);
    EXPECT_EQ(after.bytesDone, 90'000u + 10 + 250'000);
    EXPECT_EQ(after.bytesTotal, after.bytesDone);
    EXPECT_EQ(after.filesDone, 3u);
    EXPECT_EQ(after.filesTotal, 3u);
    EXPECT_TRUE(after.active.empty());
    // The next validation finds everything in place.
    auto& next = NewEngine();
    EXPECT_EQ(next.Validate(), FileStates::NoFiles);
    const auto checked = next.Progress()->Snapshot();
    EXPECT_EQ(checked.phase, RunPhase::Done);
    EXPECT_EQ(checked.filesDone, 3u) << "the .json entry is not validated";
    EXPECT_EQ(checked.filesTotal, 3u);
}

// Every transfer draws from the one bucket, and the limit can be lifted while they wait on it.
TEST_F(DownloadRunTest, AllTransfersDrawFromOneLimitThatCanChangeWhileTheyRun) {
    PublishWhole("a.bin", Pattern(90'000, 91));
    PublishWhole("b.bin", Pattern(80'000, 92));
    PublishChunked("big.pak", Pattern(250'000, 93));
    auto options = Options();
    // 1 KiB/s: the run could not end within the test's life unless the limit is lifted.
    const auto limit = std::make_shared<BandwidthLimit>(1024);
    options.limit = limit;
    auto& e = NewEngine(options);
    e.Validate();
    EXPECT_EQ(e.Limit(), limit);
    std::atomic<bool> result{false};
    std::jthread run([&] { result = e.DownloadInvalid({}); });
    struct Lift {
        BandwidthLimit& limit;
        ~Lift() { limit.SetRate(0); }  // whatever happens below, the run can end
    } lift{*limit};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (limit->Granted() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(limit->Granted(), 0u);
    // Held to the limit: far from done.
    EXPECT_LT(e.Progress()->Snapshot().bytesDone, 420'000u / 2);
    limit->SetRate(0);
    run.join();
    EXPECT_TRUE(result.load());
    ExpectExact("a.bin");
    ExpectExact("b.bin");
    ExpectExact("big.pak");
    EXPECT_EQ(limit->Granted(), 90'000u + 80'000 + 250'000)
        << "every byte of every transfer passes the one bucket, once";
}

// Takes a snapshot of the engine's progress as each asset request goes out.
class SnapshottingTransport : public DownloadTransport {
public:
    explicit SnapshottingTransport(std::chrono::milliseconds stallLimit)
        : inner_(DownloadClientOptions("", "", stallLimit)) {}
    HttpClient::StreamResult SendAsset(const GithubAsset& asset, const HttpRequest& request,
                                       const HttpClient::HeadersCallback& onHeaders,
                                       const HttpClient::BodyCallback& onBody) override {
        {
            std::lock_guard lock(mutex);
            if (tracker) seen.push_back(tracker->Snapshot());
        }
        return inner_.SendAsset(asset, request, onHeaders, onBody);
    }
    std::mutex mutex;
    std::shared_ptr<ProgressTracker> tracker;
    std::vector<ProgressSnapshot> seen;

private:
    DirectTransport inner_;
};

// While a transfer waits for its next attempt the tracker says which attempt of how many; once
// bytes flow again it is transferring, and its resumed bytes are counted once.
TEST_F(DownloadRunTest, TheTrackerShowsARetryingTransferAndItsAttempt) {
    PublishWhole("a.bin", Pattern(90'000, 90), "data");
    auto transport = std::make_shared<SnapshottingTransport>(stallLimit);
    auto options = Options();
    options.progress = std::make_shared<ProgressTracker>();
    transport->tracker = options.progress;
    auto& e = NewEngine(options, transport);
    EXPECT_EQ(e.Progress(), options.progress);
    e.Validate();
    server->DropAfter(40'000, 1);
    server->FailAsset("a.bin", 1, 500);
    EXPECT_TRUE(e.DownloadInvalid({}));
    ExpectExact("a.bin", "data");
    std::lock_guard lock(transport->mutex);
    ASSERT_GE(transport->seen.size(), 3u);
    const auto& first = transport->seen[0];
    EXPECT_EQ(first.phase, RunPhase::Downloading);
    EXPECT_EQ(first.retryAttempt, 0);
    ASSERT_EQ(first.active.size(), 1u);
    EXPECT_EQ(first.active[0].path, "data/a.bin");
    EXPECT_EQ(first.active[0].stage, FileStage::Transferring);
    EXPECT_EQ(first.active[0].attempt, 1);
    EXPECT_EQ(first.active[0].attempts, 5);
    EXPECT_EQ(first.bytesTotal, 90'000u);
    // Every later request is a retry that has not moved a byte yet.
    for (std::size_t i = 1; i < transport->seen.size(); ++i) {
        const auto& s = transport->seen[i];
        EXPECT_EQ(s.retryAttempt, static_cast<int>(i + 1)) << "request " << i + 1;
        EXPECT_EQ(s.retryAttempts, 5);
        ASSERT_EQ(s.active.size(), 1u);
        EXPECT_EQ(s.active[0].stage, FileStage::Retrying);
        EXPECT_FALSE(s.timeLeft);
        EXPECT_LE(s.bytesDone, 90'000u);
    }
    const auto after = e.Progress()->Snapshot();
    EXPECT_EQ(after.bytesDone, 90'000u) << "resumed bytes counted twice or lost";
    EXPECT_EQ(after.filesDone, 1u);
    EXPECT_EQ(after.retryAttempt, 0);
}

// The run's totals count every file from its first request on, each file is listed as it starts,
// and an entry listed twice for one file is fetched once (the second given back as a duplicate).
TEST_F(DownloadRunTest, TheRunCountsEveryFileFromTheStartAndFetchesEachPathOnce) {
    PublishWhole("a.bin", Pattern(1000, 94), "data");
    PublishWhole("b.bin", Pattern(2000, 95), "Data");
    PublishChunked("big.pak", Pattern(250'000, 96));
    auto transport = std::make_shared<SnapshottingTransport>(stallLimit);
    auto options = Options();
    options.transferSlots = 1;  // one transfer at a time: each request sees one active file
    options.progress = std::make_shared<ProgressTracker>();
    transport->tracker = options.progress;
    auto& e = NewEngine(options, transport);
    EXPECT_EQ(e.Validate(), FileStates::Every);
    e.AddInvalid(index[0], "digest");  // data/a.bin a second time
    EXPECT_TRUE(e.DownloadInvalid({}));
    ExpectExact("a.bin", "data");
    ExpectExact("b.bin", "Data");
    ExpectExact("big.pak");
    std::lock_guard lock(transport->mutex);
    // a.bin, b.bin and the three parts of big.pak: nothing twice.
    ASSERT_EQ(transport->seen.size(), 5u);
    const std::vector<std::string> expected{"data/a.bin", "Data/b.bin", "big.pak", "big.pak",
                                            "big.pak"};
    for (std::size_t i = 0; i < transport->seen.size(); ++i) {
        const auto& s = transport->seen[i];
        EXPECT_EQ(s.filesTotal, 3u) << "request " << i + 1;
        EXPECT_EQ(s.bytesTotal, 1000u + 2000 + 250'000) << "request " << i + 1;
        ASSERT_EQ(s.active.size(), 1u) << "request " << i + 1;
        EXPECT_EQ(s.active[0].path, expected[i]);
        EXPECT_EQ(s.active[0].total, i < 2 ? (i == 0 ? 1000u : 2000u) : 250'000u);
    }
    const auto after = e.Progress()->Snapshot();
    EXPECT_EQ(after.filesDone, 3u);
    EXPECT_EQ(after.bytesDone, 1000u + 2000 + 250'000);
    const auto left = e.InvalidEntries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].entry.name, "a.bin");
    EXPECT_EQ(left[0].reason, "duplicate path");
}

TEST_F(DownloadRunTest, ADroppedConnectionResumesWithARange) {
    PublishWhole("a.bin", Pattern(95'000, 4));
    PublishChunked("big.pak", Pattern(250'000, 5));
    auto& e = NewEngine();
    e.Validate();
    server->DropAfter(40'000, 2);
    EXPECT_TRUE(e.DownloadInvalid({}));
    ExpectExact("a.bin");
    ExpectExact("big.pak");
    EXPECT_EQ(log.CountPrefix("! Error file during download. Exception: "), 2u);
    const auto ranges = Ranges();
    ASSERT_FALSE(ranges.empty());
    for (const auto& r : ranges) EXPECT_NE(r, "bytes=0-") << "a resumed transfer restarted from 0";
}

// Giving up keeps what was received: the next run resumes from it.
TEST_F(DownloadRunTest, FiveFailuresGiveFiveNumberedLinesAndKeepThePartial) {
    PublishWhole("a.bin", Pattern(100'000, 6));
    auto& e = NewEngine();
    Partial("a.bin", 10'000);
    e.AddInvalid(index[0]);
    server->FailNext(1000, 500);
    EXPECT_FALSE(e.DownloadInvalid({}));
    for (int i = 1; i <= 5; ++i) {
        std::size_t found = 0;
        for (const auto& l : log.Lines())
            found += l.starts_with("! Error file during download. Exception: ") &&
                     l.ends_with(", Name: a.bin, Attempt " + std::to_string(i) + ".");
        EXPECT_EQ(found, 1u) << "attempt " << i;
    }
    EXPECT_EQ(log.CountPrefix("! Error file during download."), 5u);
    EXPECT_EQ(
        log.CountPrefix(
            "! Download of a.bin given up for now, received bytes are kept: Response status code "
            "does not indicate success: 500"),
        1u);
    // The partial stays under its partial name, away from the final path.
    EXPECT_FALSE(platform::Stat(game.File("a.bin")).exists);
    EXPECT_EQ(platform::Stat(PartialPathOf(game.File("a.bin"))).size, 10'000u);
    ASSERT_EQ(e.InvalidFiles().size(), 1u);
    EXPECT_EQ(e.Size(), 100'000);
    // A second run retries just that entry, from where it was.
    server->FailNext(0, 500);
    server->ClearRequests();
    EXPECT_TRUE(e.DownloadInvalid({}));
    ExpectExact("a.bin");
    EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=10000-"});
}

// No HEAD probe: a partial file resumes by a ranged GET, whatever "Accept-Ranges" says (it is no
// promise either way), also where storage refuses HEAD.
TEST_F(DownloadRunTest, APartialResumesByARangedGetWithoutAnyProbe) {
    PublishWhole("a.bin", Pattern(100'000, 7));
    auto& e = NewEngine();
    Partial("a.bin", 60'000);
    e.AddInvalid(index[0]);
    server->SetOmitAcceptRanges(true);
    server->SetStorageRefusesHead(true);
    Progress progress;
    EXPECT_TRUE(e.DownloadInvalid(progress.Sink()));
    ExpectExact("a.bin");
    EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=60000-"});
    EXPECT_GT(progress.reports["a.bin"].front(), 60'000u);
    for (const auto& r : server->Requests()) EXPECT_NE(r.method, "HEAD") << r.path;
}

TEST_F(DownloadRunTest, AResumeAnsweredWithTheWholeBodyGivesTheExactFile) {
    PublishWhole("a.bin", Pattern(100'000, 8));
    PublishChunked("big.pak", Pattern(250'000, 9));
    auto& e = NewEngine();
    Partial("a.bin", 30'000);
    e.AddInvalid(index[0]);
    e.AddInvalid(index[1]);
    server->SetIgnoreRanges(true);
    // The chunked file resumes too: its first transfer is dropped, the retry asks for a range.
    server->DropAfter(20'000, 1);
    EXPECT_TRUE(e.DownloadInvalid({}));
    ExpectExact("a.bin");
    ExpectExact("big.pak");
    EXPECT_GE(log.CountPrefix("- Range request was not honoured."), 2u);
}

// Real transfers whose ranged answers start one byte later than asked (header and body alike),
// as a confused proxy might: such bytes must not be appended at the asked position.
class ShiftedRangeTransport : public DirectTransport {
public:
    using DirectTransport::DirectTransport;
    HttpClient::StreamResult SendAsset(const GithubAsset& asset, const HttpRequest& request,
                                       const HttpClient::HeadersCallback& onHeaders,
                                       const HttpClient::BodyCallback& onBody) override {
        bool skip = false;
        return DirectTransport::SendAsset(
            asset, request,
            [&](const HttpResponse& head) {
                HttpResponse shifted = head;
                for (auto& [name, value] : shifted.headers) {
                    if (name == "Content-Range" && request.rangeStart) {
                        value = "bytes " + std::to_string(*request.rangeStart + 1) + "-x/y";
                        skip = true;
                    }
                }
                return onHeaders(shifted);
            },
            [&](std::span<const std::byte> block) {
                if (skip && !block.empty()) {
                    skip = false;
                    block = block.subspan(1);
                }
                return onBody(block);
            });
    }
};

TEST_F(DownloadRunTest, ARangeAnsweredFromElsewhereStartsOverFromTheFirstByte) {
    PublishWhole("a.bin", Pattern(100'000, 41));
    PublishChunked("big.pak", Pattern(250'000, 42));
    // Which transfers the four cut bodies hit depends on scheduling; the worst case (all four on
    // a.bin, each cut whole-body answer followed by a shifted ranged one) takes ten attempts.
    EngineOptions options = Options();
    options.retry.maxAttempts = 10;
    auto& e = NewEngine(options, std::make_shared<ShiftedRangeTransport>(
                                     DownloadClientOptions("", "", stallLimit)));
    Partial("a.bin", 30'000);
    e.AddInvalid(index[0]);
    e.AddInvalid(index[1]);
    // The chunked file's first transfers break off, so its retries ask for ranges too.
    server->DropAfter(60'000, 4);
    EXPECT_TRUE(e.DownloadInvalid({}));
    ExpectExact("a.bin");
    ExpectExact("big.pak");
    EXPECT_GE(log.CountPrefix("- Range request was not honoured."), 2u);
}

TEST_F(DownloadRunTest, ResumesFromStoredPartsSkipsCompleteOnesAndRedoesStaleOnes) {
    const std::string content = Pattern(250'000, 10);
    PublishChunked("big.pak", content);
    // Part 1 complete and right, part 2 "complete" but wrong, part 3 at 20,000 bytes.
    std::string onDisk = content;
    std::fill(onDisk.begin() + 100'000, onDisk.begin() + 200'000, 'x');
    std::fill(onDisk.begin() + 220'000, onDisk.end(), '\0');
    platform::SetFileTimes(game.Write("big.pak", onDisk), {kCreated, kCreated});
    {
        // The store as a run of this release leaves it: lengths with the tails of what was written.
        ChunkMetadataManager store(game.File("launcher"));
        store.SetCreated("big.pak", kCreated);
        const platform::File file(game.File("big.pak"), platform::OpenMode::Read);
        const auto record = [&](int k, std::int64_t length) {
            const std::int64_t start = (k - 1) * kChunk;
            store.GetOrCreateChunk("big.pak", "big.pak.part_" + std::to_string(k))
                ->Advance(length, FileHasher::WindowHashBelow(file, start, start + length));
        };
        record(1, 100'000);
        record(2, 100'000);
        record(3, 20'000);
        store.Save();
    }
    auto& e = NewEngine();
    EXPECT_EQ(e.Validate(), FileStates::Every);
    Progress progress;
    EXPECT_TRUE(e.DownloadInvalid(progress.Sink()));
    ExpectExact("big.pak");
    EXPECT_EQ(log.Count("# File chunk is already downloaded and valid: big.pak.part_1"), 1u);
    auto ranges = Ranges();
    std::sort(ranges.begin(), ranges.end());
    // Part 2 starts over without a range; part 3 goes on from its stored length.
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=20000-"}));
    // The stored lengths were reported before any transfer.
    EXPECT_EQ(progress.reports["big.pak.part_3"].front(), 20'000u);
    EXPECT_FALSE(platform::Stat(game.File("launcher/chunks.meta")).exists);
}

TEST_F(DownloadRunTest, AnOutdatedChunkedTargetIsRedownloadedWhole) {
    const std::string content = Pattern(250'000, 11);
    PublishChunked("big.pak", content);
    platform::SetFileTimes(game.Write("big.pak", std::string(300'000, 'o')),
                           {kCreated - 1, kCreated - 1});
    auto& e = NewEngine();
    e.Validate();
    EXPECT_TRUE(e.DownloadInvalid({}));
    ExpectExact("big.pak");
    EXPECT_EQ(log.CountPrefix("~ Chunked file was updated. Redownloading part: big.pak.part_"), 3u);
    EXPECT_TRUE(Ranges().empty());
}

// A burst of failures on one part: that part gives up, the finished parts and the store stay, and
// the next run fetches only the missing part.
TEST_F(DownloadRunTest, APartThatGivesUpKeepsTheOtherPartsAndTheStore) {
    const std::string content = Pattern(250'000, 12);
    PublishChunked("big.pak", content);
    auto& e = NewEngine();
    e.Validate();
    server->FailAsset("big.pak.part_3", 1000, 503);
    EXPECT_FALSE(e.DownloadInvalid({}));
    ASSERT_TRUE(platform::Stat(PartialPathOf(game.File("big.pak"))).exists);
    EXPECT_FALSE(platform::Stat(game.File("big.pak")).exists);
    EXPECT_EQ(e.InvalidFiles().size(), 1u);
    std::size_t attempts = 0;
    for (const auto& l : log.Lines())
        attempts +=
            l.starts_with(
                "! Error file during download. Exception: Response status code does not indicate "
                "success: 503") &&
            l.find(", Name: big.pak.part_3, Attempt ") != std::string::npos;
    EXPECT_EQ(attempts, 5u);
    const auto meta = ChunkMetadataManager::Parse(ReadFile(game.File("launcher/chunks.meta")));
    EXPECT_EQ(meta.at("big.pak").Chunks.at("big.pak.part_1")->Length.load(), 100'000);
    EXPECT_EQ(meta.at("big.pak").Chunks.at("big.pak.part_2")->Length.load(), 100'000);

    ChunkMetadataManager::Current()->Dispose();
    server->FailAsset("big.pak.part_3", 0, 503);
    server->ClearRequests();
    auto& next = NewEngine();
    next.Validate();
    EXPECT_TRUE(next.DownloadInvalid({}));
    ExpectExact("big.pak");
    for (const auto& r : server->Requests())
        EXPECT_TRUE(r.path.find("part_1") == std::string::npos &&
                    r.path.find("part_2") == std::string::npos)
            << r.path << " was fetched again";
}

TEST_F(DownloadRunTest, AtMostFourTransfersMoveDataAtOnce) {
    for (int i = 0; i < 6; ++i)
        PublishWhole("f" + std::to_string(i), Pattern(60'000, 20 + static_cast<unsigned>(i)));
    PublishChunked("big.pak", Pattern(300'000, 30));
    auto& e = NewEngine();
    e.Validate();
    server->SetThrottle(600'000);
    // No body moves before four are open: four at once is certain, not a matter of timing; a
    // fifth would have to open while those four are still held or sending.
    server->HoldBodiesUntil(4, 30s);
    server->ResetMaxConcurrentBodies();
    EXPECT_TRUE(e.DownloadInvalid({}));
    EXPECT_EQ(server->MaxConcurrentBodies(), 4);
    ExpectExact("big.pak");
    ExpectExact("f5");
}

TEST_F(DownloadRunTest, AStalledTransferFailsItsAttemptAndResumes) {
    stallLimit = 300ms;
    PublishWhole("a.bin", Pattern(100'000, 13));
    auto& e = NewEngine();
    e.Validate();
    server->StallAfter(30'000, 3s);
    EXPECT_TRUE(e.DownloadInvalid({}));
    ExpectExact("a.bin");
    EXPECT_EQ(log.CountPrefix("! Error file during download."), 1u);
}

TEST_F(DownloadRunTest, AWrongDigestSendsTheEntryBackAndNothingEscapes) {
    PublishWhole("a.bin", Pattern(1000, 14));
    index[0].hash = "0000000000000000";
    auto& e = NewEngine();
    e.Validate();
    EXPECT_FALSE(e.DownloadInvalid({}));
    EXPECT_FALSE(platform::Stat(game.File("a.bin")).exists);
    EXPECT_EQ(e.InvalidFiles().size(), 1u);
    EXPECT_EQ(
        log.Count(
            "! Download failed: Hash of downloaded file doesn't match with cached hash: a.bin"),
        1u);
}

TEST_F(DownloadRunTest, TooLittleDiskSpaceStopsBeforeTheFirstByte) {
    PublishWhole("a.bin", Pattern(1000, 15));
    auto& e = NewEngine();
    // A release that claims more than any disk holds.
    auto huge = release;
    huge.assets[0].size = 1ULL << 60;
    e.SetRelease(huge, index);
    e.AddInvalid(index[0]);
    server->ClearRequests();
    EXPECT_FALSE(e.DownloadInvalid({}));
    EXPECT_EQ(
        log.CountPrefix(
            "! Not enough free disk space for the download: 1152921504606846976 bytes needed"),
        1u);
    EXPECT_TRUE(server->Requests().empty());
    EXPECT_EQ(e.InvalidFiles().size(), 1u);
}

TEST_F(DownloadRunTest, BoundedQueueStillDeliversEveryByte) {
    PublishChunked("big.pak", Pattern(500'000, 16));
    auto options = Options();
    options.maxQueuedBytes = 2 * 32 * 1024;
    auto& e = NewEngine(options);
    e.Validate();
    EXPECT_TRUE(e.DownloadInvalid({}));
    ExpectExact("big.pak");
    EXPECT_LE(e.PeakQueuedBlocks(), 2u);
}

TEST_F(DownloadRunTest, AnOrderlyStopKeepsWrittenBytesAndTheNextRunResumes) {
    const std::string content = Pattern(600'000, 17);
    PublishChunked("big.pak", content);
    PublishWhole("a.bin", Pattern(99'000, 18));
    auto& e = NewEngine();
    e.Validate();
    server->SetThrottle(400'000);
    Progress progress;
    std::atomic<bool> result{true};
    std::thread run([&] { result = e.DownloadInvalid(progress.Sink()); });
    while (progress.Total() < 150'000) std::this_thread::sleep_for(5ms);
    e.Stop();
    run.join();
    EXPECT_FALSE(result.load());
    // The chunked file was cut short (the small one may have finished before the stop).
    const auto left = e.InvalidFiles();
    EXPECT_TRUE(std::any_of(left.begin(), left.end(),
                            [](const IndexData& d) { return d.name == "big.pak"; }));
    // Every stored length covers bytes that are really in the file.
    const auto meta = ChunkMetadataManager::Parse(ReadFile(game.File("launcher/chunks.meta")));
    const auto onDisk = ReadFile(PartialPathOf(game.File("big.pak")));
    ASSERT_EQ(onDisk.size(), content.size());
    std::int64_t stored = 0;
    for (const auto& [part, record] : meta.at("big.pak").Chunks) {
        const auto k = static_cast<std::size_t>(part.back() - '1');
        const auto length = static_cast<std::size_t>(record->Length.load());
        stored += record->Length.load();
        EXPECT_TRUE(onDisk.compare(k * kChunk, length, content, k * kChunk, length) == 0) << part;
    }
    EXPECT_GT(stored, 0);
    // Partial files keep our stamps, so the next start resumes them.
    EXPECT_EQ(platform::Stat(PartialPathOf(game.File("big.pak"))).times.lastWrite, kCreated);
    if (platform::Stat(PartialPathOf(game.File("a.bin"))).exists) {
        EXPECT_EQ(platform::Stat(PartialPathOf(game.File("a.bin"))).times.lastWrite, kCreated);
    }

    ChunkMetadataManager::Current()->Dispose();
    server->SetThrottle(0);
    server->ClearRequests();
    auto& next = NewEngine();
    next.Validate();
    EXPECT_TRUE(next.DownloadInvalid({}));
    ExpectExact("big.pak");
    ExpectExact("a.bin");
    EXPECT_FALSE(Ranges().empty());
    EXPECT_EQ(log.CountPrefix("~ Chunked file was updated."), 0u);
}

// The fatal path reaches the running download's store through the hook its owner registered
// (the engine's SaveStoreNow): what the parts and a large whole file hold at that moment is
// written, though the run itself would not save for an hour.
TEST_F(DownloadRunTest, TheFatalPathSavesTheRunningDownloadsProgress) {
    chunk = 400'000;
    PublishChunked("big.pak", Pattern(1'200'000, 19));
    PublishWhole("slow.bin", Pattern(400'000, 20));
    auto options = Options();
    options.storeSaveInterval = std::chrono::hours(1);
    auto& e = NewEngine(options);
    GlobalExceptionHandler handler;
    GlobalExceptionHandler::SaveHook hook(handler, [&e] { e.SaveStoreNow(); });
    EXPECT_FALSE(e.SaveStoreNow()) << "no download has run";
    e.Validate();
    server->SetThrottle(100'000);
    std::atomic<bool> result{true};
    std::thread run([&] { result = e.DownloadInvalid({}); });
    // The live store's lengths, by file.
    const auto held = [] {
        std::map<std::string, std::int64_t> lengths;
        if (const auto store = ChunkMetadataManager::Current())
            store->ForEach([&](const std::string& file, const std::string&, std::int64_t n) {
                lengths[file] += n;
            });
        return lengths;
    };
    // A hang guard only: the bodies move at 100,000 bytes/s each.
    const auto until = std::chrono::steady_clock::now() + 120s;
    auto live = held();
    while ((live["big.pak"] < 100'000 || live["slow.bin"] < 100'000) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
        live = held();
    }
    EXPECT_GE(live["big.pak"], 100'000);
    EXPECT_GE(live["slow.bin"], 100'000);
    const std::string meta = game.File("launcher/chunks.meta");
    platform::RemoveFile(meta);
    handler.RunSaveHooks();
    EXPECT_TRUE(platform::Stat(meta).exists) << "the hook wrote nothing";
    std::map<std::string, std::int64_t> saved;
    if (platform::Stat(meta).exists)
        for (const auto& [file, parts] : ChunkMetadataManager::Parse(ReadFile(meta)))
            for (const auto& [part, record] : parts.Chunks) saved[file] += record->Length.load();
    EXPECT_GE(saved["big.pak"], live["big.pak"]);
    EXPECT_GE(saved["slow.bin"], live["slow.bin"]);
    e.Stop();
    run.join();
    EXPECT_FALSE(result.load());
}

TEST_F(DownloadRunTest, AttemptsAfterAFailureWaitTheirDelay) {
    PublishWhole("a.bin", Pattern(1000, 40));
    auto options = Options();
    options.retry.firstDelay = 200ms;
    options.retry.maxDelay = 400ms;
    options.retry.seed = 1;
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> slept;
    options.retry.sleep = [&](std::chrono::milliseconds delay, std::stop_token stop) {
        std::lock_guard lock(mutex);
        slept.push_back(delay);
        return !stop.stop_requested();
    };
    auto& e = NewEngine(options);
    e.Validate();
    server->FailNext(2, 500, "/storage/");
    EXPECT_TRUE(e.DownloadInvalid({}));
    // Two failures: the second attempt was asked to wait 100 to 200 ms, the third 200 to 400 ms
    // (the upper half of 200 and 400 ms, by the jitter).
    ASSERT_EQ(slept.size(), 2u);
    EXPECT_GE(slept[0], 100ms);
    EXPECT_LE(slept[0], 200ms);
    EXPECT_GE(slept[1], 200ms);
    EXPECT_LE(slept[1], 400ms);
    EXPECT_EQ(log.CountPrefix("! Error file during download."), 2u);
    ExpectExact("a.bin");
}

// Bodies that do not end where the asset does, or barely move, fail their attempt; the transfer
// resumes from what it kept and the file is exact, never longer than the asset.
TEST_F(DownloadRunTest, BodiesThatRunOnOrTrickleFailTheirAttemptAndResume) {
    struct Case {
        const char* what;
        std::function<void(ServedRelease&)> fault;
        const char* error;
    };
    const Case cases[] = {
        {"endless body", [](ServedRelease& s) { s.OverlongNext(1); },
         "The server sent more bytes than the asset holds"},
        {"trickle", [](ServedRelease& s) { s.SlowNext(200, 1); }, "The transfer was slower than"},
    };
    unsigned seed = 90;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "f" + std::to_string(seed) + ".bin";
        PublishWhole(name, Pattern(90'000, seed++));
        PublishChunked(name + ".pak", Pattern(250'000, seed++));
        auto options = Options();
        options.lowSpeedBytesPerSecond = 50'000;
        options.lowSpeedWindow = 300ms;
        auto& e = NewEngine(options);
        e.AddInvalid(index[index.size() - 2]);
        e.AddInvalid(index.back());
        c.fault(*server);
        log.Clear();
        EXPECT_TRUE(e.DownloadInvalid({}));
        ExpectExact(name);
        ExpectExact(name + ".pak");
        EXPECT_EQ(
            log.CountPrefix(std::string("! Error file during download. Exception: ") + c.error),
            1u);
    }
}

// A 503 with Retry-After on an asset: the transfer waits what the service asked, then succeeds.
TEST_F(DownloadRunTest, ATransferHonoursRetryAfter) {
    PublishWhole("a.bin", Pattern(5'000, 95));
    auto options = Options();
    options.retry.firstDelay = 1h;  // the backoff alone would hang the test
    options.retry.maxDelay = 1h;
    auto& e = NewEngine(options);
    e.Validate();
    server->SetFailureRetryAfter("0");
    server->FailNext(2, 503, "/storage/");
    EXPECT_TRUE(e.DownloadInvalid({}));
    ExpectExact("a.bin");
    EXPECT_EQ(log.CountPrefix("! Error file during download."), 2u);
}

TEST_F(DownloadRunTest, ManyFilesRunOnAFixedNumberOfThreads) {
    for (int i = 0; i < 1500; ++i)
        PublishWhole("f" + std::to_string(i), Pattern(100, 1000 + static_cast<unsigned>(i)));
    auto& e = NewEngine();
    EXPECT_EQ(e.Validate(), FileStates::Every);
    const std::size_t before = veltra::test::ThreadCount();
    ASSERT_GT(before, 0u);
    std::atomic<std::size_t> peak{0};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), veltra::test::ThreadCount());
            std::this_thread::sleep_for(2ms);
        }
    });
    EXPECT_TRUE(e.DownloadInvalid({}));
    done = true;
    sampler.join();
    ExpectExact("f1499");
    // The run's pools (slots + 2, two writers, two timers) plus the sampler, not one per file.
    EXPECT_LE(peak.load(), before + 16);
}

// Stops the engine once a transfer has reported bytes from a worker thread (the run's own first
// reports of stored lengths come from the calling thread and are ignored).
ProgressSink StopOnFirstTransferReport(DownloadEngine& e, std::uint64_t atLeast) {
    const auto caller = std::this_thread::get_id();
    auto last = std::make_shared<std::map<std::string, std::uint64_t>>();
    auto mutex = std::make_shared<std::mutex>();
    return [&e, caller, last, mutex, atLeast](const std::string& name, std::uint64_t n) {
        if (std::this_thread::get_id() == caller) return;
        std::lock_guard lock(*mutex);
        (*last)[name] = n;
        std::uint64_t sum = 0;
        for (const auto& [k, v] : *last) sum += v;
        if (sum >= atLeast) e.RequestStop();
    };
}

void DownloadRunTest::StopPartWay(std::uint64_t throttle, std::uint64_t atLeast,
                                  const EngineOptions& options,
                                  const std::vector<std::size_t>& only) {
    auto& e = NewEngine(options);
    if (only.empty()) e.Validate();
    for (const auto i : only) e.AddInvalid(index[i]);
    server->SetThrottle(throttle);
    EXPECT_FALSE(e.DownloadInvalid(StopOnFirstTransferReport(e, atLeast)));
}

// A new release of a chunked file arrives while a stopped download of the old one is still
// stored. Lengths stored for the old release never count for the new target, also for the parts
// that had not run again when the launcher was stopped once more (the target already carries the
// new stamps by then).
TEST_F(DownloadRunTest, StoredLengthsOfAnOlderReleaseNeverSurviveIntoTheNewTarget) {
    chunk = 400'000;
    const std::string v1 = Pattern(1'200'000, 61);
    const std::string v2 = Pattern(1'200'000, 62);
    PublishChunked("big.pak", v1);

    // Start 1: the old release, stopped part-way (every part has some bytes).
    StopPartWay(300'000, 120'000, Options());
    const auto meta1 = ChunkMetadataManager::Parse(ReadFile(game.File("launcher/chunks.meta")));
    ASSERT_GT(meta1.at("big.pak").Chunks.at("big.pak.part_2")->Length.load(), 0);

    // A new release with new content and a new upload time.
    index.clear();
    PublishChunked("big.pak", v2);
    StartServer(kCreated + 10 * platform::kTicksPerSecond);

    // Start 2: one transfer slot; stopped while the first part runs.
    auto oneSlot = Options();
    oneSlot.transferSlots = 1;
    StopPartWay(300'000, 20'000, oneSlot);

    // Start 3: runs to the end and reports success.
    server->SetThrottle(0);
    auto& e = NewEngine();
    e.Validate();
    EXPECT_TRUE(e.DownloadInvalid({}));
    const std::string onDisk = ReadFile(game.File("big.pak"));
    ASSERT_EQ(onDisk.size(), v2.size());
    std::size_t firstBad = std::string::npos;
    for (std::size_t i = 0; i < v2.size(); ++i)
        if (onDisk[i] != v2[i]) {
            firstBad = i;
            break;
        }
    EXPECT_EQ(firstBad, std::string::npos)
        << "the file differs from the release from byte " << firstBad;
    // ...and the launcher would call it valid from now on.
    EXPECT_EQ(NewEngine().Validate(), FileStates::NoFiles);
}

// One name in two folders: each file keeps its own part lengths in "chunks.meta".
TEST_F(DownloadRunTest, OneNameInTwoFoldersKeepsTwoSetsOfPartLengths) {
    chunk = 400'000;
    const std::string content = Pattern(1'200'000, 63);
    PublishChunked("big.pak", content, "a");
    index.push_back(index.back());
    index.back().directory = "b";
    // Start 1: only the file in "b" is wanted; stopped as soon as it has begun.
    StopPartWay(300'000, 1, Options(), {1});
    // Start 2: only the file in "a" is wanted and gets far; stopped.
    StopPartWay(600'000, 200'000, Options(), {0});
    server->SetThrottle(0);
    auto& e = NewEngine();
    EXPECT_EQ(e.Validate(), FileStates::Every);
    EXPECT_TRUE(e.DownloadInvalid({}));
    EXPECT_TRUE(ReadFile(game.File("a/big.pak")) == content)
        << "a/big.pak differs from the release";
    EXPECT_TRUE(ReadFile(game.File("b/big.pak")) == content)
        << "b/big.pak differs from the release";
}

// A run that fails before its downloads start (here the free-space check, on an asset size from
// the release that no disk holds) keeps its entries invalid: the next run must not report success
// without downloading them.
TEST_F(DownloadRunTest, AFailedRunKeepsItsEntriesInvalid) {
    PublishWhole("a.bin", Pattern(1000, 64));
    PublishWhole("b.bin", Pattern(1000, 65));
    auto& e = NewEngine();
    auto bad = release;
    for (auto& asset : bad.assets)
        if (asset.name == "b.bin") asset.size = 1ULL << 62;
    e.SetRelease(bad, index);
    EXPECT_EQ(e.Validate(), FileStates::Every);
    EXPECT_FALSE(e.DownloadInvalid({}));
    EXPECT_EQ(e.InvalidFiles().size(), 2u) << "the failed run dropped its invalid entries";
    EXPECT_FALSE(e.DownloadInvalid({}))
        << "a second run reports success with a.bin never downloaded";
    EXPECT_FALSE(platform::Stat(game.File("a.bin")).exists);
}

// Entries that cannot be planned each get their own reason and are left alone; every other entry
// is validated and downloaded in the same run.
TEST_F(DownloadRunTest, EntriesThatCannotBePlannedDoNotHoldUpTheOthers) {
    PublishWhole("good.bin", Pattern(1000, 80));
    PublishChunked("big.pak", Pattern(250'000, 81));
    index.push_back(IndexData{"ghost.bin", "0011223344556677", {}, ""});  // no asset
    index.push_back(IndexData{"", "0011223344556677", {}, ""});           // null name
    index.push_back(index[1]);                                            // the same file again
    index.push_back(index[0]);
    index.back().directory = "";
    index.back().name = "GOOD.BIN";  // one file on Windows
    PublishChunked("short.pak", Pattern(250'000, 82));
    index.back().hash_list.pop_back();  // two digests for three parts
    PublishWhole("huge.bin", Pattern(10, 83));
    auto& e = NewEngine();
    for (auto& asset : release.assets)
        if (asset.name == "huge.bin") asset.size = std::numeric_limits<std::uint64_t>::max();
    for (auto& asset : release.assets)
        if (asset.name == "GOOD.BIN") asset.name = "x";  // only good.bin is published
    e.SetRelease(release, index);
    EXPECT_EQ(e.Validate(), FileStates::Every);
    std::map<std::string, std::vector<std::string>> reasons;
    for (const auto& i : e.InvalidEntries()) reasons[i.entry.name].push_back(i.reason);
    // Validation runs on several threads: the order of one path's reasons is not fixed.
    for (auto& [name, list] : reasons) std::ranges::sort(list);
    const std::map<std::string, std::vector<std::string>> expected{
        {"good.bin", {"missing"}},        {"big.pak", {"duplicate path", "missing"}},
        {"ghost.bin", {"no asset"}},      {"", {"bad index entry"}},
        {"GOOD.BIN", {"no asset"}},       {"short.pak", {"bad index entry"}},
        {"huge.bin", {"bad index entry"}}};
    EXPECT_EQ(reasons, expected);
    EXPECT_EQ(e.Size(), 1000 + 250'000);
    EXPECT_FALSE(e.DownloadInvalid({}));  // not everything could be brought up to date
    ExpectExact("good.bin");
    ExpectExact("big.pak");
    // big.pak went over the wire once.
    std::size_t partOne = 0;
    for (const auto& r : server->Requests()) partOne += r.path.ends_with("/big.pak.part_1");
    EXPECT_EQ(partOne, 1u);
    reasons.clear();
    for (const auto& i : e.InvalidEntries()) reasons[i.entry.name].push_back(i.reason);
    // Validation runs on several threads: the order of one path's reasons is not fixed.
    for (auto& [name, list] : reasons) std::ranges::sort(list);
    EXPECT_EQ(reasons.size(), 6u);
    EXPECT_FALSE(reasons.contains("good.bin"));
    EXPECT_EQ(reasons["big.pak"], std::vector<std::string>{"duplicate path"});
    EXPECT_EQ(log.Count("! Index entry has no asset in the release: ghost.bin"),
              2u);  // validation, run
}

// The invalid set holds positions in the index: two entries with one folder and name but other
// contents stay two, each reported as itself, and an entry the index does not list is kept whole.
TEST_F(DownloadRunTest, TheInvalidSetGivesBackEachEntryItself) {
    PublishWhole("a.bin", Pattern(1000, 90));
    index.push_back(index[0]);
    index.back().hash = "ffffffffffffffff";  // the same file listed again, another digest
    auto& e = NewEngine();
    IndexData stranger{"stranger.bin", "0123456789abcdef", {}, "elsewhere"};
    e.AddInvalid(index[1], "digest");
    e.AddInvalid(stranger, "missing");
    e.AddInvalid(index[0], "stamps");
    const auto entries = e.InvalidEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].entry.hash, "ffffffffffffffff");
    EXPECT_EQ(entries[0].reason, "digest");
    EXPECT_EQ(entries[1].entry.name, "stranger.bin");
    EXPECT_EQ(entries[1].entry.directory, "elsewhere");
    EXPECT_EQ(entries[1].reason, "missing");
    EXPECT_EQ(entries[2].entry.hash, index[0].hash);
    EXPECT_EQ(e.InvalidCount(), 3u);
    std::vector<std::string> seen;
    e.ForEach(e.InvalidSnapshot(), [&](const IndexData& entry, std::string_view reason) {
        seen.push_back(entry.name + ":" + std::string(reason));
    });
    EXPECT_EQ(seen,
              (std::vector<std::string>{"a.bin:digest", "stranger.bin:missing", "a.bin:stamps"}));
}

// A chunked download stopped part-way, then the player puts a file of their own of the same
// length in its place, restored from a backup with our stamps. The stamps cannot tell it from
// our partial file; the stored tails can, and its parts start over.
TEST_F(DownloadRunTest, AForeignFileOfTheRightLengthIsNotResumedAsOurPartial) {
    chunk = 400'000;
    const std::string content = Pattern(1'200'000, 68);
    PublishChunked("big.pak", content);
    StopPartWay(300'000, 120'000, Options());
    std::size_t stored = 0;
    const auto meta = ChunkMetadataManager::Parse(ReadFile(game.File("launcher/chunks.meta")));
    for (const auto& [part, record] : meta.at("big.pak").Chunks)
        stored += record->Length.load() > 0;
    ASSERT_GT(stored, 0u) << "the stop came before any part length was stored";
    server->SetThrottle(0);
    // Put where the partial file resumes from.
    platform::SetFileTimes(
        game.Write("big.pak" + std::string(kPartialSuffix), std::string(content.size(), 'u')),
        {kCreated, kCreated});

    auto& e = NewEngine();
    EXPECT_EQ(e.Validate(), FileStates::Every);
    EXPECT_TRUE(e.DownloadInvalid({}));
    const std::string onDisk = ReadFile(game.File("big.pak"));
    std::size_t foreign = 0;
    for (char c : onDisk) foreign += c == 'u';
    EXPECT_TRUE(onDisk == content) << foreign << " bytes of the player's file remain";
    EXPECT_EQ(log.CountPrefix("- Stored progress does not match the file. Redownloading part: "),
              stored);
}

// A "chunks.meta" without "created" (an earlier launcher's) says nothing of which release its
// lengths are for; beside a target already stamped for this release they may be an older one's.
TEST_F(DownloadRunTest, LengthsOfAStoreWithoutCreatedAreNotTakenForThisRelease) {
    chunk = 400'000;
    const std::string v1 = Pattern(1'200'000, 70);
    const std::string v2 = Pattern(1'200'000, 71);
    PublishChunked("big.pak", v2);
    // Old content under the new stamps; part 2 said to hold 120,000 bytes (of the old release).
    platform::SetFileTimes(game.Write("big.pak", v1), {kCreated, kCreated});
    platform::CreateDirectories(game.File("launcher"));
    game.Write(
        "launcher/chunks.meta",
        R"({"big.pak":{"chunks":{"big.pak.part_1":{"length":0},"big.pak.part_2":{"length":120000},)"
        R"("big.pak.part_3":{"length":0}}}})");
    auto& e = NewEngine();
    EXPECT_EQ(e.Validate(), FileStates::Every);
    EXPECT_TRUE(e.DownloadInvalid({}));
    EXPECT_TRUE(ReadFile(game.File("big.pak")) == v2) << "old bytes kept";
}

// A run of this release stopped with part 1 at 300,000 bytes; then the player puts back an older
// copy of the file of the same length. The older copy differs from this release only near the
// start of part 1, far below the last 64 KiB under the stored length.
TEST_F(DownloadRunTest, AnOlderCopyDifferingBelowTheStoredTailIsNotResumed) {
    chunk = 400'000;
    const std::string content = Pattern(1'200'000, 72);
    PublishChunked("big.pak", content);
    {
        // The store as a stopped run of this release leaves it.
        const std::string path =
            game.Write("big.pak", content.substr(0, 300'000) + std::string(900'000, '\0'));
        platform::SetFileTimes(path, {kCreated, kCreated});
        platform::CreateDirectories(game.File("launcher"));
        ChunkMetadataManager store(game.File("launcher"));
        store.SetCreated("big.pak", kCreated);
        const platform::File file(path, platform::OpenMode::Read);
        store.GetOrCreateChunk("big.pak", "big.pak.part_1")
            ->Advance(300'000, FileHasher::WindowHashBelow(file, 0, 300'000));
        store.Save();
    }
    // The older release's copy: equal to this one except bytes 1,000..1,999.
    std::string older = content;
    for (std::size_t i = 1'000; i < 2'000; ++i) older[i] = static_cast<char>(older[i] ^ 0x5A);
    platform::SetFileTimes(game.Write("big.pak", older), {kCreated - 86'400, kCreated - 86'400});

    auto& e = NewEngine();
    EXPECT_EQ(e.Validate(), FileStates::Every);
    EXPECT_TRUE(e.DownloadInvalid({}));
    const std::string onDisk = ReadFile(game.File("big.pak"));
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < onDisk.size() && i < content.size(); ++i)
        wrong += onDisk[i] != content[i];
    EXPECT_EQ(wrong, 0u) << "bytes of the older copy left in big.pak";
    EXPECT_EQ(log.CountPrefix("~ Chunked file was updated. Redownloading part: "), 3u);
}

// What a SIGKILL leaves: parts 1 and 2 of this release stored at 300,000 and 150,000 bytes, and
// the partial file written after its last stamp (on POSIX every write moves the modification
// time; the kill came before the stamp was set again). The store names this release and the
// tails check out, so both parts resume where they stopped, whatever the file's stamp says.
TEST_F(DownloadRunTest, StoredProgressSurvivesAStampAKillLeftUnset) {
    chunk = 400'000;
    const std::string content = Pattern(1'200'000, 75);
    PublishChunked("big.pak", content);
    const std::map<std::size_t, std::size_t> held{{0, 300'000}, {1, 150'000}};
    const struct {
        const char* what;
        platform::FileTime stamp;
    } cases[] = {{"stamped", kCreated},
                 {"written after its stamp", kCreated + 3'600 * platform::kTicksPerSecond},
                 {"written just now", platform::NowUtc()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::RemoveFile(game.File("big.pak"));
        std::string partial(content.size(), '\0');
        for (const auto& [k, n] : held)
            std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(k * 400'000), n,
                        partial.begin() + static_cast<std::ptrdiff_t>(k * 400'000));
        const std::string path = game.Write("big.pak" + std::string(kPartialSuffix), partial);
        platform::SetFileTimes(path, {c.stamp, c.stamp});
        platform::CreateDirectories(game.File("launcher"));
        {
            ChunkMetadataManager store(game.File("launcher"));
            store.ResetFile("big.pak", kCreated);
            const platform::File file(path, platform::OpenMode::Read);
            for (const auto& [k, n] : held)
                store.GetOrCreateChunk("big.pak", "big.pak.part_" + std::to_string(k + 1))
                    ->Advance(static_cast<std::int64_t>(n),
                              FileHasher::WindowHashBelow(file, k * 400'000, k * 400'000 + n));
            store.Save();
        }
        server->ClearRequests();
        log.Clear();
        auto& e = NewEngine();
        EXPECT_EQ(e.Validate(), FileStates::Every);  // the one file is missing at its path
        EXPECT_TRUE(e.DownloadInvalid({}));
        EXPECT_TRUE(ReadFile(game.File("big.pak")) == content);
        std::map<std::string, std::vector<std::string>> ranges;
        for (const auto& r : server->Requests())
            if (r.path.starts_with("/storage/"))
                ranges[r.path.substr(r.path.rfind('/') + 1)].push_back(r.range);
        EXPECT_EQ(ranges["big.pak.part_1"], std::vector<std::string>{"bytes=300000-"});
        EXPECT_EQ(ranges["big.pak.part_2"], std::vector<std::string>{"bytes=150000-"});
        EXPECT_EQ(ranges["big.pak.part_3"].size(), 1u);
        EXPECT_EQ(log.CountPrefix("~ Chunked file was updated. Redownloading part: "), 0u);
        EXPECT_EQ(log.CountPrefix("- Stored progress does not match the file. "), 0u);
    }
}

// The same for a whole file: a kill left its partial file written after its last stamp, holding
// 350,000 bytes, with 300,000 of them recorded in the store. Resumed from the stored length only
// when the store names this upload, the file was modified after it and the tail below the
// length reads back as recorded; a wrong byte further down is caught by the SHA-256 and the file
// is fetched again.
TEST_F(DownloadRunTest, AWholeFileResumesFromItsStoredProgressAfterAKillLeftItsStampUnset) {
    chunk = 2'000'000;  // one file, not in parts
    digests = true;
    StartServer(kCreated);
    const std::string content = Pattern(1'000'000, 76);
    PublishWhole("big.bin", content);
    const platform::FileTime later = kCreated + 3'600 * platform::kTicksPerSecond;
    const std::vector<std::string> resumed{"bytes=300000-"};
    const std::vector<std::string> fresh{""};
    const struct {
        const char* what;
        platform::FileTime stamp;
        platform::FileTime storedFor;
        std::size_t damageAt;  // a byte of the partial changed after its tail was recorded
        std::vector<std::string> ranges;
    } cases[] = {
        {"written after its stamp", later, kCreated, 0, resumed},
        {"written just now", platform::NowUtc(), kCreated, 0, resumed},
        {"stored for another upload", later, kCreated - 86'400, 0, fresh},
        {"an older upload's copy", kCreated - 86'400, kCreated, 0, fresh},
        {"tail not as recorded", later, kCreated, 299'000, fresh},
        {"a wrong byte below the tail", later, kCreated, 1'000, {"bytes=300000-", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (auto s = ChunkMetadataManager::Current()) s->Dispose();
        platform::RemoveFile(game.File("big.bin"));
        const std::string path =
            game.Write("big.bin" + std::string(kPartialSuffix), content.substr(0, 350'000));
        platform::CreateDirectories(game.File("launcher"));
        {
            ChunkMetadataManager store(game.File("launcher"));
            store.ResetFile("big.bin", c.storedFor);
            const platform::File file(path, platform::OpenMode::Read);
            store.GetOrCreateChunk("big.bin", "big.bin")
                ->Advance(300'000, FileHasher::WindowHashBelow(file, 0, 300'000));
            store.Save();
        }
        if (c.damageAt != 0) {
            platform::File file(path, platform::OpenMode::ReadWrite);
            const char flipped = static_cast<char>(content[c.damageAt] ^ 0x5A);
            file.WriteAt(c.damageAt, std::as_bytes(std::span(&flipped, 1)));
        }
        platform::SetFileTimes(path, {c.stamp, c.stamp});
        server->ClearRequests();
        log.Clear();
        auto& e = NewEngine();
        EXPECT_EQ(e.Validate(), FileStates::Every);  // the one file is missing at its path
        EXPECT_TRUE(e.DownloadInvalid({}));
        EXPECT_TRUE(ReadFile(game.File("big.bin")) == content);
        std::vector<std::string> ranges;
        for (const auto& r : server->Requests())
            if (r.path.starts_with("/storage/")) ranges.push_back(r.range);
        EXPECT_EQ(ranges, c.ranges);
        const bool trusted = c.ranges.front() == "bytes=300000-";
        EXPECT_EQ(log.CountPrefix("~ Partial file was written after its last stamp; "),
                  trusted ? 1u : 0u);
        EXPECT_EQ(log.CountPrefix("~ File was updated. Deleting it for redownload: "),
                  trusted ? 0u : 1u);
        EXPECT_FALSE(platform::Stat(game.File("launcher/chunks.meta")).exists)
            << "the finished run keeps no progress";
    }
}

// A run stopped with part 2 at 300,000 bytes. The maintainers then replace the part_2 asset of the
// same release (new bytes, new upload time; part_1 keeps its time) and publish the new index.
TEST_F(DownloadRunTest, AReplacedPartAssetIsNotResumedFromTheOldBytes) {
    chunk = 400'000;
    const std::string v1 = Pattern(1'200'000, 73);
    PublishChunked("big.pak", v1);
    {
        std::string partial(1'200'000, '\0');
        std::copy(v1.begin() + 400'000, v1.begin() + 700'000, partial.begin() + 400'000);
        const std::string path = game.Write("big.pak", partial);
        platform::SetFileTimes(path, {kCreated, kCreated});
        platform::CreateDirectories(game.File("launcher"));
        ChunkMetadataManager store(game.File("launcher"));
        store.SetCreated("big.pak", kCreated);
        const platform::File file(path, platform::OpenMode::Read);
        store.GetOrCreateChunk("big.pak", "big.pak.part_2")
            ->Advance(300'000, FileHasher::WindowHashBelow(file, 400'000, 700'000));
        store.Save();
    }
    // The new part_2.
    std::string v2 = v1;
    const std::string fresh = Pattern(400'000, 74);
    std::copy(fresh.begin(), fresh.end(), v2.begin() + 400'000);
    source.Write("big.pak.part_2", fresh);
    index.clear();
    index.push_back(ChunkedEntry("big.pak", v2, chunk));
    contents["big.pak"] = v2;

    auto& e = NewEngine();
    for (auto& asset : release.assets)
        if (asset.name == "big.pak.part_2")
            asset.createdAtTime = kCreated + 3'600 * platform::kTicksPerSecond;
    e.SetRelease(release, index);
    EXPECT_EQ(e.Validate(), FileStates::Every);
    EXPECT_TRUE(e.DownloadInvalid({}));
    const std::string onDisk = ReadFile(game.File("big.pak"));
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < onDisk.size() && i < v2.size(); ++i) wrong += onDisk[i] != v2[i];
    EXPECT_EQ(wrong, 0u) << "bytes of the old part_2 left in big.pak";
}

}  // namespace
}  // namespace veltra::download::test
