/*
 * Adapts the release download manager to the home page's FilesEngine interface, mostly by
 * forwarding each call, and supplies the factory that builds one engine per start-up read. The
 * manager is wired to report progress and draw bandwidth through shared objects the page polls.
 * Failures of the start-up read are wrapped in StartupReadError with the original cause kept.
 * Settings without a repository yield engines that fail every read and validation without sending
 * a request.
 */
#include "ViewModels/github_files_engine.h"

#include <exception>

#include "app/settings.h"

namespace veltra::ui {

namespace {

// The engine reports into the tracker the page polls and draws from the page's limit.
download::EngineOptions ReportingTo(download::EngineOptions options,
                                    const std::shared_ptr<download::ProgressTracker>& progress,
                                    const std::shared_ptr<download::BandwidthLimit>& limit) {
    // Options that already carry a tracker or a limit keep their own.
    if (!options.progress) options.progress = progress;
    if (!options.limit) options.limit = limit;
    return options;
}

}  // namespace

// The base class has already built progress_ and limit_ before manager_ is constructed, so they
// can be handed in. Afterwards they are replaced with the engine's own, which differ when the
// options brought theirs.
GithubFilesEngine::GithubFilesEngine(GithubSettings settings, download::EngineOptions options)
    : manager_(std::move(settings), ReportingTo(std::move(options), progress_, limit_)) {
    progress_ = manager_.Engine().Progress();
    limit_ = manager_.Engine().Limit();
}

namespace {

std::string MessageOf(const std::exception_ptr& cause) {
    try {
        // Rethrowing reads the message out of the exception_ptr.
        std::rethrow_exception(cause);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

StartupReadError::StartupReadError(std::exception_ptr cause)
    : std::runtime_error(MessageOf(cause)), cause_(std::move(cause)) {}

void GithubFilesEngine::WaitForRelease() {
    try {
        manager_.WaitAsync().get();
    } catch (...) {
        throw StartupReadError(std::current_exception());
    }
}

ReleaseSummary GithubFilesEngine::Summary() const {
    const GithubRelease& release = manager_.Release();
    return {release.tagName, release.name, release.body, release.publishedAt};
}

download::FileStates GithubFilesEngine::Validate() {
    return manager_.Validate();
}

download::FileStates GithubFilesEngine::VerifyFull() {
    return manager_.VerifyFull();
}

std::uint64_t GithubFilesEngine::Size() {
    const std::int64_t size = manager_.Size();
    // A size of zero or below reads as nothing to fetch.
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

bool GithubFilesEngine::DownloadInvalid() {
    return manager_.DownloadInvalid([](const std::string&, std::uint64_t) {});
}

bool GithubFilesEngine::IsRateLimited() const {
    return manager_.IsRateLimited();
}

void GithubFilesEngine::RequestStop() {
    manager_.RequestStop();
}

bool GithubFilesEngine::SaveProgressNow() noexcept {
    return manager_.Engine().SaveStoreNow();
}

namespace {

// Without a repository there is no release to read, and no request is sent anywhere.
class UnconfiguredFilesEngine : public FilesEngine {
public:
    // Wrapped like a failed read, so the page treats it as a start-up failure and shows the
    // NotConfigured reason.
    void WaitForRelease() override { throw StartupReadError(std::make_exception_ptr(Error())); }
    download::FileStates Validate() override { throw Error(); }
    download::FileStates VerifyFull() override { throw Error(); }
    std::uint64_t Size() override { return 0; }
    bool DownloadInvalid() override { return false; }
    bool IsRateLimited() const override { return false; }
    void RequestStop() override {}

private:
    static ReleaseError Error() {
        return ReleaseError(
            "No release repository is configured: set \"repository\" in veltra-launcher.json or "
            "VELTRA_REPOSITORY.",
            ReleaseFailure::NotConfigured);
    }
};

}  // namespace

FilesEngineFactory GithubFilesEngine::Factory(const Settings& settings) {
    if (settings.repository.empty())
        return []() -> std::shared_ptr<FilesEngine> {
            return std::make_shared<UnconfiguredFilesEngine>();
        };
    GithubSettings github = GithubSettings::From(settings, true);
    download::EngineOptions options;
    options.chunkSize = settings.chunkSize;  // a demo or test release may use small parts
    // The settings' KiB/s becomes the bytes per second that SetRate takes; each engine built later
    // starts with it.
    const std::uint64_t limit = settings.downloadLimit * 1024;
    return [github, options, limit]() -> std::shared_ptr<FilesEngine> {
        auto engine = std::make_shared<GithubFilesEngine>(github, options);
        engine->Limit()->SetRate(limit);
        return engine;
    };
}

}  // namespace veltra::ui
