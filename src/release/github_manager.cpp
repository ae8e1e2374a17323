/*
 * Reads a repository's release tagged OBT and then its index.json once, on a thread the
 * constructor starts, and turns HTTP answers into ReleaseError values that carry a reason, the
 * host that answered and, for rate limits, a reset time. ReadAtStart runs ReadRelease and then
 * ReadConfig, and settles the shared future that WaitAsync returns; Size waits on that future
 * before it reads `release`. Every API read goes through ReadWithRetries, which asks GetClient for
 * the anonymous or the token client on each attempt. It switches to the token for good once an
 * anonymous 404 gets a different answer with the token. The stop state of startup_ is passed to
 * every request and retry wait.
 */
#include "release/github_manager.h"

#include <cctype>
#include <charconv>

#include "app/logger.h"
#include "app/settings.h"
#include "app/static_globals.h"
#include "release/index_signature.h"
#include "release/index_trust.h"
#include "release/rate_limit_guard.h"

namespace veltra {

// Copies the repository, token, API address and keys from the launcher settings; timeouts, stall
// limit and retry options keep their GithubSettings defaults. The accepted-versions file is set to
// a path in the launcher directory, so it is never empty here.
GithubSettings GithubSettings::From(const Settings& s, bool preferAnonymous) {
    GithubSettings g;
    g.accessToken = s.accessToken;
    g.repository = s.repository;
    g.apiBaseUrl = s.apiBaseUrl;
    g.preferAnonymous = preferAnonymous;
    g.indexPublicKeys = s.indexPublicKeys;
    g.acceptedVersionsFile =
        StaticGlobals::Locations::LauncherDir() + platform::PathSeparator() + "index-versions.json";
    return g;
}

// Trims white space, then allows one leading '+', which from_chars would reject; "+-5" is refused
// so only one sign passes. Leftover characters or a value outside int64 give nullopt: " 42 " gives
// 42, "+7" gives 7, "-3" gives -3, and "4x" and "" give nullopt.
std::optional<std::int64_t> ParseRateLimitCount(std::string_view text) {
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string HostOf(std::string_view url) {
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos)
        url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    // Credentials never reach a message.
    if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    return std::string(url);
}

ReleaseError ReleaseErrorFor(const HttpResponse& response, const std::string& what) {
    const std::string host = HostOf(response.finalUrl);
    const long status = response.status;
    const std::string message = what + " (HTTP " + std::to_string(status) + " from " + host + ").";
    const auto remaining = response.Header("x-ratelimit-remaining");
    const bool limitUsedUp = remaining && ParseRateLimitCount(*remaining) == 0;
    // A rate limit is a 429, or a 403 that reports zero requests left or carries Retry-After; any
    // other 403 falls through to TokenRefused below.
    if (status == 429 || (status == 403 && (limitUsedUp || response.Header("retry-after")))) {
        std::optional<platform::FileTime> reset;
        if (const auto header = response.Header("x-ratelimit-reset"))
            reset = ParseRateLimitReset(*header);
        // Retry-After is used only when x-ratelimit-reset is missing or unreadable, and only as a
        // non-negative whole number of seconds: "120" sets the reset to now plus 120 seconds in
        // ticks. A nullopt count compares false with 0, so a date form gives no reset.
        if (!reset) {
            if (const auto after = response.Header("retry-after");
                after && ParseRateLimitCount(*after) >= 0)
                reset =
                    platform::NowUtc() + *ParseRateLimitCount(*after) * platform::kTicksPerSecond;
        }
        return ReleaseError(ReleaseFailure::RateLimited, message, host, reset);
    }
    if (status == 401 || status == 403)
        return ReleaseError(ReleaseFailure::TokenRefused, message, host);
    if (status == 404) return ReleaseError(ReleaseFailure::NotFound, message, host);
    if (status >= 500) return ReleaseError(ReleaseFailure::ServerError, message, host);
    // Any other status, including 3xx and 4xx codes not listed above, is Other.
    return ReleaseError(ReleaseFailure::Other, message, host);
}

// Rethrows the error to inspect its type. Aborted and Status HttpErrors come back unchanged; the
// other kinds (network, timeout, stall) become Unreachable and name the API host rather than the
// URL that failed. Non-HTTP errors, ReleaseError included, pass through as they are.
std::exception_ptr AsReleaseError(std::exception_ptr error, const std::string& apiBaseUrl) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpError& e) {
        if (e.GetKind() == HttpError::Kind::Aborted || e.GetKind() == HttpError::Kind::Status)
            return error;
        return std::make_exception_ptr(
            ReleaseError(ReleaseFailure::Unreachable, e.what(), HostOf(apiBaseUrl)));
    } catch (...) {
        return error;
    }
}

// The token and the origin it may be sent to are set together, and only when withToken is true.
// The 64 KiB blocks fit the API's small JSON answers.
HttpClientOptions GithubManager::ApiClientOptions(const GithubSettings& s, bool withToken) {
    HttpClientOptions o;
    if (withToken) {
        o.bearerToken = s.accessToken;
        o.tokenOrigin = s.apiBaseUrl;
    }
    o.timeout = s.apiTimeout;
    o.receiveBlock = 64 * 1024;
    return o;
}

// Starts from the API options so the token settings match, then replaces the timeout, adds the
// stall limit, asks for raw bytes and reads in 256 KiB blocks.
HttpClientOptions GithubManager::DownloadClientOptions(const GithubSettings& s, bool withToken) {
    HttpClientOptions o = ApiClientOptions(s, withToken);
    o.defaultAccept = "application/octet-stream";
    o.expect100Continue = false;
    o.timeout = s.downloadTimeout;
    o.stallLimit = s.stallLimit;
    o.receiveBlock = 256 * 1024;
    return o;
}

// Member order makes this work: settings is built before the clients that read it, and startup_ is
// declared last, so its thread starts after every field it uses exists.
GithubManager::GithubManager(GithubSettings s)
    : settings(std::move(s)),
      anonymousClient(ApiClientOptions(settings, false)),
      tokenClient(ApiClientOptions(settings, true)),
      preferAnonymous(settings.preferAnonymous),
      retryPolicy(settings.retry) {
    std::promise<void> done;
    initialization = done.get_future().share();
    // The thread reads startup_'s stop token (StopToken) only after this assignment: it waits
    // for the start signal below.
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    // done is moved into the thread, which alone settles it; initialization took its future first.
    startup_ = std::jthread([this, done = std::move(done), started]() mutable {
        started.wait();
        ReadAtStart(std::move(done));
    });
    go.set_value();
}

GithubManager::~GithubManager() {
    // The start-up read uses this object's clients and fields; its request ends rather than
    // waiting for the API timeout, so closing the launcher during it is prompt.
    startup_.request_stop();
    if (startup_.joinable()) startup_.join();
}

// done is settled exactly once: with a value after both reads, or with the exception mapped
// through AsReleaseError. Every WaitAsync().get() therefore rethrows the same error.
void GithubManager::ReadAtStart(std::promise<void> done) {
    try {
        // With no repository, this throws before any request is sent.
        if (settings.repository.empty())
            throw ReleaseError(
                "No release repository is configured: set \"repository\" in "
                "veltra-launcher.json or VELTRA_REPOSITORY.",
                ReleaseFailure::NotConfigured);
        ReadRelease(settings.repository);
        ReadConfig();
        done.set_value();
    } catch (...) {
        // No answer at all is the player's "offline", with the API's host.
        done.set_exception(AsReleaseError(std::current_exception(), settings.apiBaseUrl));
    }
}

HttpClient& GithubManager::GetClient() {
    // With preferAnonymous off, no rate-limit query is made.
    if (!preferAnonymous) return tokenClient;
    HttpRequest request{"GET", settings.apiBaseUrl + "/rate_limit", {}, {}};
    request.stop = StopToken();
    // Each call spends one anonymous request on /rate_limit, with the client's stop token
    // attached.
    const HttpResponse res = anonymousClient.Send(request);
    // Without an answer on the limit, the token client is asked; a refusal says why.
    if (!res.IsSuccess()) throw ReleaseErrorFor(res, "The API's rate limit could not be read");
    const auto header = res.Header("x-ratelimit-remaining");
    if (header) {
        const auto remaining = ParseRateLimitCount(*header);
        // Any readable count other than 0 keeps the anonymous client; a count of 0, a missing
        // header or an unreadable one falls back to the token client.
        if (remaining && *remaining != 0) return anonymousClient;
    }
    return tokenClient;
}

namespace {

// A failed attempt of a start-up read, logged where the retry decides what happens next.
void LogReadFailure(const char* what, const RetryPolicy::Failure& failure) {
    if (!failure.nextDelay) return;  // the caller reports the final failure
    Logger::Warn("Reading the {0} failed (attempt {1} of {2}): {3}. Trying again in {4} ms.", what,
                 failure.attempt, failure.maxAttempts, failure.message, failure.nextDelay->count());
}

// A worded refusal is final; everything else as the policy says.
bool IsTransientRead(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ReleaseError&) {
        return false;
    } catch (...) {
        // Only failures that are not ReleaseError reach IsTransient, which decides from the
        // exception itself.
        return IsTransient(error);
    }
}

}  // namespace

HttpResponse GithubManager::ReadWithRetries(const HttpRequest& asked, const std::string& what,
                                            const char* logWhat) {
    // The request is copied to attach the stop token. GetClient runs on each attempt, so the
    // client chosen can change between attempts.
    HttpRequest request = asked;
    const std::stop_token stop = StopToken();
    request.stop = stop;
    // Keeps the last non-2xx answer. When the policy gives up on an HttpError(Status), the error
    // is reworded from that response's status and headers.
    std::optional<HttpResponse> refused;
    try {
        return retryPolicy.Run(
            stop,
            [&](int) {
                HttpClient& client = GetClient();
                HttpResponse answer = client.Send(request);
                // An anonymous 404 is retried at once with the token, but only when a token is
                // configured.
                if (answer.status == 404 && &client == &anonymousClient &&
                    !settings.accessToken.empty()) {
                    // A private repository does not exist for anonymous readers: it is read
                    // with the token, now and from now on.
                    answer = tokenClient.Send(request);
                    // exchange makes the switch and its log happen once, even when several reads
                    // see it. If the token also gets a 404, the anonymous preference stays as it
                    // was.
                    if (answer.status != 404 && !privateRepository.exchange(true)) {
                        preferAnonymous = false;
                        Logger::Info(
                            "The repository is private: it is read with the access token.");
                    }
                }
                if (answer.IsSuccess()) return answer;
                // A used-up limit lasts until its reset: no point in asking again soon.
                const auto remaining = answer.Header("x-ratelimit-remaining");
                if (remaining && ParseRateLimitCount(*remaining) == 0)
                    throw ReleaseErrorFor(answer, what);
                refused = answer;
                EnsureSuccessKeepingRetryAfter(answer);
                return answer;
            },
            [logWhat](const RetryPolicy::Failure& f) { LogReadFailure(logWhat, f); },
            &IsTransientRead);
    } catch (const HttpError& e) {
        // Only a status failure with a kept response is reworded; stops, timeouts and network
        // errors propagate unchanged.
        if (e.GetKind() == HttpError::Kind::Status && refused)
            throw ReleaseErrorFor(*refused, what);
        throw;
    }
}

void GithubManager::ReadRelease(const std::string& repository) {
    const HttpResponse res = ReadWithRetries(
        {"GET", settings.apiBaseUrl + "/repos/" + repository + "/releases/tags/OBT", {}, {}},
        "The release tagged OBT of " + repository + " could not be read", "release");
    // `release` is replaced only after the read has succeeded.
    release = ReadGithubRelease(res.body);
}

void GithubManager::ReadConfig(bool silent) {
    const GithubAsset* asset = FindAsset(release, kIndexAssetName);
    if (!asset) {
        if (silent) return;
        Logger::Exception(
            ReleaseError("Can't find index.json file in release.", ReleaseFailure::NoIndex));
    }
    // A file list beyond any real game's (a mistake, or a hostile release) would only cost the
    // player memory and time: it is refused before it is read, and again if its body is longer.
    const auto tooLarge = [](std::uint64_t bytes) {
        return ReleaseError("The release's index.json is " + std::to_string(bytes) +
                                " bytes, more than the 64 MiB the launcher reads; it is refused.",
                            ReleaseFailure::BadIndex);
    };
    if (asset->size > kMaxIndexBytes) throw tooLarge(asset->size);
    const HttpRequest request{"GET", asset->url, {{"Accept", "application/octet-stream"}}, {}};
    const HttpResponse res =
        ReadWithRetries(request, "The release's index.json could not be read", "index");
    if (res.body.size() > kMaxIndexBytes) throw tooLarge(res.body.size());
    std::optional<std::string> signature;
    // The signature is fetched only when keys are pinned and the release has the .sig asset.
    // Otherwise `signature` stays empty and AcceptIndex decides what that means.
    if (!settings.indexPublicKeys.empty()) {
        if (const GithubAsset* sig = FindAsset(release, kIndexSignatureAssetName)) {
            signature =
                ReadWithRetries({"GET", sig->url, {{"Accept", "application/octet-stream"}}, {}},
                                "The release's index.json.sig could not be read", "index signature")
                    .body;
        }
    }
    const IndexTrustPolicy policy{settings.indexPublicKeys, settings.allowDowngrade,
                                  settings.acceptedVersionsFile, settings.repository};
    IndexDocument document;
    // Only JsonError is reworded as BadIndex; other errors from AcceptIndex pass through as
    // thrown.
    try {
        document = AcceptIndex(res.body, signature, policy, platform::NowUtc());
    } catch (const JsonError& e) {
        throw ReleaseError(std::string("The release's index.json is not valid: ") + e.what(),
                           ReleaseFailure::BadIndex);
    }
    // index and indexVersion are assigned only after AcceptIndex returns, so a refused index
    // leaves both as they were.
    index = std::move(document.files);
    indexVersion = document.version;
}

std::int64_t GithubManager::Size(const std::string& name, bool silent) {
    // Waits for the start-up read and rethrows its error.
    WaitAsync().get();
    const auto parts = PartAssets(release, name);
    // Split parts take precedence over a single asset of the same name: parts of 100 and 50 bytes
    // give 150. The sum is kept in uint64 and cast to int64.
    if (!parts.empty()) {
        std::uint64_t sum = 0;
        for (const auto* part : parts) sum += part->size;
        return static_cast<std::int64_t>(sum);
    }
    if (const auto* asset = FindAsset(release, name)) return static_cast<std::int64_t>(asset->size);
    if (silent) return 0;
    Logger::Exception(ReleaseError("Github asset is null. Name: " + name));
}

std::int64_t GithubManager::Size(const IndexData& entry, bool silent) {
    WaitAsync().get();
    // LayoutOf maps the index entry to its assets in the release. An entry with no matching assets
    // gives 0 with `silent`.
    const auto layout = LayoutOf(release, entry);
    if (layout.assets.empty()) {
        if (silent) return 0;
        Logger::Exception(ReleaseError("Github asset is null. Name: " + entry.name));
    }
    std::uint64_t sum = 0;
    for (const auto* asset : layout.assets) sum += asset->size;
    return static_cast<std::int64_t>(sum);
}

}  // namespace veltra
