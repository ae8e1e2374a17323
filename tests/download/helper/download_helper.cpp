// Test helper: one launcher-like download run against a local server, in its own process, so a
// test can kill it with SIGKILL part-way and start it again.
//
//   veltra_download_helper API_URL GAME_ROOT CHUNK_SIZE
//
// Exit code 0 when every file was downloaded and verified, 1 otherwise.

#include <chrono>
#include <cstdio>
#include <string>

#include "download/github_download_manager.h"

int main(int argc, char** argv) {
    using namespace veltra;
    using namespace veltra::download;
    if (argc != 4) {
        std::fprintf(stderr, "usage: veltra_download_helper API_URL GAME_ROOT CHUNK_SIZE\n");
        return 2;
    }
    try {
        GithubSettings settings;
        settings.apiBaseUrl = argv[1];
        settings.repository = "owner/name";
        settings.stallLimit = std::chrono::seconds(10);
        EngineOptions options;
        options.rootDir = argv[2];
        options.launcherDir = std::string(argv[2]) + "/_appdata_/launcher";
        options.chunkSize = std::stoll(argv[3]);
        options.retry.firstDelay = std::chrono::milliseconds(10);
        options.retry.maxDelay = std::chrono::milliseconds(10);
        options.flushEveryBytes = 64 * 1024;
        options.storeSaveInterval = std::chrono::milliseconds(0);
        GithubDownloadManager manager(settings, options);
        manager.Validate();
        const bool ok = manager.DownloadInvalid({});
        std::printf("%s\n", ok ? "done" : "failed");
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
