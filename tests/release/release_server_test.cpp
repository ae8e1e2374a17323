// The local release server itself: the answers the launcher's tests rely on.
#include "release_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "release/http_client.h"
#include "release/json_conventions.h"
#include "release/records.h"
#include "release_host.h"
#include "server_fixture.h"
#include "support/served_release.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using test::Pattern;

// The server itself in this process (the portable tests reach it through test::ServedRelease).
class LocalFolder {
public:
    // Hands out the folder itself so the hosted-server test can point a second server at the same
    // root the in-process server reads.
    test::TempDir& Dir() { return dir_; }
    void Add(const std::string& name, const std::string& content) { dir_.Write(name, content); }
    // Copies the folder path into the options just before building the server, so options set
    // earlier, such as createdAt, take effect; calling it again replaces and destroys the previous
    // server held in server_.
    ReleaseServer& Serve() {
        options_.root = dir_.Str();
        server_ = std::make_unique<ReleaseServer>(options_);
        server_->Start();
        return *server_;
    }
    ReleaseServerOptions& Options() { return options_; }

private:
    test::TempDir dir_;
    ReleaseServerOptions options_;
    // Owns the running server; the fixture keeps only a raw pointer to it, valid while this folder
    // lives.
    std::unique_ptr<ReleaseServer> server_;
};

class ReleaseServerTest : public ::testing::Test {
protected:
    // createdAt must be set before Serve builds the server from the options. With index.json and
    // game.bin the release lists two assets, and game.bin sorts first, which is why the storage
    // address uses index 1.
    void SetUp() override {
        folder.Options().createdAt = 1'714'557'662LL * platform::kTicksPerSecond;
        folder.Add("index.json", "[]");
        folder.Add("game.bin", content);
        server = &folder.Serve();
        storage = server->BaseUrl() + "/storage/1/game.bin";
    }
    // Sends through the shared client, which carries no bearer token, so API calls made here count
    // against the anonymous budget.
    HttpResponse Get(const std::string& url, HttpHeaders headers = {}) {
        return client.Send({"GET", url, std::move(headers), {}});
    }
    const std::string content = Pattern(10'000, 7);
    LocalFolder folder;
    ReleaseServer* server = nullptr;
    std::string storage;
    HttpClient client{HttpClientOptions{}};
};

// Assets come back sorted by name: game.bin, then index.json.
TEST_F(ReleaseServerTest, ReleaseDocumentListsTheFolder) {
    const auto res = Get(server->BaseUrl() + "/repos/owner/name/releases/tags/OBT");
    ASSERT_EQ(res.status, 200);
    const auto release = ReadGithubRelease(res.body);
    ASSERT_EQ(release.assets.size(), 2u);
    EXPECT_EQ(release.assets[0].name, "game.bin");
    EXPECT_EQ(release.assets[0].size, content.size());
    EXPECT_EQ(release.assets[0].createdAtTime, 1'714'557'662LL * platform::kTicksPerSecond);
    EXPECT_EQ(release.assets[0].url, server->AssetUrl("game.bin"));
    // A file added after that read is listed once the folder is read again.
    folder.Add("later.bin", "later");
    // Without Reload the listing stays at the two files read when the server started.
    server->Reload();
    const auto again =
        ReadGithubRelease(Get(server->BaseUrl() + "/repos/owner/name/releases/tags/OBT").body);
    // later.bin sorts after game.bin and index.json, so it lands at index 2.
    ASSERT_EQ(again.assets.size(), 3u);
    EXPECT_EQ(again.assets[2].name, "later.bin");
    // Only the owner/name repository with tag OBT is served; any other repository or tag is 404.
    EXPECT_EQ(Get(server->BaseUrl() + "/repos/owner/other/releases/tags/OBT").status, 404);
    EXPECT_EQ(Get(server->BaseUrl() + "/repos/owner/name/releases/tags/v1").status, 404);
    // Without the binary Accept the asset address answers with the asset's JSON.
    const auto meta = Get(server->AssetUrl("game.bin"));
    EXPECT_EQ(json::Parse(meta.body)["name"], "game.bin");
}

TEST_F(ReleaseServerTest, RangesFollowTheHttpRules) {
    struct Case {
        std::string range;
        long status;
        std::string contentRange;
        std::string body;
    };
    const std::string n = std::to_string(content.size());
    for (const Case& c : std::vector<Case>{
             {"bytes=0-", 206, "bytes 0-9999/" + n, content},
             {"bytes=9990-", 206, "bytes 9990-9999/" + n, content.substr(9990)},
             {"bytes=10-19", 206, "bytes 10-19/" + n, content.substr(10, 10)},
             {"bytes=-5", 206, "bytes 9995-9999/" + n, content.substr(9995)},
             {"bytes=9000-20000", 206, "bytes 9000-9999/" + n, content.substr(9000)},
             {"bytes=10000-", 416, "bytes */" + n, ""},
         }) {
        // Labels any failing expectation with the Range header that caused it.
        SCOPED_TRACE(c.range);
        const auto res = Get(storage, {{"Range", c.range}});
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.Header("Content-Range").value_or(""), c.contentRange);
        EXPECT_EQ(res.body, c.body);
    }
}

// The anonymous budget starts at 60 and the token client has its own budget of 5000; only API
// paths draw on them.
TEST_F(ReleaseServerTest, CountsApiRequestsPerClientAndRefusesWhenExhausted) {
    HttpClientOptions withToken;
    withToken.bearerToken = "t";
    withToken.tokenOrigin = server->BaseUrl();
    HttpClient token(withToken);
    auto remaining = [](const HttpResponse& r) {
        return r.Header("x-ratelimit-remaining").value_or("?");
    };
    EXPECT_EQ(remaining(Get(server->BaseUrl() + "/rate_limit")), "60");
    // The release lookup is an API call and costs one, taking 60 to 59.
    EXPECT_EQ(remaining(Get(server->BaseUrl() + "/repos/owner/name/releases/tags/OBT")), "59");
    EXPECT_EQ(remaining(Get(server->BaseUrl() + "/rate_limit")), "59");  // the query itself is free
    // The token is attached because tokenOrigin matches the server, so this reads the separate
    // 5000 budget, untouched by the anonymous calls.
    EXPECT_EQ(remaining(token.Send({"GET", server->BaseUrl() + "/rate_limit", {}, {}})), "5000");
    // The storage download leaves the anonymous count at 59, as the next query shows.
    Get(storage);  // storage is not the API
    EXPECT_EQ(remaining(Get(server->BaseUrl() + "/rate_limit")), "59");

    // Drops the remaining count to 0 with a reset about 30 seconds ahead, so API calls are refused
    // with 403.
    server->ExhaustRateLimit(30s);
    const auto refused = Get(server->BaseUrl() + "/repos/owner/name/releases/tags/OBT");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(remaining(refused), "0");
    // The reset header is in whole seconds; now is read after the request, so the reset falls
    // between now+28 and now+30, allowing for a little elapsed time.
    const auto reset = std::stoll(refused.Header("x-ratelimit-reset").value_or("0"));
    const auto now = platform::NowUtc() / platform::kTicksPerSecond;
    EXPECT_GE(reset, now + 28);
    EXPECT_LE(reset, now + 30);
}

TEST_F(ReleaseServerTest, ControlEndpointInjectsFaults) {
    httplib::Client control("127.0.0.1", server->Port());
    auto post = [&](const std::string& body) {
        const auto res = control.Post("/__control", body, "application/json");
        // This ASSERT leaves only the lambda, not the test, when the post gets no answer.
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 204);
    };
    // The next two requests answer 503 and the third is served normally, so the count is used up
    // per request.
    post(R"({"failNext": {"count": 2, "status": 503}})");
    EXPECT_EQ(Get(storage).status, 503);
    EXPECT_EQ(Get(storage).status, 503);
    EXPECT_EQ(Get(storage).status, 200);
    post(R"({"ignoreRanges": true})");
    // With ignoreRanges the server sends the whole body, not from byte 5.
    EXPECT_EQ(Get(storage, {{"Range", "bytes=5-"}}).body, content);
    // The connection is cut after 100 body bytes, so the client throws; the following request gets
    // the full body, showing the drop applies once.
    post(R"({"ignoreRanges": false, "dropAfter": {"bytes": 100}})");
    EXPECT_THROW(Get(storage), HttpError);
    EXPECT_EQ(Get(storage).body, content);
    // resetFormat iso sends the reset header as an ISO 8601 time, not seconds; token false sets
    // the anonymous budget, here 3 remaining.
    post(R"({"resetFormat": "iso", "rateLimit": {"token": false, "remaining": 3, "resetIn": 60}})");
    const auto limits = Get(server->BaseUrl() + "/rate_limit");
    EXPECT_EQ(limits.Header("x-ratelimit-remaining"), "3");
    platform::FileTime reset = 0;
    EXPECT_TRUE(json::ParseIso8601(limits.Header("x-ratelimit-reset").value_or(""), reset));
    // Control requests stay out of the request log.
    for (const auto& r : server->Requests()) EXPECT_NE(r.path, "/__control");
}

// The control endpoint needs a JSON content type (else 415) and a Host naming its own address and
// port (else 403); after each refusal storage still answers 200, proving nothing was injected.
TEST_F(ReleaseServerTest, ControlEndpointRefusesCrossSiteRequests) {
    httplib::Client control("127.0.0.1", server->Port());
    const std::string body = R"({"failNext": {"count": 1, "status": 503}})";
    const std::string ownHost = "127.0.0.1:" + std::to_string(server->Port());
    struct Case {
        const char* what;
        std::string host;
        std::string contentType;
        int status;
    };
    const std::vector<Case> cases = {
        {"a form post", ownHost, "text/plain", 415},
        {"an urlencoded form", ownHost, "application/x-www-form-urlencoded", 415},
        {"a rebinding name", "attacker.example:" + std::to_string(server->Port()),
         "application/json", 403},
        {"another port", "127.0.0.1:1", "application/json", 403},
    };
    for (const auto& c : cases) {
        const auto res = control.Post("/__control", {{"Host", c.host}}, body, c.contentType);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what;
        EXPECT_EQ(Get(storage).status, 200) << c.what << " injected a fault";
    }
    // A body that is not valid JSON is refused with 400.
    const auto bad = control.Post("/__control", "{", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    // Parameters after the media type are accepted, and the following 503 shows this post took
    // effect.
    const auto ok = control.Post("/__control", body, "application/json; charset=utf-8");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 204);
    EXPECT_EQ(Get(storage).status, 503);
}

TEST_F(ReleaseServerTest, RequestLogIsReadableOverHttpWithoutListingItself) {
    HttpClientOptions withToken;
    withToken.bearerToken = "t";
    withToken.tokenOrigin = server->BaseUrl();
    // The token is sent here, so the first log entry records authorization as true.
    HttpClient(withToken).Send({"GET", storage, {{"Range", "bytes=5-"}}, {}});
    Get(server->BaseUrl() + "/rate_limit");
    const auto log = nlohmann::json::parse(Get(server->BaseUrl() + "/__requests").body);
    const auto again = nlohmann::json::parse(Get(server->BaseUrl() + "/__requests").body);
    ASSERT_EQ(log.size(), 2u);
    // Two reads of /__requests give the same log, so reading the log never adds an entry.
    EXPECT_EQ(again, log) << "reading the log is no request of its own";
    EXPECT_EQ(log[0]["path"], "/storage/1/game.bin");
    EXPECT_EQ(log[0]["range"], "bytes=5-");
    EXPECT_EQ(log[0]["port"], server->Port());
    EXPECT_EQ(log[0]["authorization"], true);
    EXPECT_EQ(log[1]["path"], "/rate_limit");
    EXPECT_EQ(log[1]["authorization"], false);
    // What storage sent: the ranged body; nothing for the API's answer.
    EXPECT_EQ(log[0]["sent"], content.size() - 5);
    EXPECT_EQ(log[1]["sent"], 0u);
}

TEST_F(ReleaseServerTest, TheRequestLogCountsTheBodyBytesEachRequestSent) {
    const std::string big = Pattern(3'000'000, 9);
    folder.Add("big.bin", big);
    server->Reload();
    // Assets are numbered by name: big.bin comes first.
    const std::string url = server->BaseUrl() + "/storage/1/big.bin";
    // Cuts the next response's body off after 1,500,000 bytes.
    server->DropAfter(1'500'000);
    EXPECT_THROW(Get(url), HttpError);        // cut off after 1,500,000 bytes
    // 3,000,000 minus 2,000,000 gives 1,000,000 body bytes.
    Get(url, {{"Range", "bytes=2000000-"}});  // 1,000,000 bytes
    // A start equal to the size is out of range: 416 and nothing sent.
    Get(url, {{"Range", "bytes=3000000-"}});  // 416, no body
    ASSERT_EQ(Get(url).body, big);            // whole
    const auto log = server->Requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].sent, 1'500'000u);
    EXPECT_EQ(log[1].sent, 1'000'000u);
    EXPECT_EQ(log[2].sent, 0u);
    EXPECT_EQ(log[3].sent, big.size());
    // ClearRequests empties the log, so later checks start from nothing.
    server->ClearRequests();
    EXPECT_TRUE(server->Requests().empty());
}

TEST_F(ReleaseServerTest, CountsBodiesInFlight) {
    server->SetThrottle(
        5'000);  // each 10 kB body takes about two seconds, so the three overlap even under load
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            HttpClient own{HttpClientOptions{}};
            EXPECT_EQ(own.Send({"GET", storage, {}, {}}).body.size(), content.size());
        });
    }
    for (auto& t : threads) t.join();
    // The peak of bodies being sent at once must reach 3, showing the downloads overlapped.
    EXPECT_EQ(server->MaxConcurrentBodies(), 3);
    // The server finishes a body just after the client has it all.
    for (int i = 0; i < 200 && server->ConcurrentBodies() != 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server->ConcurrentBodies(), 0);
}

// The host starts a server per request and the tests under Wine drive it from outside the
// process (test::HostedRelease): faults, the request log, bodies in flight, stopping.
TEST_F(ReleaseServerTest, TheHostServesAFolderThatATestDrivesFromOutside) {
    // The host creates servers on request; HostedRelease asks it for one rooted at the fixture's
    // folder and drives it over HTTP.
    ReleaseHost host;
    host.Start();
    const std::string address = "http://127.0.0.1:" + std::to_string(host.Port());
    constexpr platform::FileTime kUploaded = 1'600'000'000LL * platform::kTicksPerSecond;
    // createdAt passed here is what the listed assets report, as checked below.
    test::HostedRelease served({.root = folder.Dir().Str(), .createdAt = kUploaded}, address);
    const std::string asset = served.BaseUrl() + "/storage/1/game.bin";
    EXPECT_EQ(Get(asset).body, content);
    const auto release =
        ReadGithubRelease(Get(served.BaseUrl() + "/repos/owner/name/releases/tags/OBT").body);
    ASSERT_EQ(release.assets.size(), 2u);
    EXPECT_EQ(release.assets[0].createdAtTime, kUploaded);

    served.ClearRequests();
    // One failure, only for paths starting with /storage/, so the rate_limit query is unaffected.
    served.FailNext(1, 503, "/storage/");
    EXPECT_EQ(Get(served.BaseUrl() + "/rate_limit").status, 200) << "outside the failing path";
    EXPECT_EQ(Get(asset).status, 503);
    EXPECT_EQ(Get(asset, {{"Range", "bytes=9000-"}}).body, content.substr(9000));
    const auto seen = served.Requests();
    // The log holds the rate_limit query, the 503 and the ranged request, in that order.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].path, "/storage/1/game.bin");
    EXPECT_EQ(seen[2].range, "bytes=9000-");
    // 10,000 minus the 9,000 skipped by the range gives 1,000.
    EXPECT_EQ(seen[2].sent, 1000u);
    served.ClearRequests();
    EXPECT_TRUE(served.Requests().empty());

    // Held bodies show as in flight until the second opens.
    served.HoldBodiesUntil(2, 120s);
    std::thread first([&] {
        HttpClient own{HttpClientOptions{}};
        EXPECT_EQ(own.Send({"GET", asset, {}, {}}).body, content);
    });
    while (served.ConcurrentBodies() == 0) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(served.ConcurrentBodies(), 1);
    EXPECT_EQ(Get(asset).body, content);
    first.join();
    // Turns the hold off so later requests are not delayed.
    served.HoldBodiesUntil(0, 0ms);

    // A file added to the folder is served after a reload; a stopped server answers nothing.
    folder.Add("late.bin", "late");
    served.Reload();
    // late.bin sorts after game.bin and index.json, so it takes index 3.
    EXPECT_EQ(Get(served.BaseUrl() + "/storage/3/late.bin").body, "late");
    served.Stop();
    // Once stopped, the server no longer answers and the client throws.
    EXPECT_THROW(Get(asset), HttpError);

    // A folder that cannot be served is refused with the reason; an unknown server is 404.
    EXPECT_THROW(test::HostedRelease({.root = folder.Dir().File("none")}, address),
                 std::runtime_error);
    HttpClient raw{HttpClientOptions{}};
    // No server with id 99 was created, so the host answers 404.
    EXPECT_EQ(raw.Send({"DELETE", address + "/servers/99"}).status, 404);
}

}  // namespace
}  // namespace veltra
