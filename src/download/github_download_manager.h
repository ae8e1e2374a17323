#pragma once
// The launcher's validation and download engine on top of the release client: it reads the
// release and index through GithubManager, sends asset requests through its two download
// clients, and runs validation and downloads with DownloadEngine.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "download/download_engine.h"
#include "download/download_transport.h"
#include "download/folder_lock.h"
#include "release/github_manager.h"
#include "release/rate_limit_guard.h"

namespace veltra::download {

class GithubDownloadManager : public GithubManager, public DownloadTransport {
public:
    explicit GithubDownloadManager(GithubSettings settings, EngineOptions options = {});
    ~GithubDownloadManager() override;

    // Waits for the start-up read (and fails with it), then validates.
    FileStates Validate();
    // Takes the game folder's lock for as long as this manager lives (the command-line tool's
    // update, verify --full, repair); throws FolderError(Busy) when another launcher holds it.
    void LockFolder();
    // Waits for the start-up read, then hashes every byte against the release (Repair's check).
    FileStates VerifyFull();
    // Downloads what validation found invalid; false (logged) when anything failed or stopped.
    // Without the folder's lock it takes it for this run, waiting while another launcher holds
    // it (the progress snapshot says `waitingForOtherLauncher` meanwhile; Stop ends the wait).
    bool DownloadInvalid(ProgressSink progress);
    // Bytes of the entries now invalid that a download would fetch, by the release's asset sizes
    // (entries that cannot be planned count 0: they never stop the others).
    std::int64_t Size();
    // The stop without waiting: fires the manager's one stop (StopToken), which wakes
    // rate-limit and retry waits and ends the requests in progress (the start-up read too); a
    // running call returns soon after, its progress stored. The manager sends nothing afterwards.
    void RequestStop() noexcept;
    // The orderly stop of the exit path: RequestStop, then returns once a running download has
    // wound down.
    void Stop();

    // The index, once read (waits for the start-up read and fails with it). The engine holds the
    // one copy: an index of many entries is never kept twice.
    const IndexFiles& Index();

    std::vector<IndexData> InvalidFiles() const { return engine_.InvalidFiles(); }
    DownloadEngine& Engine() noexcept { return engine_; }
    bool IsRateLimited() const noexcept { return guard_.IsRateLimited(); }

    // DownloadTransport: the asset's web address first (anonymous, not counted against the
    // rate limit), unless the repository is known to be private; its API address through the
    // rate-limit guard when the web address is refused, and from then on.
    HttpClient::StreamResult SendAsset(const GithubAsset& asset, const HttpRequest& request,
                                       const HttpClient::HeadersCallback& onHeaders,
                                       const HttpClient::BodyCallback& onBody) override;
    // Whether assets still come through their web addresses.
    bool UsesWebAddresses() const noexcept { return !webRefused_.load() && !IsPrivateRepository(); }

protected:
    // Sends one asset request through the rate-limit guard, which picks the download client.
    HttpClient::StreamResult PrepareDownloadAsync(const HttpRequest& request,
                                                  const HttpClient::HeadersCallback& onHeaders,
                                                  const HttpClient::BodyCallback& onBody);

    HttpClient anonymousDownloadClient;
    HttpClient tokenDownloadClient;
    RateLimitGuard guard_;

private:
    void EnsureRelease();
    // Records the release's SHA-256 of the engine as the installed one when the engine on disk
    // is this release's (see launch/engine_check.h): Play checks it, offline too.
    void RememberEngine();

    DownloadEngine engine_;
    std::once_flag releaseSet_;
    // Set when a web address was refused where the API address answered (a private
    // repository): later assets go to the API address at once.
    std::atomic<bool> webRefused_{false};
    std::mutex folderMutex_;
    std::optional<FolderLock> folderLock_;  // held by LockFolder
};

}  // namespace veltra::download
