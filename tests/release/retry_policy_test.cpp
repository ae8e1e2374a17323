/*
 * Tests the retry layer. ParseRetryAfter turns a Retry-After value into a wait measured from a
 * given now. RetryPolicy::NextDelay takes the failure count, the time already waited and an
 * optional wait asked for by the service, and returns the next delay, or nullopt to give up.
 * IsTransient sorts errors into ones worth retrying and final ones. RetryPolicy::Run calls the
 * attempt function with a 1-based attempt number, reports each failure to an optional callback,
 * sleeps through an injectable sleep that a stop token can cut short, and rethrows the last error.
 */
#include "release/retry_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "release/json_conventions.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The now is ten seconds before the date in the cases, so that date gives 10'000ms and one twenty
// seconds earlier gives 0. A number of seconds may have blanks around it; signs, fractions, zones
// other than GMT and impossible days give nullopt.
TEST(RetryPolicyTest, RetryAfterReadsSecondsAndDates) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    const auto now = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 27s;
    struct Case {
        const char* text;
        std::optional<milliseconds> wait;
    } cases[] = {
        {"120", 120'000ms},
        {" 7\t", 7'000ms},
        {"0", 0ms},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 10'000ms},
        {"Sun, 06 Nov 1994 08:49:17 GMT", 0ms},  // already past
        {"99999999999", 86'400'000ms},           // clamped to a day
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
    };
    // EXPECT_EQ compares the optionals whole, so a case expecting nullopt fails if any wait is
    // returned.
    for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.text, now), c.wait) << c.text;
}

// With maxAttempts 8, failures 1 to 7 each get a delay and the eighth gets none.
TEST(RetryPolicyTest, BackoffDoublesWithJitterUpToTheCapThenGivesUp) {
    RetryOptions options;
    options.maxAttempts = 8;
    options.firstDelay = 1000ms;
    options.maxDelay = 8000ms;
    options.budget = 1h;
    options.seed = 7;
    RetryPolicy policy(options);
    // The base doubles from firstDelay (1000, 2000, 4000) until it reaches maxDelay at 8000 and
    // stays there. Each delay lies between half the base and the base, so the third failure waits
    // 2000 to 4000 ms.
    const milliseconds bases[] = {1000ms, 2000ms, 4000ms, 8000ms, 8000ms, 8000ms, 8000ms};
    std::vector<milliseconds> seen;
    for (int failures = 1; failures <= 7; ++failures) {
        // A zero waited time and no Retry-After keep the one-hour budget out of play, so only the
        // backoff and the attempt limit act here.
        const auto delay = policy.NextDelay(failures, 0ms, std::nullopt);
        ASSERT_TRUE(delay) << failures;
        const auto base = bases[failures - 1];
        EXPECT_GE(*delay, base / 2) << failures;
        EXPECT_LE(*delay, base) << failures;
        seen.push_back(*delay);
    }
    // Jitter: four equal draws at the cap would mean none was applied.
    EXPECT_LT(std::count(seen.begin() + 3, seen.end(), seen[3]), 4);
    // The eighth failure reaches maxAttempts, so no further attempt is allowed.
    EXPECT_EQ(policy.NextDelay(8, 0ms, std::nullopt), std::nullopt);
}

// Across 50 seeds, the waits that the default options give, summed as Run would sleep them, come
// to at least a minute and stay within the default budget, whatever the jitter draws.
TEST(RetryPolicyTest, TheDefaultsRideOutAMinuteLongOutage) {
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
        RetryOptions options;
        options.seed = seed;
        RetryPolicy policy(options);
        milliseconds waited{0};
        int failures = 1;
        // waited carries the running total, so NextDelay can measure how much budget is left.
        while (const auto delay = policy.NextDelay(failures, waited, std::nullopt)) {
            waited += *delay;
            ++failures;
        }
        EXPECT_GE(waited, 60s) << seed;
        EXPECT_LE(waited, options.budget) << seed;
    }
}

// The budget bounds the waiting however many attempts are allowed: the waits fill it exactly
// and never pass it, and 0 means a single attempt.
TEST(RetryPolicyTest, TheBudgetBoundsAllTheWaiting) {
    // 0ms and 1ms probe the smallest budgets. The larger ones take many backoff steps, so
    // maxAttempts 1000 leaves the budget as the only limit.
    for (const milliseconds budget : {0ms, 1ms, 2'500ms, milliseconds(45s), milliseconds(180s)}) {
        SCOPED_TRACE(budget.count());
        RetryOptions options;
        options.maxAttempts = 1000;
        options.budget = budget;
        std::vector<milliseconds> slept;
        // The recording sleep replaces real waiting, so the test runs at once and sums exactly
        // what Run asked to sleep. Returning true tells Run the sleep was not stopped.
        options.sleep = [&](milliseconds wait, std::stop_token) {
            slept.push_back(wait);
            return true;
        };
        RetryPolicy policy(options);
        int calls = 0;
        EXPECT_THROW(policy.Run(std::stop_token{},
                                [&](int) -> int {
                                    ++calls;
                                    // A network error is transient, so Run keeps retrying until
                                    // the budget is spent and then rethrows it.
                                    throw HttpError(HttpError::Kind::Network, "refused");
                                }),
                     HttpError);
        milliseconds waited{0};
        for (const auto w : slept) waited += w;
        EXPECT_EQ(waited, budget);
        // There is one call before each sleep, plus the call after the last sleep.
        EXPECT_EQ(calls, static_cast<int>(slept.size()) + 1);
        if (budget == 0ms) {
            EXPECT_EQ(calls, 1);
        }
    }
    // The service's ask is never cut short: while some budget is left it is waited in full (up
    // to maxRetryAfter), since an earlier attempt would only be refused again.
    RetryOptions options;
    options.budget = 10s;
    RetryPolicy policy(options);
    // With 8s of a 10s budget waited, 2s is left and a 2s ask fits. A 60s ask is still granted
    // whole, past the budget, because the default maxRetryAfter allows it. With the full 10s
    // waited, even a 1s ask gives nullopt.
    EXPECT_EQ(policy.NextDelay(2, 8s, 2s), milliseconds(2s));
    EXPECT_EQ(policy.NextDelay(2, 8s, 60s), milliseconds(60s));
    EXPECT_EQ(policy.NextDelay(2, 10s, 1s), std::nullopt);
}

// firstDelay and maxDelay are tiny, so a wait of 30s can only have come from the Retry-After.
TEST(RetryPolicyTest, RetryAfterReplacesTheBackoffWithinLimits) {
    RetryOptions options;
    options.firstDelay = 10ms;
    options.maxDelay = 20ms;
    options.maxRetryAfter = 60s;
    options.budget = 100s;
    RetryPolicy policy(options);
    EXPECT_EQ(policy.NextDelay(1, 0ms, 30s), milliseconds(30s));
    // A zero ask gives a zero wait rather than falling back to the backoff.
    EXPECT_EQ(policy.NextDelay(1, 0ms, 0ms), 0ms);
    EXPECT_EQ(policy.NextDelay(1, 0ms, 61s), std::nullopt);  // asks for more than we wait
    EXPECT_EQ(policy.NextDelay(2, 100s, 1s), std::nullopt);  // budget spent
}

// Transient: network, timeout and stall errors, statuses 500, 503, 429 and 408, a 403 that carries
// a Retry-After, and a plain runtime_error such as a short body. Final: aborts, other 4xx
// statuses, JSON errors and logic errors.
TEST(RetryPolicyTest, ClassifiesFailures) {
    struct Case {
        std::exception_ptr error;
        bool transient;
        const char* what;
    } cases[] = {
        {std::make_exception_ptr(HttpError(HttpError::Kind::Network, "x")), true, "network"},
        {std::make_exception_ptr(HttpError(HttpError::Kind::Timeout, "x")), true, "timeout"},
        {std::make_exception_ptr(HttpError(HttpError::Kind::Stalled, "x")), true, "stalled"},
        {std::make_exception_ptr(HttpError(HttpError::Kind::Aborted, "x")), false, "aborted"},
        {std::make_exception_ptr(HttpError(HttpError::Kind::Status, "x", 500)), true, "500"},
        {std::make_exception_ptr(HttpError(HttpError::Kind::Status, "x", 503)), true, "503"},
        {std::make_exception_ptr(HttpError(HttpError::Kind::Status, "x", 429)), true, "429"},
        {std::make_exception_ptr(HttpError(HttpError::Kind::Status, "x", 408)), true, "408"},
        {std::make_exception_ptr(HttpError(HttpError::Kind::Status, "x", 404)), false, "404"},
        {std::make_exception_ptr(HttpError(HttpError::Kind::Status, "x", 401)), false, "401"},
        {std::make_exception_ptr(HttpError(HttpError::Kind::Status, "x", 403)), false, "403"},
        {std::make_exception_ptr(RetryAfterError("x", 403, 5s)), true, "403 with Retry-After"},
        {std::make_exception_ptr(JsonError("x")), false, "json"},
        {std::make_exception_ptr(std::invalid_argument("x")), false, "logic"},
        {std::make_exception_ptr(std::runtime_error("short body")), true, "runtime"},
    };
    // IsTransient takes an exception_ptr, so each case is built with make_exception_ptr.
    for (const auto& c : cases) EXPECT_EQ(IsTransient(c.error), c.transient) << c.what;
}

// A failing response with a Retry-After header throws RetryAfterError carrying the status and the
// parsed wait. Without the header it throws a plain HttpError. Any 2xx, such as 206, passes.
TEST(RetryPolicyTest, StatusRefusalsKeepTheirRetryAfter) {
    HttpResponse busy;
    busy.status = 503;
    busy.headers = {{"retry-after", "7"}};
    try {
        EnsureSuccessKeepingRetryAfter(busy);
        FAIL() << "no throw";
    } catch (const RetryAfterError& e) {
        EXPECT_EQ(e.Status(), 503);
        EXPECT_EQ(e.Wait(), 7s);
    }
    HttpResponse plain;
    plain.status = 503;
    try {
        EnsureSuccessKeepingRetryAfter(plain);
        FAIL() << "no throw";
    } catch (const RetryAfterError&) {
        FAIL() << "no Retry-After was sent";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.Status(), 503);
    }
    HttpResponse ok;
    ok.status = 206;
    EXPECT_NO_THROW(EnsureSuccessKeepingRetryAfter(ok));
}

// Five attempts and a backoff of 1 to 2ms keep the real waits in the Run tests close to zero.
RetryOptions Quick() {
    RetryOptions options;
    options.maxAttempts = 5;
    options.firstDelay = 1ms;
    options.maxDelay = 2ms;
    return options;
}

// Attempts are numbered from 1 and passed in. The two failing attempts are reported with their
// number, the maxAttempts limit, the error's message and the delay before the next try. The third
// attempt's return value becomes Run's result.
TEST(RetryPolicyTest, RunRetriesTransientFailuresAndReportsEach) {
    RetryPolicy policy(Quick());
    std::vector<RetryPolicy::Failure> failures;
    int calls = 0;
    const int result = policy.Run(
        std::stop_token{},
        [&](int attempt) {
            EXPECT_EQ(attempt, ++calls);
            if (attempt < 3) throw HttpError(HttpError::Kind::Status, "HTTP status 500", 500);
            return 42;
        },
        [&](const RetryPolicy::Failure& f) { failures.push_back(f); });
    EXPECT_EQ(result, 42);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].attempt, 1);
    EXPECT_EQ(failures[1].attempt, 2);
    EXPECT_EQ(failures[1].maxAttempts, 5);
    EXPECT_EQ(failures[1].message, "HTTP status 500");
    EXPECT_TRUE(failures[1].nextDelay);
}

TEST(RetryPolicyTest, RunGivesUpOnRefusalsAndAfterTheLastAttempt) {
    RetryPolicy policy(Quick());
    int calls = 0;
    // last starts as a value, so the check proves the callback really set it to nullopt.
    std::optional<std::chrono::milliseconds> last = 1ms;
    EXPECT_THROW(policy.Run(
                     std::stop_token{},
                     [&](int) -> int {
                         ++calls;
                         throw HttpError(HttpError::Kind::Status, "HTTP status 404", 404);
                     },
                     [&](const RetryPolicy::Failure& f) { last = f.nextDelay; }),
                 HttpError);
    // A 404 is final: Run reports it with no next delay and rethrows it after a single call.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last, std::nullopt);

    calls = 0;
    EXPECT_THROW(policy.Run(std::stop_token{},
                            [&](int) -> int {
                                ++calls;
                                throw std::runtime_error("cut short");
                            }),
                 std::runtime_error);
    // A runtime_error is transient, so all five attempts are spent before the last error is
    // rethrown.
    EXPECT_EQ(calls, 5);
}

// The callback runs before the wait, so requesting the stop there ends the hour-long sleep at
// once, and Run throws RetryStopped instead of trying again.
TEST(RetryPolicyTest, AStopEndsTheWaitAtOnce) {
    RetryOptions options = Quick();
    options.firstDelay = 1h;  // the test would hang if the stop were not heard
    options.maxDelay = 1h;
    RetryPolicy policy(options);
    std::stop_source stop;
    int calls = 0;
    EXPECT_THROW(policy.Run(
                     stop.get_token(),
                     [&](int) -> int {
                         ++calls;
                         throw HttpError(HttpError::Kind::Network, "reset");
                     },
                     [&](const RetryPolicy::Failure&) { stop.request_stop(); }),
                 RetryStopped);
    EXPECT_EQ(calls, 1);
    // An attempt that fails after the stop gives its own error, without another attempt.
    calls = 0;
    // The stop requested during the first run is still in effect for this token.
    EXPECT_THROW(policy.Run(stop.get_token(),
                            [&](int) -> int {
                                ++calls;
                                throw HttpError(HttpError::Kind::Aborted, "cancelled");
                            }),
                 HttpError);
    EXPECT_EQ(calls, 1);
    // A stop before the wait starts ends it without sleeping too.
    EXPECT_FALSE(SleepFor(1h, stop.get_token()));
    // With a zero wait and a token that is never stopped, SleepFor returns true at once.
    EXPECT_TRUE(SleepFor(0ms, std::stop_token{}));
}

}  // namespace
}  // namespace veltra
