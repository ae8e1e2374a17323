/*
 * Exercises HttpClient against a local release server from the fixture, which records each request
 * it sees (path, user agent, Accept, Range, whether Authorization was present) and can be told to
 * redirect, ignore ranges, omit headers, drop a body or fall silent. Each fixture test serves a
 * folder holding an empty index and a 300,000-byte asset, sends requests, then compares the
 * client's response with what the server recorded. The cases cover where the bearer token may go,
 * redirect limits, ranged and HEAD requests, the streaming callbacks, timeouts, stall detection,
 * stop tokens, the environment proxy, refused connections and certificate checks.
 */
#include "release/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "release/records.h"
#include "server_fixture.h"
#include "support/env.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using test::Pattern;
using test::ReleaseFolder;

// Fake token. The timeout test searches error text for this exact string.
constexpr const char* kToken = "ghp_secretTokenForTests";

// The token may go only to requests whose origin matches the served base address. The five-second
// timeout covers the whole request.
HttpClientOptions TokenOptions(const test::ServedRelease& server) {
    HttpClientOptions o;
    o.bearerToken = kToken;
    o.tokenOrigin = server.BaseUrl();
    o.timeout = 5s;
    return o;
}

// Members are built before SetUp runs, so body already holds its pattern when SetUp adds it as
// game.bin.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder.Add("index.json", "[]");
        folder.Add("game.bin", body);
    }
    ReleaseFolder folder;
    // 300,000 bytes, so the range test expects "bytes 1000-299999/300000" and the drop and stall
    // points at 1000 bytes fall inside the body.
    const std::string body = Pattern(300'000);
};

// Default options send only the user agent. A client built with defaultAccept adds that Accept to
// a request that names none.
TEST_F(HttpClientTest, SendsUserAgentAndNoAcceptUnlessAsked) {
    auto& server = folder.Serve();
    HttpClient client(HttpClientOptions{});
    const auto res = client.SendChecked(
        {"GET", server.BaseUrl() + "/repos/owner/name/releases/tags/OBT", {}, {}});
    EXPECT_EQ(res.status, 200);
    // The release lists two assets: the two files SetUp added.
    EXPECT_EQ(ReadGithubRelease(res.body).assets.size(), 2u);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].userAgent, "product/1");
    EXPECT_EQ(requests[0].accept, "");
    EXPECT_FALSE(requests[0].authorization);

    HttpClientOptions download;
    download.defaultAccept = "application/octet-stream";
    HttpClient downloads(download);
    const auto bytes = downloads.SendChecked({"GET", server.AssetUrl("game.bin"), {}, {}});
    EXPECT_EQ(bytes.body, body);
    // Index 1 is the first request of the download, the one whose Accept came from defaultAccept.
    EXPECT_EQ(server.Requests()[1].accept, "application/octet-stream");
}

// Runs twice, with storage on the same server and with storage on a second port. In both runs the
// asset address redirects to a /storage/ path. The first hop goes to tokenOrigin and carries the
// token. The redirected hop never does, even when it stays on the same origin.
TEST_F(HttpClientTest, TokenGoesToTheApiOriginButNeverAcrossARedirect) {
    for (const bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "storage on a second port" : "storage on the same server");
        ReleaseFolder f;
        f.Options().separateStorage = separate;
        f.Add("game.bin", body);
        auto& server = f.Serve();
        HttpClient client(TokenOptions(server));
        const auto res = client.SendChecked(
            {"GET", server.AssetUrl("game.bin"), {{"Accept", "application/octet-stream"}}, {}});
        EXPECT_EQ(res.body, body);
        // finalUrl is the address reached after the redirect was followed.
        EXPECT_NE(res.finalUrl.find("/storage/"), std::string::npos);
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_TRUE(requests[0].authorization) << requests[0].path;
        // rfind with position 0 is a starts-with test.
        EXPECT_EQ(requests[1].path.rfind("/storage/", 0), 0u);
        EXPECT_FALSE(requests[1].authorization);
    }
}

// With assetUrlsOnStorage the asset address itself names the storage port. Its origin therefore
// differs from tokenOrigin from the first hop, so no request may carry Authorization.
TEST_F(HttpClientTest, TokenIsNotSentToAForeignAssetAddress) {
    folder.Options().separateStorage = true;
    folder.Options().assetUrlsOnStorage = true;
    auto& server = folder.Serve();
    const std::string url = server.AssetUrl("game.bin");
    // Confirms the address really points at the storage port before trusting the rest of the test.
    ASSERT_NE(url.find(":" + std::to_string(server.StoragePort()) + "/"), std::string::npos);
    HttpClient client(TokenOptions(server));
    EXPECT_EQ(client.SendChecked({"GET", url, {{"Accept", "application/octet-stream"}}, {}}).body,
              body);
    for (const auto& r : server.Requests()) EXPECT_FALSE(r.authorization) << r.path;
    // A caller cannot smuggle the header in either.
    client.SendChecked({"GET", url, {{"Authorization", "Bearer x"}}, {}});
    EXPECT_FALSE(server.Requests().back().authorization);
}

// An origin is the scheme, the host compared without case, and the port, with a missing port read
// as the scheme's default (443 for https, 80 for http). A host that only begins with the same name
// is another origin, and an empty address matches nothing.
TEST(HttpOrigin, ComparesSchemeHostAndPort) {
    EXPECT_TRUE(SameOrigin("https://api.github.com", "https://API.github.com:443/repos/x"));
    EXPECT_TRUE(SameOrigin("http://127.0.0.1:80/a", "http://127.0.0.1/b"));
    EXPECT_FALSE(SameOrigin("https://api.github.com", "http://api.github.com"));
    EXPECT_FALSE(SameOrigin("https://api.github.com", "https://api.github.com.evil.test"));
    EXPECT_FALSE(SameOrigin("http://127.0.0.1:1000", "http://127.0.0.1:1001"));
    EXPECT_FALSE(SameOrigin("", "http://127.0.0.1"));
}

// /__redirect/N answers with N redirects in a row and then "done". Under default options 50 hops
// are followed to the end, but 51 is one too many. Send then returns the last 302 rather than
// throwing, and only EnsureSuccess turns it into an HttpError.
TEST_F(HttpClientTest, FollowsAtMostTheConfiguredRedirectsInARow) {
    auto& server = folder.Serve();
    HttpClient client(HttpClientOptions{});
    const auto ok = client.Send({"GET", server.BaseUrl() + "/__redirect/50", {}, {}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "done");
    const auto tooMany = client.Send({"GET", server.BaseUrl() + "/__redirect/51", {}, {}});
    EXPECT_EQ(tooMany.status, 302);
    EXPECT_THROW(EnsureSuccess(tooMany), HttpError);
}

// The fourth request field is the range start. A start of 1000 sends "bytes=1000-", and the server
// answers 206 with the remaining 299,000 bytes. When the server ignores Range it answers 200 with
// the whole body, and SendChecked accepts that as well.
TEST_F(HttpClientTest, RangeStartsAtTheOffsetUnlessTheServerIgnoresIt) {
    auto& server = folder.Serve();
    HttpClient client(HttpClientOptions{});
    // Resolves the asset address to its storage address once, so the ranged requests go there
    // directly without a redirect.
    const std::string storage =
        client
            .Send(
                {"GET", server.AssetUrl("game.bin"), {{"Accept", "application/octet-stream"}}, {}})
            .finalUrl;
    HttpRequest ranged{"GET", storage, {}, 1000};
    auto res = client.SendChecked(ranged);
    EXPECT_EQ(res.status, 206);
    EXPECT_EQ(res.Header("content-range"), "bytes 1000-299999/300000");
    EXPECT_EQ(res.body, body.substr(1000));
    EXPECT_EQ(server.Requests().back().range, "bytes=1000-");
    server.SetIgnoreRanges(true);
    res = client.SendChecked(ranged);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, body);
}

TEST_F(HttpClientTest, HeadReportsRangesAndLengthAndTheirAbsence) {
    auto& server = folder.Serve();
    HttpClient client(HttpClientOptions{});
    const std::string storage =
        client
            .Send(
                {"HEAD", server.AssetUrl("game.bin"), {{"Accept", "application/octet-stream"}}, {}})
            .finalUrl;
    // A HEAD straight to storage reports the asset's headers and returns no body.
    auto res = client.Send({"HEAD", storage, {}, {}});
    EXPECT_EQ(res.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(res.ContentLength(), body.size());
    EXPECT_TRUE(res.body.empty());
    // The length is the resource's, not a body to make room for.
    EXPECT_LT(res.body.capacity(), 4'096u);
    server.SetOmitAcceptRanges(true);
    server.SetOmitLength(true);
    res = client.Send({"HEAD", storage, {}, {}});
    EXPECT_NE(res.Header("Accept-Ranges").value_or(""), "bytes");
    // ContentLength is empty when the header is missing.
    EXPECT_FALSE(res.ContentLength());
    // Without a length the body still arrives whole.
    EXPECT_EQ(client.SendChecked({"GET", storage, {}, {}}).body, body);
}

// The head callback runs once, before any block. Returning false from either callback marks the
// result stopped. An exception thrown from a callback reaches the caller.
TEST_F(HttpClientTest, StreamReportsHeadersOnceThenBlocksAndCanStop) {
    auto& server = folder.Serve();
    HttpClientOptions o;
    o.defaultAccept = "application/octet-stream";
    HttpClient client(o);
    int heads = 0;
    std::string got;
    auto result = client.Stream(
        {"GET", server.AssetUrl("game.bin"), {}, 5},
        [&](const HttpResponse& head) {
            ++heads;
            EXPECT_EQ(head.status, 206);
            EXPECT_NE(head.finalUrl.find("/storage/"), std::string::npos);
            // With a range start of 5 the reported length is what remains: 300,000 - 5 = 299,995.
            EXPECT_EQ(head.ContentLength(), body.size() - 5);
            return true;
        },
        [&](std::span<const std::byte> block) {
            got.append(reinterpret_cast<const char*>(block.data()), block.size());
            return true;
        });
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(got, body.substr(5));

    std::size_t blocks = 0;
    result = client.Stream(
        {"GET", server.AssetUrl("game.bin"), {}, {}}, [](const HttpResponse&) { return true; },
        [&](std::span<const std::byte>) { return ++blocks < 2; });
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(blocks, 2u);
    // result.head keeps the response headers even when the stream was stopped early.
    EXPECT_EQ(result.head.status, 200);

    // Refusing at the head means no block callback may run at all.
    result = client.Stream(
        {"GET", server.AssetUrl("game.bin"), {}, {}}, [](const HttpResponse&) { return false; },
        [&](std::span<const std::byte>) -> bool {
            ADD_FAILURE() << "no body expected";
            return false;
        });
    EXPECT_TRUE(result.stopped);

    // The exception from the head callback keeps its own type rather than being wrapped in
    // HttpError.
    EXPECT_THROW(client.Stream(
                     {"GET", server.AssetUrl("game.bin"), {}, {}},
                     [](const HttpResponse&) -> bool { throw std::runtime_error("caller"); },
                     [](std::span<const std::byte>) { return true; }),
                 std::runtime_error);
}

TEST_F(HttpClientTest, DroppedAndStalledTransfersFail) {
    auto& server = folder.Serve();
    HttpClientOptions o;
    o.defaultAccept = "application/octet-stream";
    o.stallLimit = 500ms;
    o.timeout = 10s;
    HttpClient client(o);
    // The server closes the connection after 1000 bytes of the body, which the client must report
    // as a Network error.
    server.DropAfter(1000);
    try {
        client.Send({"GET", server.AssetUrl("game.bin"), {}, {}});
        ADD_FAILURE() << "a dropped body must fail";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.GetKind(), HttpError::Kind::Network) << e.what();
    }
    // The dropped body has left the server's count before the next one starts (a guard against
    // hanging only).
    const auto guard = std::chrono::steady_clock::now() + 2min;
    // Waits for the dropped body to leave the count, so the stall check below counts only the new
    // one.
    while (server.ConcurrentBodies() != 0 && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.ConcurrentBodies(), 0);
    // Silent for two minutes after 1000 bytes, with the whole request allowed ten: only the
    // stall limit can end it while the server is still silent.
    o.timeout = 10min;
    HttpClient patient(o);
    // The server sends 1000 bytes and then stays silent for two minutes, while the stall limit is
    // 500 ms.
    server.StallAfter(1000, 2min);
    try {
        patient.Stream(
            {"GET", server.AssetUrl("game.bin"), {}, {}}, [](const HttpResponse&) { return true; },
            [](std::span<const std::byte>) { return true; });
        ADD_FAILURE() << "a stalled body must fail";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.GetKind(), HttpError::Kind::Stalled) << e.what();
    }
    // The silent body stays counted until the silence ends.
    EXPECT_EQ(server.ConcurrentBodies(), 1) << "the stall limit waited for the server";
}

// The 700 ms timeout must also cover the body. The server sends 1000 bytes and then sleeps five
// seconds, so the request ends as Timeout while the body is still arriving.
TEST_F(HttpClientTest, WholeRequestTimeoutCoversTheBody) {
    auto& server = folder.Serve();
    HttpClientOptions o;
    o.defaultAccept = "application/octet-stream";
    o.timeout = 700ms;
    HttpClient client(o);
    server.StallAfter(1000, 5s);
    try {
        client.Send({"GET", server.AssetUrl("game.bin"), {}, {}});
        ADD_FAILURE() << "expected a timeout";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.GetKind(), HttpError::Kind::Timeout) << e.what();
        // This client has no token, but the message is still searched for the token string.
        EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos);
    }
}

// The request's stop token ends a stream whose server fell silent (well before the stall the
// server keeps up, which would end in Stalled or a whole body), and a stopped token sends nothing.
TEST_F(HttpClientTest, TheStopTokenEndsAStreamInProgressAndRefusesNewRequests) {
    if (test::UnderWine())
        GTEST_SKIP() << "Wine's WinHTTP does not abandon a blocked read when its request handle is "
                        "closed (Windows does): the read ends only at the stall limit or deadline";
    auto& server = folder.Serve();
    HttpClientOptions o;
    o.defaultAccept = "application/octet-stream";
    // The 120-second stall limit is longer than the server's 60-second silence, so only the stop
    // token can end the read quickly.
    o.stallLimit = 120s;
    HttpClient client(o);
    server.StallAfter(1000, 60s);
    std::stop_source stop;
    // Atomic because the streaming thread writes it and the stopper thread polls it.
    std::atomic<bool> started{false};
    // The stopper waits for the first block, so the stop arrives while the read is blocked in the
    // silence.
    std::thread stopper([&] {
        while (!started) std::this_thread::sleep_for(5ms);
        stop.request_stop();
    });
    HttpRequest request{"GET", server.AssetUrl("game.bin"), {}, {}};
    request.stop = stop.get_token();
    try {
        client.Stream(
            request, [](const HttpResponse&) { return true; },
            [&](std::span<const std::byte>) {
                started = true;
                return true;
            });
        ADD_FAILURE() << "a stopped transfer must fail";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.GetKind(), HttpError::Kind::Aborted) << e.what();
    }
    stopper.join();
    // Remembers the request count, so the two sends below can be shown to reach the server not at
    // all.
    const auto served = server.Requests().size();
    for (const char* method : {"GET", "HEAD"}) {
        try {
            client.Send(request);
            ADD_FAILURE() << method << ": a stopped request is not sent";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.GetKind(), HttpError::Kind::Aborted) << e.what();
        }
        // The second pass repeats the check with HEAD on the same stopped token.
        request.method = "HEAD";
    }
    EXPECT_EQ(server.Requests().size(), served);
    // The client itself is not stopped: a request with another token goes.
    EXPECT_EQ(client.Send({"GET", server.AssetUrl("game.bin"), {}, {}}).status, 200);
}

TEST_F(HttpClientTest, UsesTheProxyFromTheEnvironment) {
#ifdef _WIN32
    GTEST_SKIP() << "WinHTTP takes the proxy from the system's settings, not from http_proxy";
#endif
    // The "proxy" is another local server: it sees the absolute address of a host that is never
    // resolved or contacted.
    auto& proxy = folder.Serve();
    // Saves http_proxy, even when it is unset, so it can be restored after the request.
    const char* saved = std::getenv("http_proxy");
    const std::string savedValue = saved ? saved : "";
    veltra::test::SetEnv("http_proxy", proxy.BaseUrl().c_str());
    // Clears both no_proxy spellings so no exemption can bypass the proxy.
    veltra::test::UnsetEnv("no_proxy");
    veltra::test::UnsetEnv("NO_PROXY");
    HttpClient client(HttpClientOptions{});
    // Hosts under .invalid never resolve, so a recorded request can only have come through the
    // proxy.
    const auto res = client.Send({"GET", "http://release.invalid/rate_limit", {}, {}});
    // Restores the environment before any assertion, so a failed ASSERT cannot leave the variable
    // changed.
    if (saved)
        veltra::test::SetEnv("http_proxy", savedValue.c_str());
    else
        veltra::test::UnsetEnv("http_proxy");
    ASSERT_FALSE(proxy.Requests().empty());
    EXPECT_NE(proxy.Requests().back().path.find("release.invalid"), std::string::npos)
        << proxy.Requests().back().path << " " << res.status;
}

TEST(HttpClientErrors, RefusedConnectionIsANetworkError) {
    // Bind a server to learn a free port, then stop it so nothing listens there.
    test::ReleaseFolder folder;
    auto& server = folder.Serve();
    const std::string url = server.BaseUrl() + "/rate_limit";
    // Stopping frees the port, so the saved address now reaches nothing.
    server.Stop();
    HttpClient client(HttpClientOptions{});
    try {
        client.Send({"GET", url, {}, {}});
        ADD_FAILURE() << "expected a failure";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.GetKind(), HttpError::Kind::Network);
    }
}

}  // namespace
}  // namespace veltra

namespace veltra {
namespace {

// Storage over HTTPS on 127.0.0.1 with a self-signed certificate (a throwaway pair made for this
// test): no trusted authority vouches for it, so the client must refuse it before asking.
TEST(HttpClientTls, RefusesAPeerItCannotVerify) {
    // VELTRA_TEST_FIXTURES comes from the build and names the fixture directory.
    const std::string dir = std::string(VELTRA_TEST_FIXTURES) + "/release/";
    test::ServedReleaseOptions options;
    options.certificate = dir + "localhost-test.crt";
    options.privateKey = dir + "localhost-test.key";
    test::ReleaseFolder folder(options);
    folder.Add("game.bin", "bytes");
    auto& server = folder.Serve();
    // Goes straight to the storage port over https, with no redirect involved.
    const std::string url =
        "https://127.0.0.1:" + std::to_string(server.StoragePort()) + "/storage/1/game.bin";
    HttpClient client(HttpClientOptions{});
    try {
        client.Send({"GET", url, {}, {}});
        ADD_FAILURE() << "an unverifiable peer was accepted";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.GetKind(), HttpError::Kind::Network) << e.what();
    }
    // An empty record shows the handshake failed before any HTTP request was written.
    EXPECT_TRUE(server.Requests().empty()) << "a request reached the unverified peer";
}

}  // namespace
}  // namespace veltra
