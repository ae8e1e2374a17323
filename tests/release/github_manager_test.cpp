/*
 * Tests GithubManager against a local server that serves a ReleaseFolder as a release under the
 * tag OBT, with the assets' bytes behind /storage/ redirects. Constructing a manager starts the
 * start-up read of the release document and its index.json asset. WaitAsync gives the shared
 * outcome and rethrows the start-up's failure on every wait. The tests cover when the access token
 * is sent, how Size adds the parts of a chunked file, how failures are classed and retried, and
 * that destroying the manager aborts a stalled read. LogCapture collects the log so that messages,
 * and the token's absence, can be checked.
 */
#include "release/github_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "log_capture.h"
#include "server_fixture.h"
#include "support/open_body.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using test::ReleaseFolder;

// The token must never appear in the log, and the checks below search for this exact text.
constexpr const char* kToken = "ghp_managerTestToken";
// The index has two entries: game.bin with one hash, and big.pak in the data directory with a list
// of hashes.
constexpr const char* kIndex = R"([{"name": "game.bin", "hash": "0011223344556677"},
                                   {"name": "big.pak", "directory": "data", "hash_list": ["a", "b", "c"]}])";

// The API base points at the local server, and the 5 s API timeout keeps a stuck request from
// holding a test. preferAnonymous decides whether the rate limit is asked first.
GithubSettings SettingsFor(const test::ServedRelease& server, bool preferAnonymous) {
    GithubSettings s;
    s.accessToken = kToken;
    s.repository = "owner/name";
    s.apiBaseUrl = server.BaseUrl();
    s.preferAnonymous = preferAnonymous;
    s.apiTimeout = 5s;
    return s;
}

// The requests the launcher sent itself (redirect hops to storage left out).
std::vector<test::SeenRequest> ApiRequests(const test::ServedRelease& server) {
    std::vector<test::SeenRequest> out;
    for (auto& r : server.Requests())
        if (r.path.rfind("/storage/", 0) != 0) out.push_back(r);
    return out;
}

class GithubManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With game.bin also in the folder, the assets sort with index.json second, as asset 2.
        folder.Add("index.json", kIndex);
        folder.Add("game.bin", std::string(1000, 'g'));
    }
    ReleaseFolder folder;
    test::LogCapture log;
};

TEST_F(GithubManagerTest, WithoutPreferAnonymousReadsReleaseAndIndexWithTheToken) {
    auto& server = folder.Serve();
    GithubManager manager(SettingsFor(server, false));
    manager.WaitAsync().get();
    ASSERT_EQ(manager.Index().size(), 2u);
    EXPECT_EQ(manager.Index()[1].directory, "data");
    const auto requests = ApiRequests(server);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/repos/owner/name/releases/tags/OBT");
    EXPECT_EQ(requests[1].path, "/repos/owner/name/releases/assets/2");  // index.json sorts second
    EXPECT_EQ(requests[1].accept, "application/octet-stream");
    // Every API request carries the token, while the storage hops they are redirected to never do.
    for (const auto& r : requests) EXPECT_TRUE(r.authorization) << r.path;
    for (const auto& r : server.Requests())
        if (r.path.rfind("/storage/", 0) == 0) {
            EXPECT_FALSE(r.authorization);
        }
    // The token never reaches the log, not even inside a request line.
    EXPECT_FALSE(log.Contains(kToken));
}

TEST_F(GithubManagerTest, PreferAnonymousAsksTheRateLimitBeforeEachRead) {
    struct Case {
        std::int64_t anonymousRemaining;
        bool expectToken;
    };
    // With 60 anonymous requests left, both reads go without the token; with 0 left, both use it.
    // Each read is preceded by its own anonymous /rate_limit query, giving four API requests.
    for (const Case c : {Case{60, false}, Case{0, true}}) {
        SCOPED_TRACE(c.anonymousRemaining);
        // A fresh folder per case holds only index.json, so the index is asset 1.
        ReleaseFolder f;
        f.Add("index.json", kIndex);
        auto& server = f.Serve();
        server.SetRateLimit(false, c.anonymousRemaining, 1h);
        GithubManager manager(SettingsFor(server, true));
        manager.WaitAsync().get();
        const auto requests = ApiRequests(server);
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(requests[0].path, "/rate_limit");
        EXPECT_EQ(requests[1].path, "/repos/owner/name/releases/tags/OBT");
        EXPECT_EQ(requests[2].path, "/rate_limit");
        EXPECT_EQ(requests[3].path, "/repos/owner/name/releases/assets/1");
        EXPECT_FALSE(requests[0].authorization);
        EXPECT_FALSE(requests[2].authorization);
        EXPECT_EQ(requests[1].authorization, c.expectToken);
        EXPECT_EQ(requests[3].authorization, c.expectToken);
    }
}

TEST_F(GithubManagerTest, TheCountHeaderDecidesTheClient) {
    auto& server = folder.Serve();
    GithubManager manager(SettingsFor(server, true));
    manager.WaitAsync().get();
    struct Case {
        const char* header;  // "" omits it
        bool expectToken;
    };
    // Only a missing, unparsable or zero count keeps the token. Any other count that parses,
    // including -1 here, lets the read go anonymous.
    for (const Case c : {Case{"", true}, Case{"many", true}, Case{"12abc", true}, Case{"0", true},
                         Case{" +0 ", true}, Case{"60", false}, Case{" 7 ", false},
                         Case{"+3", false}, Case{"-1", false}}) {
        SCOPED_TRACE(c.header);
        // Each case overrides the remaining-count header, clears the request log, and calls
        // ReadRelease directly after the start-up read has finished.
        server.SetRemainingOverride(std::string(c.header));
        server.ClearRequests();
        manager.ReadRelease("owner/name");
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u);  // one query, then the read
        EXPECT_EQ(requests[0].path, "/rate_limit");
        EXPECT_EQ(requests[1].authorization, c.expectToken);
    }
}

TEST(GithubManagerIndex, AReleaseWithoutIndexFailsTheStartUpButNotASilentRead) {
    // Only the exact lowercase name counts as the index; another file or a differently cased name
    // leaves the release without one.
    for (const char* otherName : {"readme.txt", "INDEX.JSON", "Index.json"}) {
        SCOPED_TRACE(otherName);
        test::LogCapture log;
        ReleaseFolder f;
        f.Add(otherName, "[]");
        auto& server = f.Serve();
        GithubManager manager(SettingsFor(server, false));
        // Each wait rethrows the same start-up failure.
        for (int i = 0; i < 2; ++i) {  // the same failure on every wait
            try {
                manager.WaitAsync().get();
                ADD_FAILURE() << "the start-up read must fail";
            } catch (const ReleaseError& e) {
                EXPECT_STREQ(e.what(), "Can't find index.json file in release.");
            }
        }
        // Failures are logged with a leading "! ".
        EXPECT_TRUE(log.Contains("! Can't find index.json file in release."));
        // After the failed start-up, Size throws even with the flag that otherwise turns a missing
        // asset into 0.
        EXPECT_THROW(manager.Size(otherName, true), ReleaseError);
        // The release was fetched only once: later waits and calls do not repeat the failed read.
        EXPECT_EQ(ApiRequests(server).size(), 1u);
        // ReadConfig(true) does not throw on a missing index, and Index() stays empty.
        EXPECT_NO_THROW(manager.ReadConfig(true));
        EXPECT_TRUE(manager.Index().empty());
    }
}

// Reaches the release field the start-up read fills.
class ManagerWithRelease : public GithubManager {
public:
    using GithubManager::GithubManager;
    // Replaces the release document that the start-up read stored, so that ReadConfig can be run
    // on a chosen document.
    void SetRelease(GithubRelease r) { release = std::move(r); }
};

TEST(GithubManagerIndex, AReleaseDocumentWithoutAssetsHasNoIndex) {
    test::LogCapture log;
    ReleaseFolder f;
    f.Add("index.json", kIndex);
    auto& server = f.Serve();
    ManagerWithRelease manager(SettingsFor(server, false));
    manager.WaitAsync().get();
    // This release document has a tag and no assets list. ReadConfig without the flag must throw
    // and log.
    manager.SetRelease(ReadGithubRelease(R"({"tag_name": "OBT"})"));
    EXPECT_THROW(manager.ReadConfig(), ReleaseError);
    EXPECT_TRUE(log.Contains("! Can't find index.json file in release."));
}

TEST(GithubManagerSize, SumsThePartsOfAChunkedFileAndReportsMissingAssets) {
    test::LogCapture log;
    ReleaseFolder f;
    // An empty index is enough here, because Size goes by the release's asset list, not the index.
    f.Add("index.json", "[]");
    f.Add("big.pak", std::string(5, 'x'));
    f.Add("big.pak.part_1", std::string(100, 'a'));
    f.Add("BIG.PAK.PART_2", std::string(200, 'b'));
    f.Add("big.pak.part_3", std::string(30, 'c'));
    f.Add("small.bin", std::string(42, 's'));
    auto& server = f.Serve();
    GithubManager manager(SettingsFor(server, false));
    // big.pak's own 5 bytes are ignored when parts exist: 100 + 200 + 30 = 330. BIG.PAK.PART_2
    // counts, so part names match regardless of case.
    EXPECT_EQ(manager.Size("big.pak"), 330);
    EXPECT_EQ(manager.Size("small.bin"), 42);
    // The whole name is matched case-sensitively, so SMALL.BIN is missing. The flag turns a
    // missing asset into 0 instead of an error.
    EXPECT_EQ(manager.Size("SMALL.BIN", true), 0);
    EXPECT_EQ(manager.Size("absent.bin", true), 0);
    try {
        manager.Size("absent.bin");
        ADD_FAILURE() << "expected an error";
    } catch (const ReleaseError& e) {
        // Without the flag a missing asset throws, and the same text is logged after "! ".
        EXPECT_STREQ(e.what(), "Github asset is null. Name: absent.bin");
    }
    EXPECT_TRUE(log.Contains("! Github asset is null. Name: absent.bin"));
}

TEST(GithubManagerFailures, AFailedReadSurfacesThroughEveryWait) {
    struct Case {
        int status;
        ReleaseFailure reason;
        std::size_t
            requests;  // a refusal is sent once; a server error as often as the policy allows
    } cases[] = {{404, ReleaseFailure::NotFound, 1}, {502, ReleaseFailure::ServerError, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ReleaseFolder f;
        f.Add("index.json", kIndex);
        auto& server = f.Serve();
        // A count of 1000 makes every /repos/ request fail for the whole test.
        server.FailNext(1000, c.status, "/repos/");
        auto settings = SettingsFor(server, false);
        // The policy allows three attempts, 1 ms apart. A 502 uses all three, while a 404 is not
        // retried.
        settings.retry.maxAttempts = 3;
        settings.retry.firstDelay = 1ms;
        settings.retry.maxDelay = 1ms;
        GithubManager manager(settings);
        for (int i = 0; i < 2; ++i) {
            try {
                manager.WaitAsync().get();
                ADD_FAILURE() << "expected the failure to end the start-up";
            } catch (const ReleaseError& e) {
                EXPECT_EQ(e.Reason(), c.reason);
                // The error names the host it failed on, which is the local server's address and
                // port.
                EXPECT_EQ(e.Host(), "127.0.0.1:" + std::to_string(server.Port()));
                EXPECT_NE(std::string(e.what()).find("HTTP " + std::to_string(c.status)),
                          std::string::npos)
                    << e.what();
            }
        }
        EXPECT_THROW(manager.Size("game.bin", true), ReleaseError);
        // The read is not repeated after the start-up has failed.
        EXPECT_EQ(server.Requests().size(), c.requests);
    }
}

TEST(GithubManagerFailures, PassingFaultsOfTheReleaseAndIndexReadsAreRiddenOut) {
    struct Case {
        const char* path;
        int status;
        int count;
        const char* retryAfter;
    } cases[] = {
        {"/repos/owner/name/releases/tags/", 502, 3, ""},
        {"/repos/owner/name/releases/assets/", 503, 2, ""},
        {"/storage/", 503, 1, "1"},  // the index's bytes, with the service's own wait
        {"/repos/owner/name/releases/tags/", 429, 1, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
        ReleaseFolder f;
        f.Add("index.json", kIndex);
        auto& server = f.Serve();
        // Each case fails fewer requests than the default attempt limit, with or without a
        // Retry-After value. The start-up must therefore succeed with the full index.
        server.SetFailureRetryAfter(c.retryAfter);
        server.FailNext(c.count, c.status, c.path);
        test::LogCapture log;
        auto settings = SettingsFor(server, false);
        // Only the delays are shortened; the attempt limit stays the default, 12, as the log line
        // shows.
        settings.retry.firstDelay = 5ms;
        settings.retry.maxDelay = 10ms;
        GithubManager manager(settings);
        ASSERT_NO_THROW(manager.WaitAsync().get());
        EXPECT_EQ(manager.Index().size(), 2u);
        std::size_t hits = 0;
        for (const auto& r : server.Requests()) hits += r.path.rfind(c.path, 0) == 0;
        // Every failure plus the final success hit the path, so it sees at least count + 1
        // requests.
        EXPECT_GE(hits, static_cast<std::size_t>(c.count + 1));
        // The last failed attempt is logged with its number out of 12.
        EXPECT_TRUE(log.Contains("(attempt " + std::to_string(c.count) + " of 12)"));
    }
}

TEST(GithubManagerFailures, ClosingDuringTheStartUpReadEndsItsRequestAtOnce) {
    if (test::UnderWine())
        GTEST_SKIP() << "Wine's WinHTTP does not abandon a blocked read when its request handle is "
                        "closed (Windows does): the read ends only at the stall limit or deadline";
    ReleaseFolder f;
    f.Add("index.json", kIndex);
    auto& server = f.Serve();
    // The index body pauses after its first byte for two minutes, and the request's own time
    // limit lies further out still: only closing can end it before the server speaks again.
    server.StallAfter(1, 2min);
    auto settings = SettingsFor(server, false);
    // The ten-minute API time limit lies beyond the stall too.
    settings.apiTimeout = 10min;
    // The future is kept outside the block so that it outlives the manager and shows how the read
    // ended.
    std::shared_future<void> read;
    {
        GithubManager manager(settings);
        read = manager.WaitAsync();
        // The index body has begun, so the manager is destroyed below while its read is blocked.
        ASSERT_EQ(test::WaitForOpenBody(server), 1) << "the index request never started";
    }
    // The paused body stays counted until the pause ends: closing did not wait for it.
    EXPECT_EQ(server.ConcurrentBodies(), 1) << "closing waited for the silent server";
    try {
        read.get();
        ADD_FAILURE() << "the read cannot have completed";
    } catch (const HttpError& e) {
        // The read ends as aborted, not as a timeout or a server error.
        EXPECT_EQ(e.GetKind(), HttpError::Kind::Aborted) << e.what();
    }
}

TEST(GithubManagerFailures, AnIndexOverSixtyFourMebibytesIsRefusedUnread) {
    ReleaseFolder f;
    // kMaxIndexBytes + 1 is 67108865 bytes, one past 64 MiB (67108864). The size is known from the
    // release's asset list, so the index is refused before its bytes are fetched.
    f.Add("index.json", std::string(kMaxIndexBytes + 1, ' '));
    auto& server = f.Serve();
    GithubManager manager(SettingsFor(server, false));
    try {
        manager.WaitAsync().get();
        ADD_FAILURE() << "expected the index to be refused";
    } catch (const ReleaseError& e) {
        EXPECT_EQ(e.Reason(), ReleaseFailure::BadIndex);
        EXPECT_NE(std::string(e.what()).find("67108865 bytes, more than the 64 MiB"),
                  std::string::npos)
            << e.what();
    }
    // Only the release was read: the index's bytes were never asked for.
    for (const auto& r : server.Requests())
        EXPECT_EQ(r.path.find("/storage/"), std::string::npos) << r.path;
}

TEST(GithubManagerFailures, AnIndexThatDoesNotParseFailsTheStartUp) {
    ReleaseFolder f;
    // hash is a number where a string is expected, and the error names the field.
    f.Add("index.json", R"([{"name": "a", "hash": 5}])");
    auto& server = f.Serve();
    GithubManager manager(SettingsFor(server, false));
    try {
        manager.WaitAsync().get();
        ADD_FAILURE() << "expected the index to fail the start-up";
    } catch (const ReleaseError& e) {
        EXPECT_EQ(e.Reason(), ReleaseFailure::BadIndex);
        EXPECT_NE(std::string(e.what()).find("'hash'"), std::string::npos) << e.what();
    }
}

TEST(GithubManagerToken, IndexOnAForeignAddressIsFetchedWithoutTheToken) {
    ReleaseFolder f;
    // Storage is served on a second port and the asset URLs point there, so the index comes from
    // an origin other than the API's.
    f.Options().separateStorage = true;
    f.Options().assetUrlsOnStorage = true;
    f.Add("index.json", kIndex);
    auto& server = f.Serve();
    GithubManager manager(SettingsFor(server, false));
    manager.WaitAsync().get();
    EXPECT_EQ(manager.Index().size(), 2u);
    const auto requests = server.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_TRUE(requests[0].authorization);  // the release, on the API origin
    for (std::size_t i = 1; i < requests.size(); ++i) {
        // Every request after the release goes to the storage port without the token.
        EXPECT_EQ(requests[i].port, server.StoragePort());
        EXPECT_FALSE(requests[i].authorization) << requests[i].path;
    }
}

TEST(RateLimitCount, ParsesSignedDecimalsWithSpaces) {
    // Surrounding spaces and one leading sign are accepted.
    EXPECT_EQ(ParseRateLimitCount(" 42 "), 42);
    EXPECT_EQ(ParseRateLimitCount("+5"), 5);
    EXPECT_EQ(ParseRateLimitCount("-3"), -3);
    // Each of these gives an empty result: empty or blank text, inner spaces, hex, fractions, two
    // signs, a number past the integer range, and words.
    for (const char* bad : {"", " ", "4 2", "0x10", "1.0", "+-1", "99999999999999999999", "five"})
        EXPECT_FALSE(ParseRateLimitCount(bad)) << bad;
}

}  // namespace
}  // namespace veltra
