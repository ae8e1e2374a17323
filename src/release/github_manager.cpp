#include "release/github_manager.h"

#include <cctype>
#include <charconv>

#include "app/logger.h"
#include "app/settings.h"
#include "app/static_globals.h"
#include "release/index_signature.h"
#include "release/index_trust.h"

namespace veltra {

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

HttpClientOptions GithubManager::ApiClientOptions(const GithubSettings& s, bool withToken) {
    HttpClientOptions o;
    if (withToken) {
        o.bearerToken = s.accessToken;
        o.tokenOrigin = s.apiBaseUrl;
    }
    o.timeout = s.apiTimeout;
    return o;
}

HttpClientOptions GithubManager::DownloadClientOptions(const GithubSettings& s, bool withToken) {
    HttpClientOptions o = ApiClientOptions(s, withToken);
    o.defaultAccept = "application/octet-stream";
    o.expect100Continue = false;
    o.timeout = s.downloadTimeout;
    o.stallLimit = s.stallLimit;
    return o;
}

GithubManager::GithubManager(GithubSettings s)
    : settings(std::move(s)),
      anonymousClient(ApiClientOptions(settings, false)),
      tokenClient(ApiClientOptions(settings, true)),
      preferAnonymous(settings.preferAnonymous) {
    initialization = std::async(std::launch::async, [this] {
                         ReadRelease(settings.repository);
                         ReadConfig();
                     }).share();
}

GithubManager::~GithubManager() {
    // The start-up read uses this object's clients and fields; end its request rather than
    // wait for the API timeout, so closing the launcher during it is prompt.
    CancelRequests();
    if (initialization.valid()) initialization.wait();
}

void GithubManager::CancelRequests() noexcept {
    anonymousClient.CancelAll();
    tokenClient.CancelAll();
}

HttpClient& GithubManager::GetClient() {
    if (!preferAnonymous) return tokenClient;
    const HttpResponse res = anonymousClient.SendChecked({"GET", settings.apiBaseUrl + "/rate_limit", {}, {}});
    const auto header = res.Header("x-ratelimit-remaining");
    if (header) {
        const auto remaining = ParseRateLimitCount(*header);
        if (remaining && *remaining != 0) return anonymousClient;
    }
    return tokenClient;
}

void GithubManager::ReadRelease(const std::string& repository) {
    HttpClient& client = GetClient();
    const HttpResponse res =
        client.SendChecked({"GET", settings.apiBaseUrl + "/repos/" + repository + "/releases/tags/OBT", {}, {}});
    release = ReadGithubRelease(res.body);
}

void GithubManager::ReadConfig(bool silent) {
    const GithubAsset* asset = FindAsset(release, kIndexAssetName);
    if (!asset) {
        if (silent) return;
        Logger::Exception(ReleaseError("Can't find index.json file in release."));
    }
    const HttpRequest request{"GET", asset->url, {{"Accept", "application/octet-stream"}}, {}};
    HttpClient& client = GetClient();
    const HttpResponse res = client.SendChecked(request);
    std::optional<std::string> signature;
    if (!settings.indexPublicKeys.empty()) {
        if (const GithubAsset* sig = FindAsset(release, kIndexSignatureAssetName)) {
            signature = GetClient().SendChecked({"GET", sig->url, {{"Accept", "application/octet-stream"}}, {}}).body;
        }
    }
    const IndexTrustPolicy policy{settings.indexPublicKeys, settings.allowDowngrade, settings.acceptedVersionsFile,
                                  settings.repository};
    IndexDocument document = AcceptIndex(res.body, signature, policy, platform::NowUtc());
    index = std::move(document.files);
    indexVersion = document.version;
}

std::int64_t GithubManager::Size(const std::string& name, bool silent) {
    WaitAsync().get();
    const auto parts = PartAssets(release, name);
    if (!parts.empty()) {
        std::uint64_t sum = 0;
        for (const auto* part : parts) sum += part->size;
        return static_cast<std::int64_t>(sum);
    }
    if (const auto* asset = FindAsset(release, name)) return static_cast<std::int64_t>(asset->size);
    if (silent) return 0;
    Logger::Exception(ReleaseError("Github asset is null. Name: " + name));
}

}  // namespace veltra
