// Signed, versioned and expiring releases end to end: veltra-publish keygen and build --sign,
// then veltra update against the local release server with the key pinned.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "download/engine_fixture.h"
#include "release/index_signature.h"
#include "support/served_release.h"
#include "support/stub_engine.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;

const std::string kBin = test::BinDir();
// 256 KiB, passed both to `build --chunk-size` and to the launcher config's `chunkSize` so
// publisher and player cut files the same way; big.db at 2 * kChunk + 99 = 524,387 bytes spans
// three chunks, the last holding 99 bytes.
constexpr std::int64_t kChunk = 256 * 1024;

// Each test gets a fresh temporary folder with a source tree, a newly generated key pair and a
// launcher config that pins only that public key; tests then call Publish, which builds and
// restarts the server, before any Update.
class SignedReleaseCli : public ::testing::Test {
protected:
    void SetUp() override {
        src_ = dir_.Str() + "/src";
        out_ = dir_.Str() + "/out";
        root_ = dir_.Str() + "/root";
        key_ = dir_.Str() + "/keys/team.key";
        // The engine and data/big.db are the two files SameAsSource compares between source and
        // install.
        test::InstallStubEngine(src_ + "/bin_x64/gamehost.exe");
        dir_.Write("src/data/big.db", download::test::Pattern(2 * kChunk + 99, 3));
        fs::create_directories(root_);
        fs::create_directories(dir_.Str() + "/keys");
        // keygen writes the secret to key_ and the public line to key_ + ".pub"; a fatal assertion
        // in SetUp skips the test body.
        const auto keygen = Run("veltra-publish", {"keygen", key_});
        ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
        // Trailing newlines are trimmed so the pinned key is the bare string that IsIndexPublicKey
        // and VerifyIndexSignature are given.
        publicKey_ = test::ReadFile(key_ + ".pub");
        while (!publicKey_.empty() && publicKey_.back() == '\n') publicKey_.pop_back();
        config_ = dir_.Write(
            "veltra-launcher.json",
            nlohmann::json{{"indexPublicKeys", {publicKey_}}, {"chunkSize", kChunk}}.dump());
    }

    // Resolves the tool name inside kBin and passes env through to the child process.
    static test::ProcessResult Run(const std::string& tool, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv{kBin + "/" + tool};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::Run(argv, env);
    }

    // Publishes SRC to OUT with the extra build arguments and serves it afresh.
    void Publish(std::vector<std::string> extra) {
        // The explicit chunk size keeps the build in step with the config written in SetUp.
        std::vector<std::string> args{"build", src_, out_, "--chunk-size", std::to_string(kChunk)};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = Run("veltra-publish", args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Serve();
    }

    // The server lists the assets when it starts.
    void Serve() {
        // On the first call server_ is null and nothing is stopped.
        if (server_) server_->Stop();
        server_ = std::make_unique<test::ServedRelease>(
            test::ServedReleaseOptions{.root = out_ + "/assets"});
    }

    // Needs a prior Publish or Serve, since server_ is dereferenced for the base URL.
    test::ProcessResult Update(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"--root", root_, "--config", config_, "update"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Run(
            "veltra", args,
            {{"VELTRA_API_BASE_URL", server_->BaseUrl()}, {"VELTRA_REPOSITORY", "owner/name"}});
    }

    // Game files in ROOT (the launcher's own folder left out).
    std::vector<std::string> GameFiles() const {
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(root_)) {
            const auto rel = fs::relative(e.path(), root_).generic_string();
            // rfind with start position 0 is a prefix test: "_appdata_/x" gives 0 and is skipped,
            // "data/big.db" gives npos and is kept.
            if (e.is_regular_file() && rel.rfind("_appdata_/", 0) != 0) files.push_back(rel);
        }
        return files;
    }

    bool SameAsSource() const {
        for (const char* rel : {"bin_x64/gamehost.exe", "data/big.db"}) {
            if (test::ReadFile(src_ + "/" + rel) != test::ReadFile(root_ + "/" + rel)) return false;
        }
        return true;
    }

    test::TempDir dir_;
    std::string src_, out_, root_, key_, publicKey_, config_;
    std::unique_ptr<test::ServedRelease> server_;
};

TEST_F(SignedReleaseCli, KeygenWritesAPrivateSecretAndAPublicLineAndNeverReplacesThem) {
#ifndef _WIN32
    // Mode bits are POSIX; on Windows the key gets an owner-only access list instead.
    EXPECT_EQ(fs::status(key_).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write)
        << "the secret key is readable by its owner only";
#endif
    EXPECT_TRUE(IsIndexPublicKey(publicKey_)) << publicKey_;
    const std::string secret = test::ReadFile(key_);
    // A second keygen on an existing path must fail with exit code 1 and leave the secret
    // byte-for-byte as it was.
    const auto again = Run("veltra-publish", {"keygen", key_});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(test::ReadFile(key_), secret) << "an existing key was replaced";
}

TEST_F(SignedReleaseCli, ASignedReleaseInstallsAndATamperedOrUnsignedOneChangesNothing) {
    Publish({"--sign", key_, "--index-version", "3"});
    // The signature is checked in-process with the library, independently of the launcher.
    const std::string sig = test::ReadFile(out_ + "/assets/index.json.sig");
    EXPECT_EQ(VerifyIndexSignature(test::ReadFile(out_ + "/assets/index.json"), sig, {publicKey_}),
              SignatureCheck::Valid);
    auto r = Update();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(SameAsSource());
    // Emptying root lets each later GameFiles().empty() show that a refused update wrote nothing.
    fs::remove_all(root_);
    fs::create_directories(root_);

    // The index changed after signing (an entry's digest edited by whoever holds the storage).
    std::string index = test::ReadFile(out_ + "/assets/index.json");
    // `"sha256": "` is 11 characters, so +11 is the first hex digit of the first digest; '0'
    // becomes '1' and anything else becomes '0', so the byte always changes, for example "a3…" to
    // "03…".
    index.replace(index.find("\"sha256\": \"") + 11, 1,
                  index[index.find("\"sha256\": \"") + 11] == '0' ? "1" : "0");
    // The old index.json.sig stays beside the edited index, so the signature no longer matches the
    // bytes served.
    dir_.Write("out/assets/index.json", index);
    r = Update();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("tampered"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(GameFiles().empty()) << "a refused index wrote game files";

    // Signed by a key the player did not pin.
    Publish({"--index-version", "4"});
    // A key pair generated in-process that is never written to the config, so its valid signature
    // comes from an unpinned key.
    const IndexKeyPair stranger = GenerateIndexKey();
    dir_.Write("out/assets/index.json.sig",
               SignIndex(test::ReadFile(out_ + "/assets/index.json"), stranger.secretKey));
    // The .sig file did not exist when Publish started the server, so the server is restarted to
    // list it.
    Serve();
    r = Update();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("tampered"), std::string::npos) << r.err;
    EXPECT_TRUE(GameFiles().empty());

    // No signature at all.
    Publish({"--index-version", "4"});
    // Confirms the unsigned rebuild left no signature, including the stranger's from the step
    // before.
    EXPECT_FALSE(fs::exists(out_ + "/assets/index.json.sig"));
    r = Update();
    EXPECT_EQ(r.exitCode, 1);
    // A missing signature is reported as "no signature", not as tampering.
    EXPECT_NE(r.err.find("no signature"), std::string::npos) << r.err;
    EXPECT_TRUE(GameFiles().empty());
}

TEST_F(SignedReleaseCli, AnOlderOrExpiredReleaseIsRefusedUntilThePlayerAllowsIt) {
    Publish({"--sign", key_, "--index-version", "8"});
    ASSERT_EQ(Update().exitCode, 0);
    // The team's storage serves an older, validly signed release.
    dir_.Write("src/data/big.db", download::test::Pattern(kChunk + 5, 4));
    Publish({"--sign", key_, "--index-version", "7"});
    auto r = Update();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("version 7"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("version 8"), std::string::npos) << r.err;
    EXPECT_FALSE(SameAsSource()) << "the older release was installed";
    // The installed game stays playable while the offered index is refused.
    fs::permissions(root_ + "/bin_x64/gamehost.exe", fs::perms::owner_exec, fs::perm_options::add);
    // play contacts the same server: the refusal still appears on stderr, but the installed game
    // starts and the exit code is 0.
    r = Run("veltra", {"--root", root_, "--config", config_, "play"},
            {{"VELTRA_API_BASE_URL", server_->BaseUrl()}, {"VELTRA_REPOSITORY", "owner/name"}});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Game started."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("version 7"), std::string::npos) << "the refusal is still told: " << r.err;
    // --allow-downgrade overrides the version check, so version 7's contents replace version 8.
    r = Update({"--allow-downgrade"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(SameAsSource());

    dir_.Write("src/data/big.db", download::test::Pattern(kChunk + 6, 5));
    // Version 9 is newer than the installed 7, so only the past expiry date can block it.
    Publish({"--sign", key_, "--index-version", "9", "--expires", "2001-01-01T00:00:00Z"});
    r = Update();
    EXPECT_EQ(r.exitCode, 1);
    // The date in the user's regional format: Wine's default user locale is en-US.
#ifdef _WIN32
    EXPECT_NE(r.err.find("expired on 1/1/2001"), std::string::npos) << r.err;
#else
    // Outside Windows the date is expected with zero-padded month and day.
    EXPECT_NE(r.err.find("expired on 01/01/2001"), std::string::npos) << r.err;
#endif
    EXPECT_FALSE(SameAsSource());
    // The same flag also lets an expired release through.
    r = Update({"--allow-downgrade"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(SameAsSource());
}

TEST_F(SignedReleaseCli, BuildRefusesABadKeyOrDateBeforeWritingAnything) {
    // Three cases: a key file the build rejects, a key path that does not exist, and an unparsable
    // date.
    dir_.Write("keys/bad.key", "ed25519-secret:00\n");
    for (const auto& extra :
         std::vector<std::vector<std::string>>{{"--sign", dir_.Str() + "/keys/bad.key"},
                                               {"--sign", dir_.Str() + "/keys/missing.key"},
                                               {"--expires", "next year"}}) {
        const auto r = Run("veltra-publish", [&] {
            std::vector<std::string> args{"build", src_, out_};
            args.insert(args.end(), extra.begin(), extra.end());
            return args;
        }());
        // extra[1] is the value of each pair, printed to show which case failed.
        EXPECT_EQ(r.exitCode, 1) << extra[1];
        EXPECT_FALSE(r.err.empty());
        // No index.json at the top of out_ means the build stopped before writing its output.
        EXPECT_FALSE(fs::exists(out_ + "/index.json")) << extra[1];
    }
}

}  // namespace
}  // namespace veltra
