#pragma once
// The home page's engine in the launcher: the release client and download manager.

#include <memory>

#include "ViewModels/files_engine.h"
#include "download/github_download_manager.h"

namespace veltra::ui {

class GithubFilesEngine : public FilesEngine {
public:
    // Starts the start-up read of the release and its index in the background.
    GithubFilesEngine(GithubSettings settings, download::EngineOptions options = {});

    void WaitForRelease() override;
    ReleaseSummary Summary() const override;
    download::FileStates Validate() override;
    download::FileStates VerifyFull() override;
    std::uint64_t Size() override;
    bool DownloadInvalid() override;
    bool IsRateLimited() const override;
    void RequestStop() override;
    bool SaveProgressNow() noexcept override;

    download::GithubDownloadManager& Manager() { return manager_; }

    // Engines for the start-up settings: anonymous requests preferred while they are allowed.
    // Without a repository every start-up read fails at once, without a request.
    static FilesEngineFactory Factory(const Settings& settings);

private:
    download::GithubDownloadManager manager_;
};

}  // namespace veltra::ui
