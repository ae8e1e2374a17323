#pragma once
// The client of the hosting service's REST API: reads the release tagged OBT and its index.json
// once, in the background, and answers how many bytes an index entry occupies in the release.
// The download manager derives from it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "release/http_client.h"
#include "release/records.h"
#include "release/retry_policy.h"

namespace veltra {

struct Settings;

// Why the release could not be read, for the player: each has its own text and next step (the
// window and the CLI word it at their edge).
enum class ReleaseFailure {
    Other,          // worded by the message alone
    NotConfigured,  // the settings name no repository
    NotFound,  // no such repository, or it has no release tagged OBT (or the token cannot see it)
    TokenRefused,  // the access token was refused (401) or has no access (403)
    RateLimited,   // the service's request limit is used up until `ResetTime`
    Unreachable,   // no answer from `Host`: offline, a wrong address, a firewall
    ServerError,   // `Host` answered with a server error (5xx)
    NoIndex,       // the release has no index.json
    BadIndex,      // index.json could not be read
};

// A failure of the release client worded by the launcher itself; the message is for the log.
class ReleaseError : public std::runtime_error {
public:
    explicit ReleaseError(const std::string& what, ReleaseFailure reason = ReleaseFailure::Other)
        : std::runtime_error(what), reason_(reason) {}
    ReleaseError(ReleaseFailure reason, const std::string& what, std::string host,
                 std::optional<platform::FileTime> resetTime = std::nullopt)
        : std::runtime_error(what),
          reason_(reason),
          host_(std::move(host)),
          resetTime_(resetTime) {}

    ReleaseFailure Reason() const noexcept { return reason_; }
    // The host that answered or did not ("api.github.com", "127.0.0.1:8080").
    const std::string& Host() const noexcept { return host_; }
    // When the rate limit ends (UTC ticks), when the service said.
    std::optional<platform::FileTime> ResetTime() const noexcept { return resetTime_; }

private:
    ReleaseFailure reason_;
    std::string host_;
    std::optional<platform::FileTime> resetTime_;
};

// The host and port of an address ("https://api.github.com/x" gives "api.github.com").
std::string HostOf(std::string_view url);

// The start-up read's reason for a response that is no success (401, 403, 404, 429, 5xx, ...).
ReleaseError ReleaseErrorFor(const HttpResponse& response, const std::string& what);
// The same for a failure of the request itself: no answer becomes Unreachable; anything else
// is returned as it was.
std::exception_ptr AsReleaseError(std::exception_ptr error, const std::string& apiBaseUrl);

struct GithubSettings {
    std::string accessToken;  // secret, never logged
    std::string repository;   // owner/name
    std::string apiBaseUrl = "https://api.github.com";
    bool preferAnonymous = false;
    std::chrono::milliseconds apiTimeout{15'000};
    std::chrono::milliseconds downloadTimeout{3'600'000};
    // A download that receives nothing for this long fails.
    std::chrono::milliseconds stallLimit{60'000};
    // How long after a rate-limit reset a waiting download goes on.
    std::chrono::milliseconds rateLimitMargin{10'000};
    // Pinned signing keys of index.json (empty: no signature required).
    std::vector<std::string> indexPublicKeys;
    // The player accepts an older or expired index.
    bool allowDowngrade = false;
    // Where the highest accepted index version is kept (empty: not tracked).
    std::string acceptedVersionsFile;
    // How failed requests (release, index and asset reads) are tried again.
    RetryOptions retry;

    static GithubSettings From(const Settings& settings, bool preferAnonymous);
};

class GithubManager {
public:
    // Builds the API clients and starts the start-up read (release, then index) on a thread of
    // its own; returns at once.
    explicit GithubManager(GithubSettings settings);
    // Stops the start-up read (its request ends within about a second) and joins its thread.
    virtual ~GithubManager();
    GithubManager(const GithubManager&) = delete;
    GithubManager& operator=(const GithubManager&) = delete;

    // The one stop of this client and of everything it serves: the start-up read, the waits
    // between attempts, and (in the download manager) rate-limit waits, asset requests and the
    // download run. Stopped once, it stays stopped: nothing is sent afterwards.
    std::stop_token StopToken() const noexcept { return startup_.get_stop_token(); }

    // Completes with the start-up read; a failed read fails every call with the same error.
    std::shared_future<void> WaitAsync() const { return initialization; }

    // Bytes of the entry `name` in the release: the sum of its parts, else its single asset.
    // No asset: 0 with `silent`, else ReleaseError "Github asset is null. Name: <name>".
    // Waits for the start-up read (and fails with it).
    std::int64_t Size(const std::string& name, bool silent = false);
    // The same for an index entry, through the asset names it lists (`asset`, `parts`).
    std::int64_t Size(const IndexData& entry, bool silent = false);

    // The API client for the next request: the token client, or with preferAnonymous the
    // anonymous one while "/rate_limit" says it has requests left (one query per call).
    HttpClient& GetClient();
    // The anonymous client may be taken (preferAnonymous, until the repository turns out to be
    // private).
    bool PrefersAnonymous() const noexcept { return preferAnonymous.load(); }
    // An anonymous read answered 404 where the token's did not: from then on every API request
    // carries the token.
    bool IsPrivateRepository() const noexcept { return privateRepository.load(); }
    // Reads the release tagged OBT of `repository` into `release`; transient failures are tried
    // again by the retry policy.
    void ReadRelease(const std::string& repository);
    // Reads the asset "index.json" into `index`, with retries like ReadRelease. Without it:
    // nothing with `silent`, else ReleaseError "Can't find index.json file in release.". With
    // pinned keys, "index.json.sig" is read too; an index that is unsigned, wrongly signed, expired
    // or older than the one accepted before raises IndexRefusedError and leaves `index` as it was.
    void ReadConfig(bool silent = false);
    // Sends `request` with the retry policy's attempts; a final refusal by status becomes the
    // ReleaseError worded from `what` (an exhausted rate limit at once).
    HttpResponse ReadWithRetries(const HttpRequest& request, const std::string& what,
                                 const char* logWhat);

    // Read these only after WaitAsync has completed.
    const GithubRelease& Release() const { return release; }
    const IndexFiles& Index() const { return index; }
    // The accepted index's `version` (none for a version 1 index).
    std::optional<std::int64_t> IndexVersion() const { return indexVersion; }
    const GithubSettings& Config() const { return settings; }

    // The per-client options of the four clients.
    static HttpClientOptions ApiClientOptions(const GithubSettings& settings, bool withToken);
    static HttpClientOptions DownloadClientOptions(const GithubSettings& settings, bool withToken);

protected:
    GithubSettings settings;
    HttpClient anonymousClient;
    HttpClient tokenClient;
    GithubRelease release;
    IndexFiles index;
    std::optional<std::int64_t> indexVersion;
    std::atomic<bool> preferAnonymous;
    std::atomic<bool> privateRepository{false};
    RetryPolicy retryPolicy;
    std::shared_future<void> initialization;

    // The stop behind StopToken (copies share its state).
    std::stop_source StopSource() noexcept { return startup_.get_stop_source(); }

private:
    // The start-up read, on startup_.
    void ReadAtStart(std::promise<void> done);

    // Runs the start-up read; its stop state is this client's one stop. Last: stopped and
    // joined before the fields it reads go away.
    std::jthread startup_;
};

// The largest index.json the launcher reads.
inline constexpr std::uint64_t kMaxIndexBytes = 64ULL * 1024 * 1024;

// "x-ratelimit-remaining": a decimal signed 64-bit integer, white space and a sign allowed.
std::optional<std::int64_t> ParseRateLimitCount(std::string_view text);

}  // namespace veltra
