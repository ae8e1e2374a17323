#include "download/github_download_manager.h"

#include "app/logger.h"
#include "download/log_texts.h"
#include "launch/engine_check.h"

namespace veltra::download {

namespace {

// The engine runs on the manager's one stop.
EngineOptions SharingStop(EngineOptions options, std::stop_source stop) {
    options.stop = std::move(stop);
    return options;
}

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
              SharingStop(std::move(options), StopSource())) {
    guard_.OnWait([this](std::optional<platform::FileTime> reset) {
        engine_.Progress()->RateLimitWait(reset ? std::optional(SystemTimeOf(*reset))
                                                : std::nullopt);
    });
}

GithubDownloadManager::~GithubDownloadManager() {
    Stop();
}

void GithubDownloadManager::RequestStop() noexcept {
    // The engine's stop is the manager's: the start-up read, the guard's waits and every asset
    // request (they carry its token) end with it, and the transfers it ends are not counted as
    // failed attempts.
    engine_.RequestStop();
}

void GithubDownloadManager::Stop() {
    engine_.Stop();
}

void GithubDownloadManager::EnsureRelease() {
    WaitAsync().get();
    // The index moves into the engine; the release (at most a thousand assets) stays readable
    // here too.
    std::call_once(releaseSet_, [this] { engine_.SetRelease(release, std::move(index)); });
}

const IndexFiles& GithubDownloadManager::Index() {
    EnsureRelease();
    return engine_.Index();
}

FileStates GithubDownloadManager::Validate() {
    EnsureRelease();
    const FileStates state = engine_.Validate();
    // A stopped check writes nothing more.
    if (!engine_.StopRequested()) RememberEngine();
    return state;
}

void GithubDownloadManager::RememberEngine() {
    try {
        const auto at = FindEngineEntry(engine_.Index());
        if (!at) return;
        const IndexData entry = engine_.Index()[*at];
        const auto digest = EngineDigestOf(engine_.Release(), entry, engine_.ChunkSize());
        const auto target = engine_.ResolveTarget(entry);
        if (!digest || !target) return;
        const AssetLayout layout = LayoutOf(engine_.Release(), entry);
        EngineRecord(engine_.LauncherDir())
            .RememberInstalled(*digest, layout.assets.front()->createdAtTime, target->path);
    } catch (const std::exception& e) {
        // The game is fine; only Play's check of the engine lacks the new digest.
        Logger::Warn("The SHA-256 of the game's engine could not be recorded: {0}", e.what());
    }
}

void GithubDownloadManager::LockFolder() {
    std::lock_guard lock(folderMutex_);
    if (folderLock_) return;
    folderLock_ = FolderLock::TryTake(engine_.LauncherDir());
    if (!folderLock_) throw FolderError(FolderFailure::Busy, log::kFolderBusy);
}

FileStates GithubDownloadManager::VerifyFull() {
    EnsureRelease();
    const FileStates state = engine_.VerifyFull();
    if (!engine_.StopRequested()) RememberEngine();
    return state;
}

bool GithubDownloadManager::DownloadInvalid(ProgressSink progress) {
    try {
        EnsureRelease();
    } catch (const std::exception& e) {
        Logger::Error(log::kRunFailed, e.what());
        return false;
    }
    // The run's own lock when the caller holds none: released when the run ends, so a window
    // left open never keeps `veltra update` out.
    std::optional<FolderLock> runLock;
    {
        std::lock_guard lock(folderMutex_);
        if (!folderLock_) {
            try {
                const auto& tracker = engine_.Progress();
                runLock =
                    FolderLock::Take(engine_.LauncherDir(), StopToken(), [&tracker](bool waiting) {
                        if (tracker) tracker->OtherLauncherWait(waiting);
                    });
            } catch (const std::exception& e) {
                Logger::Error(log::kRunFailed, e.what());
                return false;
            }
            if (!runLock) return false;  // stopped while waiting
        }
    }
    const bool ok = engine_.DownloadInvalid(std::move(progress));
    RememberEngine();
    return ok;
}

std::int64_t GithubDownloadManager::Size() {
    // The engine's plan knows every entry's size; an entry it cannot download weighs nothing.
    EnsureRelease();
    return engine_.Size();
}

HttpClient::StreamResult GithubDownloadManager::SendAsset(
    const GithubAsset& asset, const HttpRequest& request,
    const HttpClient::HeadersCallback& onHeaders, const HttpClient::BodyCallback& onBody) {
    if (asset.browserDownloadUrl.empty() || !UsesWebAddresses())
        return PrepareDownloadAsync(request, onHeaders, onBody);
    // The web address leads to storage like the API address does, but it is not counted
    // against the rate limit: a 1,000-asset release costs an anonymous player no API request.
    // It never carries the token (the anonymous client has none).
    HttpRequest web = request;
    web.url = asset.browserDownloadUrl;
    bool refused = false;
    const HttpClient::HeadersCallback checked = [&](const HttpResponse& head) {
        if (head.status == 404 || head.status == 401) {
            refused = true;
            return false;
        }
        return onHeaders(head);
    };
    HttpClient::StreamResult result = anonymousDownloadClient.Stream(web, checked, onBody);
    if (!refused) return result;
    const HttpClient::HeadersCallback viaApi = [&](const HttpResponse& head) {
        if (head.IsSuccess() && !webRefused_.exchange(true))
            Logger::Info(log::kWebAddressRefused, asset.name);
        return onHeaders(head);
    };
    return PrepareDownloadAsync(request, viaApi, onBody);
}

HttpClient::StreamResult GithubDownloadManager::PrepareDownloadAsync(
    const HttpRequest& request, const HttpClient::HeadersCallback& onHeaders,
    const HttpClient::BodyCallback& onBody) {
    // A private repository found by the release read: the anonymous client would only get 404.
    guard_.SetPreferAnonymous(PrefersAnonymous());
    return guard_.SendAsync(request, onHeaders, onBody);
}

}  // namespace veltra::download
