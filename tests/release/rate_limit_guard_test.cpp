#include "release/rate_limit_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log_capture.h"
#include "release/github_manager.h"
#include "release/json_conventions.h"
#include "server_fixture.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using test::ReleaseFolder;
using Clock = std::chrono::steady_clock;

constexpr const char* kWarning = "- Rate limit exceeded. Waiting for reset until: ";

// The download manager's pair of clients and a guard over them, against one local server.
struct Downloads {
    Downloads(const test::ServedRelease& server, bool preferAnonymous,
              std::chrono::milliseconds margin = 200ms, int refusedRetries = 3) {
        GithubSettings s;
        s.accessToken = "ghp_guardToken";
        s.apiBaseUrl = server.BaseUrl();
        s.downloadTimeout = 10s;
        anonymous = std::make_unique<HttpClient>(GithubManager::DownloadClientOptions(s, false));
        token = std::make_unique<HttpClient>(GithubManager::DownloadClientOptions(s, true));
        guard = std::make_unique<RateLimitGuard>(
            *anonymous, *token,
            RateLimitOptions{server.BaseUrl(), preferAnonymous, margin, refusedRetries});
    }
    // Sends the asset request through the guard; returns the status and the body's length.
    std::pair<long, std::size_t> Get(const std::string& url, std::stop_token stop = {}) {
        long status = 0;
        std::size_t bytes = 0;
        HttpRequest request{"GET", url, {}, {}};
        request.stop = std::move(stop);
        guard->SendAsync(
            request,
            [&](const HttpResponse& head) {
                status = head.status;
                return true;
            },
            [&](std::span<const std::byte> block) {
                bytes += block.size();
                return true;
            });
        return {status, bytes};
    }
    std::unique_ptr<HttpClient> anonymous, token;
    std::unique_ptr<RateLimitGuard> guard;
};

std::vector<std::string> Describe(const std::vector<test::SeenRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) {
        if (r.path.rfind("/storage/", 0) == 0) continue;
        out.push_back(r.path + (r.authorization ? " token" : " anonymous"));
    }
    return out;
}

class RateLimitGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder.Add("game.bin", std::string(5000, 'g'));
        server = &folder.Serve();
        asset = server->AssetUrl("game.bin");
    }
    ReleaseFolder folder;
    test::ServedRelease* server = nullptr;
    std::string asset;
    test::LogCapture log;
};

TEST_F(RateLimitGuardTest, FirstRequestQueriesAnonymousThenTokenThenSends) {
    Downloads d(*server, false);
    EXPECT_EQ(d.Get(asset), std::make_pair(200L, std::size_t{5000}));
    EXPECT_EQ(Describe(server->Requests()),
              (std::vector<std::string>{"/rate_limit anonymous", "/rate_limit token",
                                        "/repos/owner/name/releases/assets/1 token"}));
    // The next one needs no query; the token count went down by one locally.
    server->ClearRequests();
    d.Get(asset);
    EXPECT_EQ(Describe(server->Requests()),
              (std::vector<std::string>{"/repos/owner/name/releases/assets/1 token"}));
    EXPECT_EQ(d.guard->TokenLimits()->Remaining, 5000 - 2);
    EXPECT_EQ(d.guard->AnonymousLimits()->Remaining, 60);
    // Download requests carry the download clients' Accept.
    EXPECT_EQ(server->Requests().back().accept, "application/octet-stream");
}

TEST_F(RateLimitGuardTest, PreferAnonymousUsesTheAnonymousCountWhileItLasts) {
    server->SetRateLimit(false, 5, 1h);
    server->SetRateLimit(true, 0, 1h);
    Downloads d(*server, true);
    EXPECT_EQ(d.Get(asset).first, 200);
    EXPECT_EQ(Describe(server->Requests()).back(), "/repos/owner/name/releases/assets/1 anonymous");
    EXPECT_EQ(d.guard->AnonymousLimits()->Remaining, 4);
    EXPECT_EQ(d.guard->TokenLimits()->Remaining, 0);
}

TEST_F(RateLimitGuardTest, BothExhaustedWaitsForTheResetWithTheFlagRaised) {
    for (const bool prefer : {false, true}) {
        SCOPED_TRACE(prefer ? "prefer anonymous" : "token only");
        // Without preferAnonymous a full anonymous count is not a way out: the wait is on the
        // token. The server keeps whole seconds, so a reset 2 s ahead is at least 1 s away.
        server->SetRateLimit(false, prefer ? 0 : 60, 2s);
        server->SetRateLimit(true, 0, 2s);
        server->ClearRequests();
        Downloads d(*server, prefer);
        std::atomic<bool> sawFlag{false}, done{false};
        std::thread poll([&] {
            while (!done) {
                if (d.guard->IsRateLimited()) sawFlag = true;
                std::this_thread::sleep_for(5ms);
            }
        });
        const auto start = Clock::now();
        const auto [status, bytes] = d.Get(asset);
        const auto took = Clock::now() - start;
        done = true;
        poll.join();
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(sawFlag);
        EXPECT_FALSE(d.guard->IsRateLimited());
        // The reset is sent in whole seconds: it lies 1 to 2 s ahead, plus the 200 ms margin.
        EXPECT_GE(took, 200ms);
        EXPECT_TRUE(log.Contains(kWarning));
        EXPECT_EQ(
            Describe(server->Requests()),
            (std::vector<std::string>{"/rate_limit anonymous", "/rate_limit token",
                                      "/rate_limit anonymous", "/rate_limit token",
                                      // After the reset the anonymous count is back, and preferred.
                                      std::string("/repos/owner/name/releases/assets/1 ") +
                                          (prefer ? "anonymous" : "token")}));
    }
}

TEST_F(RateLimitGuardTest, SendsAfterTheWaitEvenWhenStillExhaustedAndCountsBelowZero) {
    // The server says 0 for both but serves anyway; its reset is 1 to 2 s ahead, then an hour.
    server->SetRemainingOverride(std::string("0"));
    server->SetRateLimit(false, 60, 2s);
    server->SetRateLimit(true, 60, 2s);
    Downloads d(*server, false);
    // Every wait logs its warning and tells the observer first; once armed, the observer also
    // stops the request, so a wait that should not happen shows instead of lasting the hour.
    std::stop_source stop;
    std::atomic<bool> armed{false};
    d.guard->OnWait([&](std::optional<platform::FileTime> reset) {
        if (reset && armed) stop.request_stop();
    });
    EXPECT_EQ(d.Get(asset).first, 200);
    EXPECT_EQ(log.Count(kWarning), 1u);
    EXPECT_EQ(d.guard->TokenLimits()->Remaining, -1);
    EXPECT_EQ(Describe(server->Requests()).size(), 5u);
    // Below zero is not zero: the next request goes out at once, with no query and no wait.
    server->ClearRequests();
    armed = true;
    try {
        EXPECT_EQ(d.Get(asset, stop.get_token()).first, 200);
    } catch (const HttpError& e) {
        ADD_FAILURE() << "waited for the reset an hour ahead: " << e.what();
    }
    EXPECT_EQ(log.Count(kWarning), 1u) << "a second wait";
    EXPECT_EQ(Describe(server->Requests()),
              (std::vector<std::string>{"/repos/owner/name/releases/assets/1 token"}));
    EXPECT_EQ(d.guard->TokenLimits()->Remaining, -2);
}

TEST_F(RateLimitGuardTest, ReadsTheResetInEveryFormTheServiceMayUse) {
    server->SetRateLimit(true, 10, 100s);
    Downloads d(*server, false);
    const auto expected = platform::NowUtc() + 100 * platform::kTicksPerSecond;
    for (const char* format : {"epoch", "iso", "rfc1123"}) {
        server->SetResetFormat(format);
        const RateLimitInfo info = d.guard->GetRateLimitsAsync(*d.token);
        EXPECT_EQ(info.Remaining, 10);
        EXPECT_NEAR(static_cast<double>(info.Reset), static_cast<double>(expected),
                    2.0 * platform::kTicksPerSecond);
    }
    // Missing or unreadable: the moment of the query.
    for (const char* format : {"omitted", "garbage"}) {
        server->SetResetFormat(format);
        server->SetRemainingOverride(std::string("lots"));
        const auto before = platform::NowUtc();
        const RateLimitInfo info = d.guard->GetRateLimitsAsync(*d.token);
        EXPECT_EQ(info.Remaining, 0);
        EXPECT_GE(info.Reset, before);
        EXPECT_LE(info.Reset, platform::NowUtc());
    }
    server->FailNext(1, 500, "/rate_limit");
    EXPECT_THROW(d.guard->GetRateLimitsAsync(*d.token), HttpError);
}

TEST(RateLimitReset, ParsesEpochSecondsAndDateTexts) {
    const platform::FileTime t =
        1'700'000'000LL * platform::kTicksPerSecond;  // 2023-11-14T22:13:20Z
    EXPECT_EQ(ParseRateLimitReset("1700000000"), t);
    EXPECT_EQ(ParseRateLimitReset(" 1700000000 "), t);
    EXPECT_EQ(ParseRateLimitReset("2023-11-14T22:13:20Z"), t);
    EXPECT_EQ(ParseRateLimitReset("2023-11-15T01:13:20+03:00"), t);
    EXPECT_EQ(ParseRateLimitReset("Tue, 14 Nov 2023 22:13:20 GMT"), t);
    // Without a zone the text is local time: it round-trips through the local offset.
    const auto local = platform::ToLocalTime(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d/%d/%04d %d:%02d:%02d %s", local.month, local.day, local.year,
                  local.hour % 12 == 0 ? 12 : local.hour % 12, local.minute, local.second,
                  local.hour < 12 ? "AM" : "PM");
    EXPECT_EQ(ParseRateLimitReset(buf), t) << buf;
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", local.day, local.month,
                  local.year, local.hour, local.minute, local.second);
    EXPECT_EQ(ParseRateLimitReset(buf), t) << buf;
    for (const char* bad :
         {"", "soon", "-5", "12:00", "2023-13-01T00:00:00Z", "Tue, 14 Foo 2023 22:13:20 GMT"})
        EXPECT_FALSE(ParseRateLimitReset(bad)) << bad;
    // The largest epoch accepted stays in the far future instead of wrapping into the past.
    const auto farReset = ParseRateLimitReset("999999999999");
    ASSERT_TRUE(farReset.has_value());
    EXPECT_GT(*farReset, platform::NowUtc() + 100LL * 365 * 24 * 3600 * platform::kTicksPerSecond);
}

TEST_F(RateLimitGuardTest, WaitReturnsAtOnceForAPastResetAndChecksItsPrecondition) {
    Downloads d(*server, false, 10s);
    // Reset and margin both lie in the past. The stop is requested beforehand: a wait of any
    // length would end in HttpError(Aborted) where returning at once does not.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_NO_THROW(d.guard->WaitForLimitsAsync(
        {0, platform::NowUtc() - 11 * platform::kTicksPerSecond}, stop.get_token()));
    EXPECT_FALSE(log.Contains("Rate limit exceeded"));
    EXPECT_THROW(d.guard->WaitForLimitsAsync({1, platform::NowUtc()}), std::invalid_argument);
}

TEST_F(RateLimitGuardTest, ARefusalForTheRateLimitWaitsAndSendsAgain) {
    for (const int status : {403, 429}) {
        SCOPED_TRACE(status);
        server->SetExhaustedStatus(status);
        server->SetRateLimit(false, 60, 1h);
        server->SetRateLimit(true, 5, 1h);
        Downloads d(*server, false);
        d.guard->GetRateLimitsAsync(*d.token);
        EXPECT_EQ(d.Get(asset).first, 200);  // records are now fresh
        // The service runs dry before our records know it.
        server->SetRateLimit(true, 0, 2s);
        server->ClearRequests();
        std::vector<long> seen;
        std::atomic<bool> sawFlag{false}, done{false};
        std::thread poll([&] {
            while (!done) {
                if (d.guard->IsRateLimited()) sawFlag = true;
                std::this_thread::sleep_for(5ms);
            }
        });
        d.guard->SendAsync(
            {"GET", asset, {}, {}},
            [&](const HttpResponse& head) {
                seen.push_back(head.status);
                return true;
            },
            [](std::span<const std::byte>) { return true; });
        done = true;
        poll.join();
        EXPECT_EQ(seen, (std::vector<long>{200}));  // the refusal never reaches the caller
        EXPECT_TRUE(sawFlag);
        EXPECT_EQ(Describe(server->Requests()),
                  (std::vector<std::string>{"/repos/owner/name/releases/assets/1 token",
                                            "/rate_limit anonymous", "/rate_limit token",
                                            "/repos/owner/name/releases/assets/1 token"}));
    }
}

// The anonymous allowance is spent behind the records' back (another program on the same
// address, or this launcher's own transfers racing for the last requests): a refused anonymous
// request goes on with the token client, which has plenty, instead of sitting out the reset.
TEST_F(RateLimitGuardTest, ARefusedAnonymousRequestGoesOnWithTheTokenClient) {
    Downloads d(*server, true);
    // Every wait tells the observer when it begins.
    std::atomic<int> waits{0};
    d.guard->OnWait([&](std::optional<platform::FileTime> reset) {
        if (reset) ++waits;
    });
    ASSERT_EQ(d.Get(asset).first, 200);  // fresh records: anonymous requests left, token plenty
    server->SetRateLimit(false, 0, 30s);
    server->ClearRequests();
    EXPECT_EQ(d.Get(asset), (std::pair<long, std::size_t>{200, 5000}));
    EXPECT_EQ(waits.load(), 0) << "waited for the anonymous reset";
    EXPECT_FALSE(log.Contains("Rate limit exceeded"));
    EXPECT_EQ(Describe(server->Requests()),
              (std::vector<std::string>{"/repos/owner/name/releases/assets/1 anonymous",
                                        "/repos/owner/name/releases/assets/1 token"}));

    // Four transfers at once on the last two anonymous requests: none waits either.
    server->SetRateLimit(false, 2, 30s);
    d.guard->GetRateLimitsAsync(*d.anonymous);
    std::vector<std::thread> transfers;
    for (int t = 0; t < 4; ++t) transfers.emplace_back([&] { EXPECT_EQ(d.Get(asset).first, 200); });
    for (auto& t : transfers) t.join();
    EXPECT_EQ(waits.load(), 0) << "a transfer waited for the anonymous reset";
    EXPECT_FALSE(log.Contains("Rate limit exceeded"));
}

TEST_F(RateLimitGuardTest, APlainForbiddenIsTheCallersFailure) {
    Downloads d(*server, false);
    server->FailNext(1, 403, "/repos/");
    EXPECT_EQ(d.Get(asset).first, 403);
}

// The request's stop ends the wait for the reset: a stopped request, nothing sent after it.
TEST_F(RateLimitGuardTest, TheRequestsStopEndsAWait) {
    server->ExhaustRateLimit(30min);
    Downloads d(*server, false);
    std::stop_source stop;
    std::thread stopper([&] {
        while (!d.guard->IsRateLimited()) std::this_thread::sleep_for(2ms);
        stop.request_stop();
    });
    try {
        d.Get(asset, stop.get_token());
        ADD_FAILURE() << "a stopped wait must end the request";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.GetKind(), HttpError::Kind::Aborted) << e.what();
    }
    stopper.join();
    EXPECT_FALSE(d.guard->IsRateLimited());
    const std::string assetPath = asset.substr(server->BaseUrl().size());
    for (const auto& r : server->Requests()) EXPECT_NE(r.path, assetPath) << "sent after the stop";
}

TEST_F(RateLimitGuardTest, ConcurrentRequestsDecrementExactlyOncePerSend) {
    Downloads d(*server, true);
    ASSERT_EQ(d.Get(asset).first, 200);  // fresh records, good for an hour: no refresh below
    constexpr int kThreads = 4, kEach = 5;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                if (d.Get(asset).first == 200) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, kThreads * kEach);
    std::int64_t anonymousSends = 0;
    for (const auto& r : server->Requests())
        if (r.path.rfind("/repos/", 0) == 0 && !r.authorization) ++anonymousSends;
    EXPECT_EQ(anonymousSends, 1 + kThreads * kEach);
    EXPECT_EQ(d.guard->AnonymousLimits()->Remaining, 60 - 1 - kThreads * kEach);
}

}  // namespace
}  // namespace veltra
