#include "ViewModels/github_files_engine.h"

#include <exception>

#include "app/settings.h"

namespace veltra::ui {

GithubFilesEngine::GithubFilesEngine(GithubSettings settings, download::EngineOptions options)
    : manager_(std::move(settings), std::move(options)) {}

void GithubFilesEngine::WaitForRelease() {
    try {
        manager_.WaitAsync().get();
    } catch (const std::exception& e) {
        throw StartupReadError(e.what());
    } catch (...) {
        throw StartupReadError("unknown error");
    }
}

download::FileStates GithubFilesEngine::Validate() { return manager_.Validate(); }

std::uint64_t GithubFilesEngine::Size() {
    const std::int64_t size = manager_.Size();
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

bool GithubFilesEngine::DownloadInvalid(download::ProgressSink progress) {
    return manager_.DownloadInvalid(std::move(progress));
}

bool GithubFilesEngine::IsRateLimited() const { return manager_.IsRateLimited(); }

void GithubFilesEngine::Stop() { manager_.Stop(); }

namespace {

// Without a repository there is no release to read, and no request is sent anywhere.
constexpr const char* kNotConfigured =
    "No release repository is configured: set \"repository\" in veltra-launcher.json or VELTRA_REPOSITORY.";

class UnconfiguredFilesEngine : public FilesEngine {
public:
    void WaitForRelease() override { throw NotConfiguredError(kNotConfigured); }
    download::FileStates Validate() override { throw NotConfiguredError(kNotConfigured); }
    std::uint64_t Size() override { return 0; }
    bool DownloadInvalid(download::ProgressSink) override { return false; }
    bool IsRateLimited() const override { return false; }
    void Stop() override {}
};

}  // namespace

FilesEngineFactory GithubFilesEngine::Factory(const Settings& settings) {
    if (settings.repository.empty())
        return []() -> std::shared_ptr<FilesEngine> { return std::make_shared<UnconfiguredFilesEngine>(); };
    GithubSettings github = GithubSettings::From(settings, true);
    download::EngineOptions options;
    options.chunkSize = settings.chunkSize;  // a demo or test release may use small parts
    return [github, options]() -> std::shared_ptr<FilesEngine> {
        return std::make_shared<GithubFilesEngine>(github, options);
    };
}

}  // namespace veltra::ui
