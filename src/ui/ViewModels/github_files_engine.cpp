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

FilesEngineFactory GithubFilesEngine::Factory(const Settings& settings) {
    GithubSettings github = GithubSettings::From(settings, true);
    return [github]() -> std::shared_ptr<FilesEngine> { return std::make_shared<GithubFilesEngine>(github); };
}

}  // namespace veltra::ui
