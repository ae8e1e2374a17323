// The window as a program: a stop request of the system (logging out of the desktop, Ctrl-C in
// the terminal it was started from, a plain kill) mid-download stops it in order. It exits with
// 0, says why in its log, keeps the parts' progress in chunks.meta, and `veltra update` goes on
// from there to a byte-exact game.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "download/chunk_metadata_manager.h"
#include "download/engine_fixture.h"
#include "release_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;

const std::string kBin = VELTRA_BIN_DIR;
constexpr std::int64_t kChunk = 1024 * 1024;  // the big file comes in three parts
constexpr int kParts = 3;
constexpr std::uint64_t kBlock = 128 * 1024;  // what the engine writes and records at a time

// The first byte a "Range" header asks for; 0 without one.
std::uint64_t RangeStart(const std::string& range) {
    const auto eq = range.find('=');
    if (eq == std::string::npos) return 0;
    return std::stoull(range.substr(eq + 1));
}

std::string PartName(int k) {
    return "big.db.part_" + std::to_string(k);
}

class WindowStopTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        src_ = dir_.Str() + "/src";
        root_ = dir_.Str() + "/root";
        const std::string out = dir_.Str() + "/out";
        dir_.Write("src/gamedata/levels/big.db",
                   download::test::Pattern(kParts * kChunk - 12'345, 5));
        dir_.Write("src/readme.txt", "signals");
        const auto build = test::Run(
            {kBin + "/veltra-publish", "build", src_, out, "--chunk-size", std::to_string(kChunk)});
        ASSERT_EQ(build.exitCode, 0) << build.err;
        ReleaseServerOptions options;
        options.root = out + "/assets";
        server_ = std::make_unique<ReleaseServer>(options);
        server_->Start();
        // Seconds per part: the stop comes while every part is still on its way.
        server_->SetThrottle(256 * 1024);
        fs::create_directories(root_);
        // The window is started in the game's folder and reads its settings there.
        dir_.Write("root/veltra-launcher.json",
                   "{\"repository\": \"owner/name\", \"apiBaseUrl\": \"" + server_->BaseUrl() +
                       "\", \"chunkSize\": " + std::to_string(kChunk) +
                       ", \"autoDownload\": true}");
    }

    // Bytes the server has sent of each part so far.
    std::map<std::string, std::uint64_t> SentByPart() const {
        std::map<std::string, std::uint64_t> sent;
        for (const auto& r : server_->Requests())
            for (int k = 1; k <= kParts; ++k)
                if (r.path.starts_with("/storage/") && r.path.ends_with("/" + PartName(k)))
                    sent[PartName(k)] += r.sent;
        return sent;
    }

    std::string LauncherLog() const {
        std::string all;
        const fs::path logs = fs::path(root_) / "_appdata_" / "launcher" / "logs";
        if (!fs::is_directory(logs)) return all;
        for (const auto& e : fs::directory_iterator(logs)) all += test::ReadFile(e.path().string());
        return all;
    }

    bool SameAsSource() const { return test::HasEveryFileOf(src_, root_); }

    test::TempDir dir_;
    std::string src_, root_;
    std::unique_ptr<ReleaseServer> server_;
};

TEST_P(WindowStopTest, StopsInOrderKeepsThePartsAndUpdateResumesThem) {
    const int sig = GetParam();
    const char* name = sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "SIGINT";
    test::Subprocess window({kBin + "/veltra-launcher"}, {{"QT_QPA_PLATFORM", "offscreen"}}, root_);
    // Under way: some part has sent a few of the blocks the engine records.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto busy = [&] {
        for (const auto& [part, bytes] : SentByPart())
            if (bytes >= 3 * kBlock) return true;
        return false;
    };
    while (!busy() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!busy()) {
        window.Signal(SIGKILL);
        const auto r = window.Wait();
        FAIL() << "the window did not start downloading\n" << LauncherLog() << r.out << r.err;
    }
    window.Signal(sig);
    // A window that does not stop is ended after a generous while, so the failure shows as one.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::jthread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, std::chrono::seconds(120), [&] { return done; }))
            window.Signal(SIGKILL);
    });
    const auto stopped = window.Wait();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_all();
    watchdog.join();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
    const std::string log = LauncherLog();
    EXPECT_NE(log.find(std::string("Stopping: received ") + name + "."), std::string::npos) << log;

    // The parts' progress is in the store, as far as it had come.
    const std::string meta =
        test::ReadFile(root_ + "/_appdata_/launcher/" + download::ChunkMetadataManager::kFileName);
    ASSERT_FALSE(meta.empty()) << "no chunks.meta after the stop\n" << log;
    std::map<std::string, std::int64_t> stored;
    for (const auto& [file, record] : download::ChunkMetadataManager::Parse(meta))
        for (const auto& [part, chunk] : record.Chunks) stored[part] = chunk->Length.load();
    std::int64_t kept = 0;
    for (const auto& [part, length] : stored) {
        EXPECT_LE(length, kChunk) << part;
        kept += length;
    }
    EXPECT_GT(kept, 0) << meta;
    EXPECT_FALSE(SameAsSource()) << "the stop came after the end";

    // `veltra update` goes on from the stored lengths and ends byte-exact.
    server_->SetThrottle(0);
    server_->ClearRequests();
    const auto update = test::Run(
        {kBin + "/veltra", "--root", root_, "--chunk-size", std::to_string(kChunk), "update"},
        {{"VELTRA_API_BASE_URL", server_->BaseUrl()}, {"VELTRA_REPOSITORY", "owner/name"}});
    EXPECT_EQ(update.exitCode, 0) << update.out << update.err;
    EXPECT_TRUE(SameAsSource());
    std::map<std::string, std::uint64_t> firstRange;
    for (const auto& r : server_->Requests())
        for (const auto& [part, length] : stored)
            if (length > 0 && r.method == "GET" && r.path.starts_with("/storage/") &&
                r.path.ends_with("/" + part) && !firstRange.contains(part))
                firstRange[part] = RangeStart(r.range);
    for (const auto& [part, length] : stored) {
        if (length <= 0 || length >= kChunk) continue;
        ASSERT_TRUE(firstRange.contains(part)) << part << " was not fetched again";
        EXPECT_GT(firstRange[part], 0u)
            << part << " started over although " << length << " bytes of it were stored";
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, WindowStopTest, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return std::string(param.param == SIGTERM  ? "SIGTERM"
                                                : param.param == SIGHUP ? "SIGHUP"
                                                                        : "SIGINT");
                         });

}  // namespace
}  // namespace veltra
