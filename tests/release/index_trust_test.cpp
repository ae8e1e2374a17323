/*
 * Tests the checks AcceptIndex makes before an index is used: signatures against pinned public
 * keys, expiry, and a per-repository version mark that may only rise unless allowDowngrade is set.
 * Each case builds a policy, offers an index text written by WriteIndexDocument with an optional
 * signature, and reads the refusal reason from IndexRefusedError. The version marks persist in
 * acceptedVersionsFile inside a temporary directory, so an AcceptedVersions reader over the same
 * file sees what earlier calls in the same test recorded. The last two tests run the same checks
 * through GithubManager against a local release server that serves the index and its signature
 * asset.
 */
#include "release/index_trust.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "release/github_manager.h"
#include "release/index_signature.h"
#include "server_fixture.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;

// A fixed clock passed to every AcceptIndex call, so expiry comparisons never depend on the real
// time; the expiry offsets below are whole seconds around it.
constexpr platform::FileTime kNow = 1'800'000'000LL * platform::kTicksPerSecond;

// WriteIndexDocument leaves an absent version or expiry out of the text, so a call without a
// version gives an index that has no version at all.
std::string IndexText(std::optional<std::int64_t> version,
                      std::optional<platform::FileTime> expires = {}) {
    IndexDocument doc;
    doc.version = version;
    doc.expires = expires;
    IndexData e;
    e.name = "game.bin";
    e.hash = "0011223344556677";
    doc.files = {e};
    return WriteIndexDocument(doc);
}

class IndexTrustTest : public ::testing::Test {
protected:
    // The keys are pinned only when asked, and only this fixture's public key; an empty key list
    // lets any signature, or none, through, as the unpinned cases show.
    IndexTrustPolicy Policy(bool pinned) const {
        IndexTrustPolicy p;
        if (pinned) p.publicKeys = {keys.publicKey};
        p.acceptedVersionsFile = dir.File("launcher/index-versions.json");
        p.repository = "owner/name";
        return p;
    }
    // The reason AcceptIndex refuses with, or nothing when it accepts.
    static std::optional<IndexRefusal> Outcome(const std::string& index,
                                               const std::optional<std::string>& sig,
                                               const IndexTrustPolicy& policy) {
        // Any exception other than IndexRefusedError escapes and fails the test, so Outcome only
        // tells acceptance apart from the refusal reasons.
        try {
            AcceptIndex(index, sig, policy, kNow);
            return std::nullopt;
        } catch (const IndexRefusedError& e) {
            return e.Reason();
        }
    }
    test::TempDir dir;
    IndexKeyPair keys = GenerateIndexKey();
    // A second, independent pair: a signature made with its secret key must fail under
    // keys.publicKey.
    IndexKeyPair otherKeys = GenerateIndexKey();
};

TEST_F(IndexTrustTest, PinnedKeysDecideBeforeAnythingElse) {
    const std::string index = IndexText(4);
    // This signature covers exactly this text; the IndexText(5) case reuses it over different
    // bytes.
    const std::string good = SignIndex(index, keys.secretKey);
    struct Case {
        const char* what;
        bool pinned;
        std::optional<std::string> sig;
        std::string index;
        std::optional<IndexRefusal> expected;
    };
    const std::vector<Case> cases = {
        {"signed by the pinned key", true, good, index, std::nullopt},
        {"no signature asset", true, std::nullopt, index, IndexRefusal::Unsigned},
        {"signature by another key", true, SignIndex(index, otherKeys.secretKey), index,
         IndexRefusal::BadSignature},
        {"index changed after signing", true, good, IndexText(5), IndexRefusal::BadSignature},
        {"garbage signature", true, std::string("not a signature"), index,
         IndexRefusal::BadSignature},
        // Not even parsed: unreadable bytes under a bad signature are a signature failure.
        {"bad signature over junk", true, good, "{{{", IndexRefusal::BadSignature},
        {"no keys pinned, no signature", false, std::nullopt, index, std::nullopt},
        {"no keys pinned, wrong signature ignored", false, std::string("junk"), index,
         std::nullopt},
    };
    // All cases share one versions file. Every accepted case offers version 4, which equals the
    // mark that the first case records, so no case is refused as a downgrade.
    for (const auto& c : cases) {
        EXPECT_EQ(Outcome(c.index, c.sig, Policy(c.pinned)), c.expected) << c.what;
    }
}

TEST_F(IndexTrustTest, VersionsOnlyGoUpUnlessThePlayerAllowsIt) {
    const auto policy = Policy(false);
    // The store reads the same file that AcceptIndex writes, and Get reflects each later write.
    const AcceptedVersions store(policy.acceptedVersionsFile);
    EXPECT_FALSE(store.Get("owner/name"));
    EXPECT_EQ(Outcome(IndexText(7), std::nullopt, policy), std::nullopt);
    EXPECT_EQ(store.Get("owner/name"), 7);
    // An equal version passes: the mark is a floor, not a strict bound.
    EXPECT_EQ(Outcome(IndexText(7), std::nullopt, policy), std::nullopt)
        << "the same release again";
    try {
        // 5 is below the mark of 7, so it is refused as Downgrade; the error carries both numbers
        // and names them in its message.
        AcceptIndex(IndexText(5), std::nullopt, policy, kNow);
        FAIL() << "an older index was accepted";
    } catch (const IndexRefusedError& e) {
        EXPECT_EQ(e.Reason(), IndexRefusal::Downgrade);
        EXPECT_EQ(e.OfferedVersion(), 5);
        EXPECT_EQ(e.AcceptedVersion(), 7);
        const std::string text = e.what();
        EXPECT_NE(text.find("version 5"), std::string::npos) << text;
        EXPECT_NE(text.find("version 7"), std::string::npos) << text;
    }
    // A version 1 index (no version at all) after a versioned one is a step back too.
    EXPECT_EQ(Outcome(R"([{"name": "game.bin"}])", std::nullopt, policy), IndexRefusal::Downgrade);
    EXPECT_EQ(store.Get("owner/name"), 7) << "a refusal records nothing";
    // Another repository has its own mark.
    auto other = policy;
    // Marks are keyed by repository, so owner/other starts with no mark and accepts 2 while
    // owner/name keeps 7.
    other.repository = "owner/other";
    EXPECT_EQ(Outcome(IndexText(2), std::nullopt, other), std::nullopt);
    EXPECT_EQ(store.Get("owner/other"), 2);
    EXPECT_EQ(store.Get("owner/name"), 7);
    // Allowed: accepted, and the older version becomes the mark so the next start does not ask.
    auto allowed = policy;
    // With allowDowngrade set, 5 is accepted and the mark drops from 7 to 5; the next call with
    // the plain policy then accepts 6 because 6 is above 5.
    allowed.allowDowngrade = true;
    EXPECT_EQ(Outcome(IndexText(5), std::nullopt, allowed), std::nullopt);
    EXPECT_EQ(store.Get("owner/name"), 5);
    EXPECT_EQ(Outcome(IndexText(6), std::nullopt, policy), std::nullopt);
    EXPECT_EQ(store.Get("owner/name"), 6);
}

TEST_F(IndexTrustTest, AnExpiredIndexIsRefusedUnlessAllowed) {
    const auto policy = Policy(false);
    // An expiry one second after kNow is still valid.
    EXPECT_EQ(Outcome(IndexText(1, kNow + platform::kTicksPerSecond), std::nullopt, policy),
              std::nullopt);
    try {
        // One second before kNow is expired; Expires() gives back the document's own time, and the
        // message prints it as UTC ISO 8601 text.
        AcceptIndex(IndexText(2, kNow - platform::kTicksPerSecond), std::nullopt, policy, kNow);
        FAIL() << "an expired index was accepted";
    } catch (const IndexRefusedError& e) {
        EXPECT_EQ(e.Reason(), IndexRefusal::Expired);
        EXPECT_EQ(e.Expires(), kNow - platform::kTicksPerSecond);
        EXPECT_NE(std::string(e.what()).find("expired on 2027-01-15T07:59:59Z"), std::string::npos)
            << e.what();
    }
    auto allowed = policy;
    // The same allowDowngrade flag also lifts the expiry check.
    allowed.allowDowngrade = true;
    EXPECT_EQ(Outcome(IndexText(2, kNow - platform::kTicksPerSecond), std::nullopt, allowed),
              std::nullopt);
    // Expiry is checked whether or not keys are pinned: a signed index can go stale too.
    const std::string stale = IndexText(3, kNow);
    auto pinned = Policy(true);
    // An expiry exactly equal to kNow already counts as expired, and a valid signature by the
    // pinned key does not outweigh that.
    EXPECT_EQ(Outcome(stale, SignIndex(stale, keys.secretKey), pinned), IndexRefusal::Expired);
}

TEST_F(IndexTrustTest, ADamagedVersionRecordHoldsNothingAndIsRewritten) {
    const auto policy = Policy(false);
    // A truncated JSON object in the versions file: Get reports no mark, and the next acceptance
    // rewrites the file so that it holds 3.
    dir.Write("launcher/index-versions.json", "{\"owner/name\": ");
    const AcceptedVersions store(policy.acceptedVersionsFile);
    EXPECT_FALSE(store.Get("owner/name"));
    EXPECT_EQ(Outcome(IndexText(3), std::nullopt, policy), std::nullopt);
    EXPECT_EQ(store.Get("owner/name"), 3);
}

// The release client on the local release server: the signature asset is fetched and checked
// before the index is handed on.
class SignedReleaseTest : public ::testing::Test {
protected:
    // Each client points at the local server and keeps its version marks in this fixture's own
    // temporary directory, so each test starts with no mark.
    GithubSettings SettingsFor(const test::ServedRelease& server,
                               std::vector<std::string> keysPinned) const {
        GithubSettings s;
        s.repository = "owner/name";
        s.apiBaseUrl = server.BaseUrl();
        s.apiTimeout = 5s;
        s.indexPublicKeys = std::move(keysPinned);
        s.acceptedVersionsFile = versions.File("index-versions.json");
        return s;
    }
    test::ReleaseFolder folder;
    test::TempDir versions;
    test::LogCapture log;
    IndexKeyPair keys = GenerateIndexKey();
};

TEST_F(SignedReleaseTest, ASignedIndexIsReadAndABadOneNeverReachesTheCaller) {
    const std::string index = IndexText(9);
    folder.Add("index.json", index);
    // The signature asset ends with a newline, and the pinned run below still accepts it, so
    // trailing whitespace after the signature is tolerated.
    folder.Add("index.json.sig", SignIndex(index, keys.secretKey) + "\n");
    auto& server = folder.Serve();
    {
        GithubManager manager(SettingsFor(server, {keys.publicKey}));
        // WaitAsync().get() rethrows any refusal from the background load; here it completes and
        // Index holds the one file.
        ASSERT_NO_THROW(manager.WaitAsync().get());
        ASSERT_EQ(manager.Index().size(), 1u);
        EXPECT_EQ(manager.IndexVersion(), 9);
    }
    // The same release checked against another key.
    {
        // The release was not signed with this freshly generated key. Offering version 9 again
        // would pass the version check, so the BadSignature refusal comes from the key alone.
        GithubManager manager(SettingsFor(server, {GenerateIndexKey().publicKey}));
        try {
            manager.WaitAsync().get();
            FAIL() << "accepted under the wrong key";
        } catch (const IndexRefusedError& e) {
            EXPECT_EQ(e.Reason(), IndexRefusal::BadSignature);
        }
        // A refused index is never handed on, so Index stays empty.
        EXPECT_TRUE(manager.Index().empty());
    }
}

TEST_F(SignedReleaseTest, AReleaseWithoutSignatureIsRefusedOnlyWhenKeysArePinned) {
    folder.Add("index.json", IndexText(1));
    auto& server = folder.Serve();
    {
        // With no keys pinned, the release's lack of a signature asset does not matter and the
        // index loads.
        GithubManager manager(SettingsFor(server, {}));
        ASSERT_NO_THROW(manager.WaitAsync().get());
        EXPECT_EQ(manager.Index().size(), 1u);
    }
    GithubManager manager(SettingsFor(server, {keys.publicKey}));
    try {
        manager.WaitAsync().get();
        FAIL() << "an unsigned index was accepted with keys pinned";
    } catch (const IndexRefusedError& e) {
        EXPECT_EQ(e.Reason(), IndexRefusal::Unsigned);
    }
}

}  // namespace
}  // namespace veltra
