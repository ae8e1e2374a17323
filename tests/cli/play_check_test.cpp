// `veltra play` checks the engine's bytes against the release it was installed from, online and
// offline; --force starts a differing engine anyway; Repair makes it start again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "download/engine_fixture.h"
#include "release_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;

const std::string kBin = VELTRA_BIN_DIR;

class PlayCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An engine that records its arguments beside itself; the comment is room for damage
        // that leaves it runnable.
        dir_.Write("src/bin_x64/gamehost.exe",
                   "#!/bin/sh\necho \"$@\" > \"$0.args\"\n# " + std::string(4000, 'p') + "\n");
        dir_.Write("src/gamedata/config/system.ltx", download::test::Pattern(70'000, 1));
        src_ = dir_.Str() + "/src";
        out_ = dir_.Str() + "/out";
        root_ = dir_.Str() + "/root";
        const auto build = test::Run({kBin + "/veltra-publish", "build", src_, out_});
        ASSERT_EQ(build.exitCode, 0) << build.err;
        fs::create_directories(root_);
        StartServer();
        engine_ = root_ + "/bin_x64/gamehost.exe";
    }

    void StartServer() {
        ReleaseServerOptions options;
        options.root = out_ + "/assets";
        server_ = std::make_unique<ReleaseServer>(options);
        server_->Start();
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
        const std::string record = engine_ + ".args";
        fs::remove(record);
        std::vector<std::string> argv{"play"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = Veltra(argv);
        if (r.exitCode != 0) return {r, fs::exists(record)};
        // The engine runs detached: give it time to write (generously; nothing is timed).
        for (int i = 0; i < 1000 && !fs::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return {r, fs::exists(record)};
    }

    void FlipEngineByte() const {
        std::string bytes = test::ReadFile(engine_);
        const auto at = bytes.find("pppp") + 2000;
        bytes[at] = 'q';
        std::ofstream(engine_, std::ios::binary | std::ios::trunc) << bytes;
    }

    // Downloads carry no execute permission; a player's file manager would give it.
    void MakeEngineRunnable() const {
        fs::permissions(engine_, fs::perms::owner_all, fs::perm_options::add);
    }

    test::TempDir dir_;
    std::string src_, out_, root_, engine_;
    std::unique_ptr<ReleaseServer> server_;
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
    EXPECT_NE(played.err.find("The game's engine (" + engine_ +
                              ") differs from the installed release: it is damaged or was "
                              "replaced, so it was not started. Use Repair (veltra repair)"),
              std::string::npos)
        << played.err;

    std::tie(played, started) = Play({"--force"});
    EXPECT_EQ(played.exitCode, 0) << played.err;
    EXPECT_TRUE(started) << "--force starts it anyway";

    // Online again: Repair fetches the engine, and it starts.
    StartServer();
    r = Veltra({"repair"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::ReadFile(engine_), test::ReadFile(src_ + "/bin_x64/gamehost.exe"));
    MakeEngineRunnable();
    std::tie(played, started) = Play();
    EXPECT_EQ(played.exitCode, 0) << played.err;
    EXPECT_TRUE(started);
}

}  // namespace
}  // namespace veltra
