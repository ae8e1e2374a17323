#include "download/github_download_manager.h"

#include "app/logger.h"
#include "download/log_texts.h"

namespace veltra::download {

namespace {

// UTC ticks (100 ns since 1970) as the system clock's time.
std::chrono::system_clock::time_point SystemTimeOf(platform::FileTime utc) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(utc) * 100));
}

}  // namespace

GithubDownloadManager::GithubDownloadManager(GithubSettings s, EngineOptions options)
    : GithubManager(std::move(s)),
      anonymousDownloadClient(DownloadClientOptions(settings, false)),
      tokenDownloadClient(DownloadClientOptions(settings, true)),
      guard_(anonymousDownloadClient, tokenDownloadClient,
             RateLimitOptions{settings.apiBaseUrl, settings.preferAnonymous,
                              settings.rateLimitMargin}),
      // The engine borrows this object as its transport; it never outlives it.
      engine_(std::shared_ptr<DownloadTransport>(static_cast<DownloadTransport*>(this),
                                                 [](DownloadTransport*) {}),
              std::move(options)) {
    guard_.OnWait([this](std::optional<platform::FileTime> reset) {
        engine_.Progress()->RateLimitWait(reset ? std::optional(SystemTimeOf(*reset))
                                                : std::nullopt);
    });
}

GithubDownloadManager::~GithubDownloadManager() {
    Stop();
}

void GithubDownloadManager::Stop() {
    guard_.Cancel();
    // The stop comes first, so the transfers that the cancelled requests end are not counted as
    // failed attempts; a transfer waiting on a silent server would otherwise hold the exit for
    // up to the stall limit.
    engine_.RequestStop();
    CancelRequests();
    anonymousDownloadClient.CancelAll();
    tokenDownloadClient.CancelAll();
    engine_.Stop();
}

void GithubDownloadManager::EnsureRelease() {
    WaitAsync().get();
    // The index moves into the engine; the release (at most a thousand assets) stays readable
    // here too.
    std::call_once(releaseSet_, [this] { engine_.SetRelease(release, std::move(index)); });
}

const std::vector<IndexData>& GithubDownloadManager::Index() {
    EnsureRelease();
    return engine_.Index();
}

FileStates GithubDownloadManager::Validate() {
    EnsureRelease();
    return engine_.Validate();
}

bool GithubDownloadManager::DownloadInvalid(ProgressSink progress) {
    try {
        EnsureRelease();
    } catch (const std::exception& e) {
        Logger::Error(log::kRunFailed, e.what());
        return false;
    }
    return engine_.DownloadInvalid(std::move(progress));
}

std::int64_t GithubDownloadManager::Size() {
    // The engine's plan knows every entry's size; an entry it cannot download weighs nothing.
    EnsureRelease();
    return engine_.Size();
}

HttpClient::StreamResult GithubDownloadManager::SendAsset(
    const HttpRequest& request, const HttpClient::HeadersCallback& onHeaders,
    const HttpClient::BodyCallback& onBody) {
    return PrepareDownloadAsync(request, onHeaders, onBody);
}

HttpClient::StreamResult GithubDownloadManager::PrepareDownloadAsync(
    const HttpRequest& request, const HttpClient::HeadersCallback& onHeaders,
    const HttpClient::BodyCallback& onBody) {
    return guard_.SendAsync(request, onHeaders, onBody);
}

}  // namespace veltra::download
