#pragma once
// The one retry policy of every request the launcher sends (release read, index read, asset
// transfers, uploads): exponential backoff with jitter, the service's Retry-After honoured, and a
// budget that rides out a minute-long outage. Waits end at once when the stop token fires.
//
//   RetryPolicy policy;
//   auto body = policy.Run(stop, [&](int attempt) { return client.Send(request); },
//                          [&](const RetryPolicy::Failure& f) { log(f); });
//
// Only transient failures are retried (network errors, time-outs, stalls, 408, 425, 429, 5xx, and
// a status that carries Retry-After); a refusal such as 404 or 401 is thrown at once.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/stop_wait.h"
#include "release/http_client.h"

namespace veltra {

struct RetryOptions {
    // Attempts in all, the first one included.
    int maxAttempts = 12;
    // Wait after the first failure; each further failure doubles it, up to maxDelay.
    std::chrono::milliseconds firstDelay{1'000};
    std::chrono::milliseconds maxDelay{30'000};
    // Waiting after which the policy gives up (0: one attempt). Its own backoff is cut to what is
    // left, so those waits never sum to more; a Retry-After asked while some is left is waited in
    // full. With the defaults, the waits of 11 failures sum to at least 105 s even with the
    // lowest jitter: a 60 s outage is ridden out.
    std::chrono::milliseconds budget{180'000};
    // The longest wait the service may ask for with Retry-After; longer asks give up.
    std::chrono::milliseconds maxRetryAfter{300'000};
    // Jitter source; 0 seeds from the system.
    std::uint64_t seed = 0;
    // How a wait between attempts is slept: false when the stop ended it. Empty: SleepFor. Tests
    // put a recorder here to see the delays without waiting them out.
    std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
};

// A refusal by status whose response named how long to wait ("Retry-After").
class RetryAfterError : public HttpError {
public:
    RetryAfterError(const std::string& what, long status, std::chrono::milliseconds wait)
        : HttpError(Kind::Status, what, status), wait_(wait) {}
    std::chrono::milliseconds Wait() const noexcept { return wait_; }

private:
    std::chrono::milliseconds wait_;
};

// The operation was stopped through its stop token while it waited to retry.
class RetryStopped : public std::runtime_error {
public:
    RetryStopped() : std::runtime_error("Stopped.") {}
};

// "Retry-After": whole seconds, or an HTTP date (IMF-fixdate) taken against `now`; nullopt when
// neither fits. A date in the past gives 0.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// EnsureSuccess that keeps the service's Retry-After: a non-2xx response with a readable
// Retry-After throws RetryAfterError, any other HttpError(Status).
void EnsureSuccessKeepingRetryAfter(const HttpResponse& response);

// Whether the failure is worth another attempt (see the top of this file). Errors that are not
// HttpError are transient (a body cut short, a length that did not add up), except JSON errors
// and logic errors, which another attempt would only repeat.
bool IsTransient(const std::exception_ptr& error);

class RetryPolicy {
public:
    struct Failure {
        int attempt = 0;  // the attempt that failed, from 1
        int maxAttempts = 0;
        std::string message;
        // The wait before the next attempt; nullopt when the policy gives up.
        std::optional<std::chrono::milliseconds> nextDelay;
    };

    explicit RetryPolicy(RetryOptions options = {});
    RetryPolicy(const RetryPolicy& other) : RetryPolicy(other.options_) {}

    const RetryOptions& Options() const noexcept { return options_; }
    int MaxAttempts() const noexcept { return options_.maxAttempts; }

    // The wait after `failures` failed attempts (from 1) that have already waited `waited` in
    // all, or nullopt when the policy gives up. `retryAfter` is the service's ask, used instead
    // of the backoff (but never less than it asks).
    std::optional<std::chrono::milliseconds> NextDelay(
        int failures, std::chrono::milliseconds waited,
        std::optional<std::chrono::milliseconds> retryAfter);

    // Calls attempt(n) with n = 1, 2, ... until it returns, a failure is not transient, the
    // policy gives up (the last error is rethrown) or `stop` fires (during an attempt that then
    // fails: its error; during a wait: RetryStopped). `onFailure` is told of every failure that
    // the stop did not cause, first.
    // `transient` replaces IsTransient for callers with failures of their own.
    template <class Attempt>
    auto Run(std::stop_token stop, Attempt&& attempt,
             const std::function<void(const Failure&)>& onFailure = {},
             bool (*transient)(const std::exception_ptr&) = &IsTransient) -> decltype(attempt(1)) {
        std::chrono::milliseconds waited{0};
        for (int n = 1;; ++n) {
            std::exception_ptr error;
            try {
                return attempt(n);
            } catch (...) {
                error = std::current_exception();
            }
            // Failed because of the stop (a cancelled request, say): that error is the answer.
            if (stop.stop_requested()) std::rethrow_exception(error);
            Failure failure = Describe(error, n);
            if (transient(error)) failure.nextDelay = NextDelay(n, waited, RetryAfterOf(error));
            if (onFailure) onFailure(failure);
            if (!failure.nextDelay) std::rethrow_exception(error);
            const bool slept = options_.sleep ? options_.sleep(*failure.nextDelay, stop)
                                              : SleepFor(*failure.nextDelay, stop);
            if (!slept || stop.stop_requested()) throw RetryStopped();
            waited += *failure.nextDelay;
        }
    }

private:
    Failure Describe(const std::exception_ptr& error, int attempt) const;
    static std::optional<std::chrono::milliseconds> RetryAfterOf(const std::exception_ptr& error);

    RetryOptions options_;
    std::mutex randomMutex_;
    std::mt19937_64 random_;
};

}  // namespace veltra
