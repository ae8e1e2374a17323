/*
 * Parses the reset moment the service reports in several text forms and guards every download send
 * against the service's rate limit. SendAsync reads the two shared records (anonymous and token),
 * refreshes both from "/rate_limit" when either is missing or past its reset, and waits when
 * neither client may send. It then streams through the chosen client, and its header callback both
 * decrements the count and turns a rate-limit refusal into a stored record and another turn.
 * Records are swapped whole under the mutex while their counts drop atomically in place, so a
 * holder of an older pointer still sees one consistent reset moment.
 */
#include "release/rate_limit_guard.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

#include "app/logger.h"
#include "app/stop_wait.h"
#include "release/github_manager.h"
#include "release/json_conventions.h"

namespace veltra {
namespace {

// Narrows the view rather than copying; the cast to unsigned char keeps std::isspace defined for
// bytes above 0x7F.
std::string_view Trim(std::string_view s) {
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// False for an empty view, so an empty text is never taken as a count of seconds.
bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A civil date and time through the ISO reader (which validates it).
std::optional<platform::FileTime> FromCivil(int y, int mo, int d, int h, int mi, int s,
                                            const char* zone) {
    char buf[64];
    // snprintf truncates instead of writing past the buffer when the fields are unusually wide.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%s", y, mo, d, h, mi, s, zone);
    platform::FileTime t = 0;
    // nullopt whenever the ISO reader refuses the rebuilt text.
    if (!json::ParseIso8601(buf, t)) return std::nullopt;
    return t;
}

std::optional<platform::FileTime> ParseRfc1123(const std::string& text) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char month[4] = {}, zone[4] = {};
    int d = 0, y = 0, h = 0, mi = 0, s = 0, used = 0;
    char wd[5] = {};
    // %n does not count toward sscanf's result, hence 8 fields; comparing `used` with the text
    // size refuses trailing text. %4s takes the weekday with its comma, so it must be exactly four
    // characters ending in ','.
    if (std::sscanf(text.c_str(), "%4s %d %3s %d %d:%d:%d %3s%n", wd, &d, month, &y, &h, &mi, &s,
                    zone, &used) != 8 ||
        static_cast<std::size_t>(used) != text.size() || std::strcmp(zone, "GMT") != 0 ||
        std::strlen(wd) != 4 || wd[3] != ',') {
        return std::nullopt;
    }
    for (int m = 0; m < 12; ++m) {
        // Month names compare case-sensitively, so "jan" is refused; the GMT zone is passed on as
        // Z.
        if (std::strcmp(month, kMonths[m]) == 0) return FromCivil(y, m + 1, d, h, mi, s, "Z");
    }
    return std::nullopt;
}

// "M/d/yyyy h:mm[:ss] [AM|PM]" or "d.M.yyyy H:mm[:ss]", local time.
std::optional<platform::FileTime> ParseCultureDate(const std::string& text) {
    int a = 0, b = 0, y = 0, h = 0, mi = 0, s = 0, used = 0;
    char sep = 0;
    // A first probe reads only the leading number and the separator to choose the field order: '/'
    // means month first, '.' means day first.
    if (std::sscanf(text.c_str(), "%d%c%d", &a, &sep, &b) != 3 || (sep != '/' && sep != '.'))
        return std::nullopt;
    const std::string pattern = sep == '/' ? "%d/%d/%d %d:%d%n" : "%d.%d.%d %d:%d%n";
    // `used` is set only once hours and minutes were read, so it marks where the optional seconds
    // begin.
    if (std::sscanf(text.c_str(), pattern.c_str(), &a, &b, &y, &h, &mi, &used) != 5)
        return std::nullopt;
    std::string_view rest = std::string_view(text).substr(static_cast<std::size_t>(used));
    if (!rest.empty() && rest.front() == ':') {
        int n = 0;
        // Seconds are read from a copy because the view has no terminating null; `n` then skips
        // past them.
        if (std::sscanf(std::string(rest).c_str(), ":%d%n", &s, &n) != 1) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    rest = Trim(rest);
    if (sep == '/') {
        // 12-hour clock: 12 PM stays 12 and 1 to 11 PM add 12 (3 PM gives 15); 12 AM becomes 0.
        // With a marker, an hour of 0 or above 12 is refused; without one the hour is used as
        // read.
        if (rest == "PM" || rest == "pm") {
            if (h < 1 || h > 12) return std::nullopt;
            h = h == 12 ? 12 : h + 12;
        } else if (rest == "AM" || rest == "am") {
            if (h < 1 || h > 12) return std::nullopt;
            h = h == 12 ? 0 : h;
        } else if (!rest.empty()) {
            return std::nullopt;
        }
        // Slash form: `a` is the month and `b` the day; the empty zone leaves the text as local
        // time.
        return FromCivil(y, a, b, h, mi, s, "");
    }
    // The dotted form takes no AM/PM marker, so any leftover text refuses it.
    if (!rest.empty()) return std::nullopt;
    return FromCivil(y, b, a, h, mi, s, "");
}

}  // namespace

// The forms are tried in order (bare seconds, ISO 8601, ISO with a space for 'T', RFC 1123, then
// the two general forms), and the first that fits wins.
std::optional<platform::FileTime> ParseRateLimitReset(std::string_view raw) {
    const std::string_view text = Trim(raw);
    if (text.empty()) return std::nullopt;
    // The service's own form: seconds since the Unix epoch.
    if (AllDigits(text) && text.size() <= 12) {
        // Twelve digits of seconds do not fit 64 bits of ticks; the far future stays far.
        const auto seconds = std::stoll(std::string(text));
        // The largest second count whose tick value still fits FileTime; the clamp keeps the
        // multiplication from overflowing.
        constexpr auto kMaxSeconds =
            std::numeric_limits<platform::FileTime>::max() / platform::kTicksPerSecond;
        return static_cast<platform::FileTime>(std::min<long long>(seconds, kMaxSeconds)) *
               platform::kTicksPerSecond;
    }
    platform::FileTime t = 0;
    if (json::ParseIso8601(text, t)) return t;
    std::string spaced(text);
    // Only a space at index 10, just after a yyyy-MM-dd date, is replaced, so "yyyy-MM-dd
    // HH:mm:ss" becomes ISO form.
    if (const auto space = spaced.find(' '); space == 10) {
        spaced[space] = 'T';
        if (json::ParseIso8601(spaced, t)) return t;
    }
    if (auto v = ParseRfc1123(std::string(text))) return v;
    return ParseCultureDate(std::string(text));
}

// preferAnonymous_ starts from the options and afterwards changes only through SetPreferAnonymous;
// options_.preferAnonymous keeps its first value.
RateLimitGuard::RateLimitGuard(HttpClient& anonymousDownloadClient, HttpClient& tokenDownloadClient,
                               RateLimitOptions options)
    : anonymousClient_(anonymousDownloadClient),
      tokenClient_(tokenDownloadClient),
      options_(std::move(options)),
      preferAnonymous_(options_.preferAnonymous) {}

RateLimitGuard::~RateLimitGuard() = default;

RateLimitInfo RateLimitGuard::GetRateLimitsAsync(HttpClient& client, std::stop_token stop) {
    HttpRequest request{"GET", options_.apiBaseUrl + "/rate_limit", {}, {}};
    request.stop = std::move(stop);
    // A failure status throws here, so Refresh stores nothing for that client.
    const HttpResponse res = client.SendChecked(request);
    RateLimitInfo info;
    if (const auto remaining = res.Header("x-ratelimit-remaining")) {
        info.Remaining = ParseRateLimitCount(*remaining).value_or(0);
    }
    // Reset defaults to now, so a reply without the header makes the record expire at once and the
    // next send refreshes again.
    info.Reset = platform::NowUtc();
    if (const auto reset = res.Header("x-ratelimit-reset")) {
        if (const auto parsed = ParseRateLimitReset(*reset)) info.Reset = *parsed;
    }
    return info;
}

void RateLimitGuard::WaitForLimitsAsync(const RateLimitInfo& info, std::stop_token stop) {
    // A nonzero count is a caller error and raises std::invalid_argument.
    if (info.Remaining != 0) throw std::invalid_argument("info.Remaining == 0");
    // The tick difference is multiplied by 100, which treats a tick as 100 ns: a reset 30 s ahead
    // is 300,000,000 ticks, which is 30 s of nanoseconds, and the 10 s default margin makes the
    // sleep 40 s.
    const auto delay =
        std::chrono::nanoseconds((info.Reset - platform::NowUtc()) * 100) + options_.margin;
    // A reset more than the margin in the past returns without logging or telling the observer.
    if (delay.count() <= 0) return;
    Logger::Warn("Rate limit exceeded. Waiting for reset until: {0}",
                 platform::FormatUserDateTime(info.Reset));
    // The observer hears the reset moment before the sleep; Resume tells it nullopt on every exit,
    // including the stop's exception.
    if (onWait_) onWait_(info.Reset);
    struct Resume {
        const std::function<void(std::optional<platform::FileTime>)>& onWait;
        ~Resume() {
            if (onWait) onWait(std::nullopt);
        }
    } resume{onWait_};
    // A false result is treated as a stop, and the HttpError is thrown while Resume still runs
    // during unwinding.
    if (!SleepFor(delay, stop))
        throw HttpError(HttpError::Kind::Aborted, "The wait for the rate limit was stopped.");
}

RateLimitGuard::RecordPtr RateLimitGuard::Load(bool token) const {
    // Hands out a copy of the shared pointer, so the caller keeps the record alive after Store
    // replaces it.
    std::lock_guard lock(mutex_);
    return token ? tokenLimits_ : anonymousLimits_;
}

void RateLimitGuard::Store(bool token, const RateLimitInfo& info) {
    // Built before the lock is taken, so the critical section is only a pointer swap; senders
    // holding the old record keep decrementing that one.
    auto record = std::make_shared<Record>(info.Remaining, info.Reset);
    std::lock_guard lock(mutex_);
    (token ? tokenLimits_ : anonymousLimits_) = std::move(record);
}

std::optional<RateLimitInfo> RateLimitGuard::Snapshot(const RecordPtr& r) {
    // Null before the first Refresh; the count read may drop right after.
    if (!r) return std::nullopt;
    return RateLimitInfo{r->remaining.load(), r->reset};
}

std::optional<RateLimitInfo> RateLimitGuard::AnonymousLimits() const {
    return Snapshot(Load(false));
}
std::optional<RateLimitInfo> RateLimitGuard::TokenLimits() const {
    return Snapshot(Load(true));
}

void RateLimitGuard::Refresh(std::stop_token stop) {
    // Anonymous first: if its query throws, the token record keeps its older value.
    Store(false, GetRateLimitsAsync(anonymousClient_, stop));
    Store(true, GetRateLimitsAsync(tokenClient_, stop));
}

namespace {

// IsRateLimited for as long as a wait lasts, however it ends.
struct LimitedWhile {
    explicit LimitedWhile(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
    ~LimitedWhile() { flag_ = false; }
    LimitedWhile(const LimitedWhile&) = delete;
    LimitedWhile& operator=(const LimitedWhile&) = delete;

private:
    std::atomic<bool>& flag_;
};

}  // namespace

HttpClient::StreamResult RateLimitGuard::SendAsync(const HttpRequest& request,
                                                   const HttpClient::HeadersCallback& onHeaders,
                                                   const HttpClient::BodyCallback& onBody) {
    // Read once, so a SetPreferAnonymous during this call takes effect from the next request on.
    const bool prefer = preferAnonymous_.load();
    RecordPtr anonymous = Load(false), token = Load(true);
    const platform::FileTime now = platform::NowUtc();
    // Both records are refreshed together when either is missing or past its reset; once Refresh
    // returns, both pointers are set.
    if (!anonymous || !token || now > anonymous->reset || now > token->reset) {
        Refresh(request.stop);
        anonymous = Load(false);
        token = Load(true);
    }
    // Waits only when no client may send, and the anonymous count matters only while preferred:
    // with prefer, anonymous 0 and token 5, it sends at once; without prefer, token 0 waits even
    // while anonymous has requests left.
    if (!((prefer && anonymous->remaining.load() != 0) || token->remaining.load() != 0)) {
        // On equal reset moments the token record is the one waited on.
        const RecordPtr& chosen = prefer && anonymous->reset < token->reset ? anonymous : token;
        {
            LimitedWhile limited(rateLimited_);
            // A literal 0 meets the wait's precondition without reading the atomic count again.
            WaitForLimitsAsync(RateLimitInfo{0, chosen->reset}, request.stop);
        }
        // The loop then sends even if the refreshed counts are still 0, and a refusal is handled
        // there.
        Refresh(request.stop);
    }

    // `refusals` bounds how many refusals are intercepted. Once it reaches maxRefusedRetries (3 by
    // default), the refusal's headers go to the caller like any other response.
    for (int refusals = 0;; ++refusals) {
        // Loaded again every turn, so a refusal stored for the anonymous record moves the next
        // turn to the token client.
        const bool useAnonymous = prefer && Load(false)->remaining.load() != 0;
        HttpClient& client = useAnonymous ? anonymousClient_ : tokenClient_;
        std::optional<RateLimitInfo> refused;
        // Returning false is how a refusal is kept from the caller's onHeaders; `refused` then
        // tells the loop to try again.
        const HttpClient::HeadersCallback counted = [&](const HttpResponse& head) {
            // The send has completed: count it against the client's current record.
            if (auto record = Load(!useAnonymous)) record->remaining.fetch_sub(1);
            if (refusals < options_.maxRefusedRetries &&
                (head.status == 403 || head.status == 429)) {
                // The service refuses for its rate limit with "retry-after" or an exhausted count;
                // any other 403 is an ordinary failure for the caller.
                const auto retryAfter = head.Header("retry-after");
                const auto remaining = head.Header("x-ratelimit-remaining");
                // Only an explicit count of 0 counts as exhausted; an absent or unreadable header
                // does not.
                const bool exhausted =
                    remaining && ParseRateLimitCount(*remaining) == std::optional<std::int64_t>(0);
                if (retryAfter || exhausted) {
                    platform::FileTime reset = platform::NowUtc();
                    if (const auto header = head.Header("x-ratelimit-reset")) {
                        // The reset header is taken only together with an exhausted count;
                        // otherwise the reset stays now.
                        if (const auto parsed = ParseRateLimitReset(*header); parsed && exhausted)
                            reset = *parsed;
                    }
                    if (retryAfter) {
                        if (const auto seconds = ParseRateLimitCount(*retryAfter);
                            seconds && *seconds > 0) {
                            // The later moment wins: a reset 5 s ahead with retry-after 30 gives
                            // now plus 30 s.
                            reset = std::max(
                                reset, platform::NowUtc() + *seconds * platform::kTicksPerSecond);
                        }
                    }
                    refused = RateLimitInfo{0, reset};
                    return false;
                }
            }
            return onHeaders ? onHeaders(head) : true;
        };
        HttpClient::StreamResult result = client.Stream(request, counted, onBody);
        // Any response that was not refused, success or failure, goes back to the caller
        // unchanged.
        if (!refused) return result;
        // The used client's record becomes count 0 until the refusal's reset, steering other
        // senders away from that client.
        Store(!useAnonymous, *refused);
        // The anonymous client refused (its allowance spent by other senders, or by this
        // launcher's own concurrent transfers): the token client may still have requests, and
        // the next turn takes it instead of sitting out the anonymous reset.
        if (useAnonymous && Load(true)->remaining.load() != 0) continue;
        {
            LimitedWhile limited(rateLimited_);
            // The refused client's own reset is waited for, not the other client's; its Remaining
            // is 0, so the precondition holds.
            WaitForLimitsAsync(*refused, request.stop);
        }
        // Both records are fetched again before the next turn.
        Refresh(request.stop);
    }
}

}  // namespace veltra
