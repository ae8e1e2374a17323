// The engine's SHA-256 against the installed release before every start.
#include "launch/engine_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/static_globals.h"
#include "download/sha256.h"
#include "launch/launcher_helper.h"
#include "support/log_capture.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;

const std::string kStub = test::Program(test::BinDir(), "veltra_stub_program");

constexpr platform::FileTime kUpload = 17'000'000'000'000'000;  // the release's upload time
constexpr std::uint64_t kPadding = 64 * 1024;

// A game root whose engine is the stub program (it writes its arguments to the file named by
// the first one) followed by padding, where a flipped byte changes the digest but not what runs.
class EngineCheckTest : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }

    // A fresh engine and no record.
    void Fresh() {
        // As the launcher names it: the folder, its separator, the name.
        engine_ =
            dir_.File("bin_x64") + platform::PathSeparator() + StaticGlobals::Names::EngineExe();
        fs::create_directories(dir_.File("bin_x64"));
        fs::remove(platform::PathFromUtf8(dir_.File("_appdata_/launcher/engine.json")));
        // The engine the previous case started runs detached and may not have exited yet; Windows
        // keeps a running program's file from being replaced, so the copy waits for it
        // (generously; nothing is timed).
        for (int tries = 0;; ++tries) {
            std::error_code ec;
            fs::copy_file(platform::PathFromUtf8(kStub), platform::PathFromUtf8(engine_),
                          fs::copy_options::overwrite_existing, ec);
            if (!ec) break;
            ASSERT_LT(tries, 6000) << "the engine stayed in use: " << ec.message();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        {
            platform::File file(engine_, platform::OpenMode::ReadWrite);
            const std::string padding(kPadding, 'p');
            file.WriteAt(file.Size(), std::as_bytes(std::span(padding)));
        }
        platform::SetFileTimes(engine_, {kUpload, kUpload});
        size_ = platform::Stat(engine_).size;
        target_.rootDir = dir_.Str();
        target_.binDir = dir_.File("bin_x64");
        target_.launcherDir = dir_.File("_appdata_/launcher");
    }

    std::string Sha(std::uint64_t offset, std::uint64_t length) const {
        const platform::File file(engine_, platform::OpenMode::Read);
        return download::Sha256::OfFileRange(file, offset, length);
    }
    EngineDigest Whole() const { return {size_, {{0, size_, Sha(0, size_)}}}; }
    EngineDigest TwoParts() const {
        const std::uint64_t half = size_ / 2;
        return {size_, {{0, half, Sha(0, half)}, {half, size_ - half, Sha(half, size_ - half)}}};
    }
    void Install(const EngineDigest& digest) const {
        ASSERT_TRUE(EngineRecord(target_.launcherDir).RememberInstalled(digest, kUpload, engine_));
    }
    // Flips a byte of the padding, `fromEnd` bytes before the end, as damage on disk would.
    void Flip(std::uint64_t fromEnd) const {
        platform::File file(engine_, platform::OpenMode::ReadWrite);
        std::byte b{};
        const std::uint64_t at = size_ - fromEnd;
        file.ReadAt(at, std::span(&b, 1));
        b ^= std::byte{0x01};
        file.WriteAt(at, std::span(&b, 1));
    }

    // Launches with a record file of its own as the argument; true when the engine started.
    bool Launch(const std::string& name, LaunchOptions options) const {
        const std::string record = dir_.File(name + ".started");
        LauncherHelper::LaunchGame({record}, target_, options);
        for (int i = 0; i < 1000 && !fs::exists(platform::PathFromUtf8(record)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(platform::PathFromUtf8(record));
    }

    test::TempDir dir_;
    std::string engine_;
    std::uint64_t size_ = 0;
    LaunchTarget target_;
};

TEST_F(EngineCheckTest, TheEngineStartsOnlyWhenItsBytesAreTheInstalledRelease) {
    const std::string unverified = "- No SHA-256 of the game's engine is known";
    const std::string forced = "- The game's engine " + engine_ + " differs";
    struct Case {
        std::string name;
        std::function<void()> prepare;
        bool force;
        bool refused;          // LaunchError EngineDiffers, nothing started
        std::string expected;  // the digest or size the refusal names ("" for none)
        std::string logged;    // the one warning line's start ("" for none)
    };
    const std::string half = Sha(size_ / 2, size_ - size_ / 2);
    const std::vector<Case> cases = {
        {"matching", [&] { Install(Whole()); }, false, false, "", ""},
        {"flipped",
         [&] {
             Install(Whole());
             Flip(kPadding / 2);
         },
         false, true, Whole().ranges[0].sha256, ""},
        {"flipped-forced",
         [&] {
             Install(Whole());
             Flip(kPadding / 2);
         },
         true, false, "", forced},
        {"flipped-last-byte",
         [&] {
             Install(Whole());
             Flip(1);
         },
         false, true, "", ""},
        {"second-part-flipped",
         [&] {
             Install(TwoParts());
             Flip(10);
         },
         false, true, half, ""},
        {"parts-matching", [&] { Install(TwoParts()); }, false, false, "", ""},
        {"longer",
         [&] {
             Install(Whole());
             platform::File file(engine_, platform::OpenMode::ReadWrite);
             const std::string extra = "x";
             file.WriteAt(size_, std::as_bytes(std::span(extra)));
         },
         false, true, std::to_string(size_) + " bytes", ""},
        {"no-digest-known", [] {}, false, false, "", unverified},
        {"damaged-record",
         [&] { dir_.Write("_appdata_/launcher/engine.json", "{\"size\": 1, \"ranges\": [{"); },
         false, false, "", unverified},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        c.prepare();
        test::LogCapture log;
        if (c.refused) {
            try {
                Launch(c.name, {c.force});
                ADD_FAILURE() << "a differing engine started";
            } catch (const LaunchError& e) {
                EXPECT_EQ(e.Reason(), LaunchFailure::EngineDiffers);
                EXPECT_EQ(e.Path(), engine_);
                EXPECT_NE(std::string(e.what()).find("run Repair"), std::string::npos);
                if (!c.expected.empty()) {
                    EXPECT_NE(std::string(e.what()).find("the release says " + c.expected),
                              std::string::npos)
                        << e.what();
                }
            }
            // The refusal comes before anything is started.
            EXPECT_FALSE(fs::exists(platform::PathFromUtf8(dir_.File(c.name + ".started"))));
        } else {
            EXPECT_TRUE(Launch(c.name, {c.force})) << "the engine did not start";
        }
        // Whatever the check says is said once; a clean start says nothing.
        std::size_t warnings = 0;
        for (const auto& line : log.Lines()) warnings += line.starts_with("- ");
        if (c.logged.empty()) {
            EXPECT_EQ(warnings, 0u);
        } else {
            EXPECT_EQ(log.CountPrefix(c.logged), 1u);
        }
    }
}

// The engine is read once; later starts trust its size and modification time until either
// changes, so a 200 MB engine is not hashed on every Play.
TEST_F(EngineCheckTest, AnUnchangedEngineIsNotReadAgain) {
    Install(Whole());
    const std::string original = Whole().ranges[0].sha256;
    const EngineRecord record(target_.launcherDir);
    EXPECT_EQ(record.Check(engine_).verdict, EngineVerdict::Matches);
    EXPECT_EQ(record.Check(engine_).verdict, EngineVerdict::MatchesUnchanged);

    // Another modification time: read again (and the bytes still match).
    platform::SetFileTimes(engine_, {kUpload, kUpload + 1});
    EXPECT_EQ(record.Check(engine_).verdict, EngineVerdict::Matches);
    EXPECT_EQ(record.Check(engine_).verdict, EngineVerdict::MatchesUnchanged);

    // A write moves the modification time, so damage is read and found.
    Flip(100);
    const EngineCheck check = record.Check(engine_);
    EXPECT_EQ(check.verdict, EngineVerdict::Differs);
    EXPECT_EQ(check.expected, original);
    EXPECT_NE(check.actual, original);
    // The remembered match was for other bytes: it does not come back by itself.
    EXPECT_EQ(record.Check(engine_).verdict, EngineVerdict::Differs);
}

// Only an engine with the release's upload time and size is that release's: an older engine
// (not yet updated) keeps the record of the release it came from.
TEST_F(EngineCheckTest, TheRecordTakesOnlyAnEngineCarryingTheReleaseStamps) {
    const EngineRecord record(target_.launcherDir);
    const EngineDigest whole = Whole();
    EXPECT_FALSE(record.RememberInstalled(whole, kUpload + 10, engine_));
    EXPECT_FALSE(record.Installed());
    EngineDigest bigger = whole;
    bigger.size += 1;
    EXPECT_FALSE(record.RememberInstalled(bigger, kUpload, engine_));
    EXPECT_FALSE(record.Installed());
    EXPECT_TRUE(record.RememberInstalled(whole, kUpload, engine_));
    EXPECT_EQ(record.Installed(), whole);
    EXPECT_EQ(record.Check(engine_).verdict, EngineVerdict::Matches);

    // A newer release's digest for the same file replaces it, and the remembered match with it.
    const EngineDigest parts = TwoParts();
    EXPECT_TRUE(record.RememberInstalled(parts, kUpload, engine_));
    EXPECT_EQ(record.Installed(), parts);
    EXPECT_EQ(record.Check(engine_).verdict, EngineVerdict::Matches);
    // No launcher folder: nothing is known, nothing recorded.
    EXPECT_FALSE(EngineRecord("").RememberInstalled(whole, kUpload, engine_));
    EXPECT_EQ(EngineRecord("").Check(engine_).verdict, EngineVerdict::Unknown);
}

// The release's digest of the engine: the asset's `digest` first, else the index's.
TEST(EngineDigestOf, FollowsTheDownloadsRule) {
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
    GithubRelease release;
    release.assets.push_back({"gamehost.exe", 100, "u1", kUpload, "sha256:" + a});
    release.assets.push_back({"plain.exe", 100, "u2", kUpload, ""});
    release.assets.push_back({"big.exe.part_1", 50, "u3", kUpload, ""});
    release.assets.push_back({"big.exe.part_2", 30, "u4", kUpload, "sha256:" + d});

    IndexData entry{"gamehost.exe", "h", {}, "bin_x64", b};
    auto digest = EngineDigestOf(release, entry, 50);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, (EngineDigest{100, {{0, 100, a}}})) << "the asset's digest comes first";

    entry.asset = "plain.exe";
    digest = EngineDigestOf(release, entry, 50);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, (EngineDigest{100, {{0, 100, b}}}));
    entry.sha256.clear();
    EXPECT_FALSE(EngineDigestOf(release, entry, 50)) << "no SHA-256 anywhere: unknown";

    IndexData big{"big.exe", "", {"h1", "h2"}, "bin_x64"};
    big.parts = {{"big.exe.part_1", c}, {"big.exe.part_2", ""}};
    digest = EngineDigestOf(release, big, 50);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, (EngineDigest{80, {{0, 50, c}, {50, 30, d}}}));
    big.parts[0].sha256.clear();
    EXPECT_FALSE(EngineDigestOf(release, big, 50)) << "one part without a digest: unknown";

    entry.asset = "missing.exe";
    EXPECT_FALSE(EngineDigestOf(release, entry, 50));
}

TEST(FindEngineEntry, MatchesTheEngineFolderAndNameInAnyCase) {
    std::vector<IndexData> index(5);
    index[0] = {"gamehost.exe", "", {}, "bin"};
    index[1] = {"gamehost.exe.bak", "", {}, "bin_x64"};
    index[2] = {"gamehost.exe", "", {}, ""};
    index[3] = {"GameHost.EXE", "", {}, "\\BIN_X64\\"};
    index[4] = {"gamehost.exe", "", {}, "bin_x64"};
    EXPECT_EQ(FindEngineEntry(index), std::optional<std::size_t>(3));
    index.erase(index.begin() + 3);
    EXPECT_EQ(FindEngineEntry(index), std::optional<std::size_t>(3));
    index.pop_back();
    EXPECT_EQ(FindEngineEntry(index), std::nullopt);
}

}  // namespace
}  // namespace veltra
