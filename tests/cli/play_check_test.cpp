// `veltra play` checks the engine's bytes against the release it was installed from, online and
// offline; --force starts a differing engine anyway; Repair makes it start again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/served_release.h"
#include "support/stub_engine.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;

const std::string kBin = test::BinDir();

class PlayCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        src_ = dir_.Str() + "/src";
        out_ = dir_.Str() + "/out";
        root_ = dir_.Str() + "/root";
        // The stub engine (it records its arguments beside itself) followed by padding: room for
        // damage that leaves it runnable.
        const std::string source = src_ + "/bin_x64/gamehost.exe";
        test::InstallStubEngine(source);
        std::ofstream(source, std::ios::binary | std::ios::app) << std::string(64 * 1024, 'p');
        dir_.Write("src/gamedata/config/system.ltx", std::string(70'000, 's'));
        const auto build = test::Run({kBin + "/veltra-publish", "build", src_, out_});
        ASSERT_EQ(build.exitCode, 0) << build.err;
        fs::create_directories(root_);
        StartServer();
        engine_ = root_ + "/bin_x64/gamehost.exe";
    }

    void StartServer() {
        server_ = std::make_unique<test::ServedRelease>(
            test::ServedReleaseOptions{.root = out_ + "/assets"});
        env_ = {{"VELTRA_API_BASE_URL", server_->BaseUrl()},
                {"VELTRA_REPOSITORY", "owner/name"},
                {"LC_ALL", "C.UTF-8"}};
    }

    test::ProcessResult Veltra(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{kBin + "/veltra", "--root", root_};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::Run(argv, env_);
    }

    // `veltra play ARGS`: its result, and whether the engine ran (it writes its arguments).
    std::pair<test::ProcessResult, bool> Play(const std::vector<std::string>& args = {}) {
        const std::string record = test::StubRecordPath(engine_);
        fs::remove(platform::PathFromUtf8(record));
        std::vector<std::string> argv{"play"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = Veltra(argv);
        if (r.exitCode != 0) return {r, fs::exists(platform::PathFromUtf8(record))};
        // The engine runs detached: wait for its record (generously; nothing is timed).
        return {r, !test::WaitForStubRecord(engine_).empty()};
    }

    void FlipEngineByte() const {
        std::string bytes = test::ReadFile(engine_);
        const auto at = bytes.rfind("pppp") - 30'000;
        bytes[at] = 'q';
        std::ofstream(engine_, std::ios::binary | std::ios::trunc) << bytes;
    }

    // Downloads carry no execute permission; a player's file manager would give it.
    void MakeEngineRunnable() const {
        fs::permissions(engine_, fs::perms::owner_all, fs::perm_options::add);
    }

    test::TempDir dir_;
    std::string src_, out_, root_, engine_;
    std::unique_ptr<test::ServedRelease> server_;
    std::map<std::string, std::string> env_;
};

TEST_F(PlayCheckTest, OnlyTheInstalledEngineStartsOfflineTooUnlessForced) {
    auto r = Veltra({"update"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(fs::exists(root_ + "/_appdata_/launcher/engine.json"))
        << "the installed release's digest of the engine is kept for offline starts";
    MakeEngineRunnable();

    auto [played, started] = Play();
    EXPECT_EQ(played.exitCode, 0) << played.err;
    EXPECT_TRUE(started);

    // Offline: the release cannot be read; the installed game starts as it is.
    server_->Stop();
    std::tie(played, started) = Play();
    EXPECT_EQ(played.exitCode, 0) << played.err;
    EXPECT_TRUE(started) << "offline, the checked engine starts";

    // A byte of the engine changed on disk: refused with the reason and what to do.
    FlipEngineByte();
    std::tie(played, started) = Play();
    EXPECT_EQ(played.exitCode, 1);
    EXPECT_FALSE(started);
    // (The path is the engine's, with the system's separators.)
    EXPECT_NE(played.err.find("gamehost.exe) differs from the installed release: it is damaged or "
                              "was replaced, so it was not started. Use Repair (veltra repair)"),
              std::string::npos)
        << played.err;

    std::tie(played, started) = Play({"--force"});
    EXPECT_EQ(played.exitCode, 0) << played.err;
    EXPECT_TRUE(started) << "--force starts it anyway";

    // Online again: Repair fetches the engine, and it starts.
    StartServer();
    r = Veltra({"repair"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::ReadFile(engine_), test::ReadFile(src_ + "/bin_x64/gamehost.exe"))
        << "repaired byte-exact";
    MakeEngineRunnable();
    std::tie(played, started) = Play();
    EXPECT_EQ(played.exitCode, 0) << played.err;
    EXPECT_TRUE(started);
}

}  // namespace
}  // namespace veltra
