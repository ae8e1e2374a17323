/*
 * Turns a service's "Retry-After" header into a wait, raises a failed response as RetryAfterError
 * when it carries a readable one, sorts failures into worth retrying or not, and computes each
 * wait of RetryPolicy. The RetryAfterError thrown here is later recognised by IsTransient and read
 * back by RetryAfterOf, so NextDelay can use the service's wait instead of its own backoff. One
 * policy's jitter generator is shared by all its callers under a mutex.
 */
#include "release/retry_policy.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

#include "release/json_conventions.h"

namespace veltra {
namespace {

using std::chrono::milliseconds;

// Only spaces and tabs are trimmed; any other surrounding character makes the value unreadable.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// True only when the whole of s is one number that fits in int; trailing characters fail.
bool ReadNumber(std::string_view s, int& out) {
    if (s.empty()) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (the only date form senders may produce).
std::optional<std::chrono::system_clock::time_point> ParseImfFixdate(std::string_view s) {
    static constexpr std::array<std::string_view, 12> kMonths{
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Fixed positions: in "Sun, 06 Nov 1994 08:49:37 GMT" the day is at 5, month at 8, year at 12
    // and the time at 17, 20 and 23; the weekday name is not checked.
    if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' ||
        s[16] != ' ' || s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
        return std::nullopt;
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!ReadNumber(s.substr(5, 2), day) || !ReadNumber(s.substr(12, 4), year) ||
        !ReadNumber(s.substr(17, 2), hour) || !ReadNumber(s.substr(20, 2), minute) ||
        !ReadNumber(s.substr(23, 2), second))
        return std::nullopt;
    const auto month = std::find(kMonths.begin(), kMonths.end(), s.substr(8, 3));
    if (month == kMonths.end()) return std::nullopt;
    const std::chrono::year_month_day date{
        std::chrono::year(year),
        std::chrono::month(static_cast<unsigned>(month - kMonths.begin() + 1)),
        std::chrono::day(static_cast<unsigned>(day))};
    // ok() rejects dates such as 31 Apr; a second of 60 is allowed for a leap second.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

bool TransientStatus(long status) {
    return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}

}  // namespace

std::optional<milliseconds> ParseRetryAfter(std::string_view value,
                                            std::chrono::system_clock::time_point now) {
    value = Trim(value);
    if (value.empty()) return std::nullopt;
    // An all-digit value is a count of seconds; anything else must be a date.
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // More than a day is as good as "never" for a launcher; clamp before converting.
        if (value.size() > 6) return milliseconds(86'400'000);
        int seconds = 0;
        if (!ReadNumber(value, seconds)) return std::nullopt;
        return milliseconds(static_cast<std::int64_t>(seconds) * 1000);
    }
    const auto when = ParseImfFixdate(value);
    if (!when) return std::nullopt;
    // A date already reached means retry at once.
    if (*when <= now) return milliseconds(0);
    return std::chrono::duration_cast<milliseconds>(*when - now);
}

void EnsureSuccessKeepingRetryAfter(const HttpResponse& response) {
    if (response.IsSuccess()) return;
    // A Retry-After that cannot be read falls through to the plain status error.
    if (const auto header = response.Header("Retry-After")) {
        if (const auto wait = ParseRetryAfter(*header, std::chrono::system_clock::now()))
            throw RetryAfterError("HTTP status " + std::to_string(response.status), response.status,
                                  *wait);
    }
    EnsureSuccess(response);
}

// The catch order matters: RetryAfterError before its base HttpError, and RetryStopped, JsonError
// and logic_error before the catch-all std::exception that would call them transient.
bool IsTransient(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const RetryAfterError&) {
        return true;
    } catch (const HttpError& e) {
        switch (e.GetKind()) {
            case HttpError::Kind::Network:
            case HttpError::Kind::Timeout:
            case HttpError::Kind::Stalled:
                return true;
            case HttpError::Kind::Status:
                return TransientStatus(e.Status());
            case HttpError::Kind::Aborted:
                return false;
        }
        // Reached only for a kind outside the cases above.
        return false;
    } catch (const JsonError&) {
        return false;
    } catch (const std::logic_error&) {
        return false;
    } catch (const RetryStopped&) {
        return false;
    } catch (const std::exception&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The constructor ensures at least one attempt and maxDelay no smaller than firstDelay; seed 0
// draws one from random_device.
RetryPolicy::RetryPolicy(RetryOptions options) : options_(options) {
    if (options_.maxAttempts < 1) options_.maxAttempts = 1;
    if (options_.maxDelay < options_.firstDelay) options_.maxDelay = options_.firstDelay;
    random_.seed(options_.seed != 0 ? options_.seed : std::random_device{}());
}

std::optional<milliseconds> RetryPolicy::NextDelay(int failures, milliseconds waited,
                                                   std::optional<milliseconds> retryAfter) {
    if (failures >= options_.maxAttempts) return std::nullopt;
    milliseconds delay;
    if (retryAfter) {
        if (*retryAfter > options_.maxRetryAfter) return std::nullopt;
        delay = *retryAfter;
    } else {
        // firstDelay * 2^(failures-1), capped; then a random point in its upper half, so
        // players that failed together do not come back together.
        milliseconds base = options_.firstDelay;
        // With firstDelay 1 s and maxDelay 30 s, failures 4 doubles three times to 8 s; failures 6
        // reaches 32 s and is cut to 30 s.
        for (int i = 1; i < failures && base < options_.maxDelay; ++i) base *= 2;
        base = std::min(base, options_.maxDelay);
        // For base 8000 ms, half is 4000 and jitter 0 to 4000, so the delay falls in 4000 to 8000
        // ms.
        const auto half = base.count() / 2;
        std::int64_t jitter = 0;
        // A zero base skips the draw and gives delay 0.
        if (base.count() - half > 0) {
            std::lock_guard lock(randomMutex_);
            jitter = std::uniform_int_distribution<std::int64_t>(0, base.count() - half)(random_);
        }
        delay = milliseconds(half + jitter);
    }
    // Once the budget is spent nothing more is tried. Our own backoff is cut to what is left of
    // it; the service's ask (at most maxRetryAfter) is kept whole: an earlier attempt would only
    // be refused, and giving up would cost the player the transfer.
    if (waited >= options_.budget) return std::nullopt;
    // With budget 180 s and 175 s already waited, a 15 s backoff is cut to 5 s.
    if (!retryAfter) delay = std::min(delay, options_.budget - waited);
    return delay;
}

// nextDelay is left empty here; Run sets it from NextDelay.
RetryPolicy::Failure RetryPolicy::Describe(const std::exception_ptr& error, int attempt) const {
    Failure failure;
    failure.attempt = attempt;
    failure.maxAttempts = options_.maxAttempts;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        failure.message = e.what();
    } catch (...) {
        failure.message = "unknown error";
    }
    return failure;
}

// Rethrowing is the only way to inspect the stored exception's type; any other error gives no
// wait.
std::optional<milliseconds> RetryPolicy::RetryAfterOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const RetryAfterError& e) {
        return e.Wait();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace veltra
