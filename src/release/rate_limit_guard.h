#pragma once
// The guard every asset download request passes: it keeps the remaining request counts of the
// anonymous and the token download client, picks the client, and when neither may send it waits
// for the service's reset with IsRateLimited raised (the home page shows it).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "release/http_client.h"

namespace veltra {

struct RateLimitInfo {
    std::int64_t Remaining = 0;
    platform::FileTime Reset = 0;  // UTC ticks; shown in local time
};

struct RateLimitOptions {
    std::string apiBaseUrl;
    bool preferAnonymous = false;
    // Waits end this long after the reset moment.
    std::chrono::milliseconds margin{10'000};
    // How many times one request is sent again after the service refused it for its rate limit.
    int maxRefusedRetries = 3;
};

// "x-ratelimit-reset": seconds since the Unix epoch (what the service sends), or a date-time text
// (ISO 8601 with or without offset, RFC 1123, or the general "M/d/yyyy h:mm:ss tt" and
// "dd.MM.yyyy HH:mm:ss" forms); a text without zone is local time. nullopt when none fits.
std::optional<platform::FileTime> ParseRateLimitReset(std::string_view text);

class RateLimitGuard {
public:
    // The clients are the download manager's two download clients; they outlive the guard.
    RateLimitGuard(HttpClient& anonymousDownloadClient, HttpClient& tokenDownloadClient,
                   RateLimitOptions options);
    ~RateLimitGuard();
    RateLimitGuard(const RateLimitGuard&) = delete;
    RateLimitGuard& operator=(const RateLimitGuard&) = delete;

    // Queries "/rate_limit" with `client`. Missing or unreadable headers give Remaining 0 and
    // Reset now; a non-success status throws HttpError.
    RateLimitInfo GetRateLimitsAsync(HttpClient& client, std::stop_token stop = {});
    // Sleeps until `info.Reset` + margin, logging the warning first; returns at once when that
    // moment has passed. Requires info.Remaining == 0. A stop ends the wait with
    // HttpError(Aborted).
    void WaitForLimitsAsync(const RateLimitInfo& info, std::stop_token stop = {});

    // The guarded send: refreshes the records when needed, waits while both clients are
    // exhausted, sends with the chosen client and decrements its count once the response
    // headers are in. `onHeaders`/`onBody` are those of HttpClient::Stream. The request's stop
    // ends its waits and its requests alike, with HttpError(Aborted).
    HttpClient::StreamResult SendAsync(const HttpRequest& request,
                                       const HttpClient::HeadersCallback& onHeaders,
                                       const HttpClient::BodyCallback& onBody);

    bool IsRateLimited() const noexcept { return rateLimited_.load(); }
    // Whether the anonymous client may be taken (turned off for a private repository).
    void SetPreferAnonymous(bool prefer) noexcept { preferAnonymous_ = prefer; }
    std::optional<RateLimitInfo> AnonymousLimits() const;
    std::optional<RateLimitInfo> TokenLimits() const;
    // `observer` is told the reset moment when requests begin to wait for it, and nullopt when
    // they go again. Set it before the first request.
    void OnWait(std::function<void(std::optional<platform::FileTime>)> observer) {
        onWait_ = std::move(observer);
    }

private:
    struct Record {
        std::atomic<std::int64_t> remaining;
        platform::FileTime reset;
        Record(std::int64_t r, platform::FileTime t) : remaining(r), reset(t) {}
    };
    using RecordPtr = std::shared_ptr<Record>;

    void Refresh(std::stop_token stop);
    RecordPtr Load(bool token) const;
    void Store(bool token, const RateLimitInfo& info);
    static std::optional<RateLimitInfo> Snapshot(const RecordPtr& r);

    HttpClient& anonymousClient_;
    HttpClient& tokenClient_;
    RateLimitOptions options_;
    mutable std::mutex mutex_;
    RecordPtr anonymousLimits_;
    RecordPtr tokenLimits_;
    std::atomic<bool> rateLimited_{false};
    std::function<void(std::optional<platform::FileTime>)> onWait_;
    std::atomic<bool> preferAnonymous_;
};

}  // namespace veltra
