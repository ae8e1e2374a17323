#pragma once
// The commands of the command-line launcher. Each returns the process exit code:
// 0 done (nothing to download / complete), 3 files need downloading or failed, 1 error,
// 2 bad usage.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/global_exception_handler.h"
#include "app/settings.h"
#include "output.h"

namespace veltra::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitIncomplete = 3;
// A second Ctrl-C ended the run at once (128 + SIGINT, as shells report it).
inline constexpr int kExitInterrupted = 130;

struct Context {
    Settings settings;
    Output* out = nullptr;
    // Chunk size of the release (a test or demo release may use a small one).
    std::optional<std::int64_t> chunkSize;
    // `update --allow-downgrade`: accept an older or expired index.
    bool allowDowngrade = false;
    // `verify --full` and `repair`: every byte hashed against the release's SHA-256.
    bool fullCheck = false;
    // `update --limit KIB`: the bandwidth limit in KiB/s instead of the settings' downloadLimit.
    std::optional<std::uint64_t> limit;
    // `--verbose`: every file that needs downloading is listed, not only the first few.
    bool verbose = false;
    // `--retry-for SECONDS`: how long transient failures are retried before the run gives up,
    // for every request; none: the retry policy's own budget.
    std::optional<std::chrono::seconds> retryFor;
    // The fatal path's handler: a running download registers the save of its chunk store.
    GlobalExceptionHandler* fatal = nullptr;
};

int Verify(Context& ctx);
// `repair` is Update with the full check (ctx.fullCheck): only what differs is downloaded.
int Update(Context& ctx);
// Refuses (exit 3) while files are missing or outdated, unless `force`.
int Play(Context& ctx, const std::optional<std::string>& save, bool force);
// How many files need downloading, and their bytes (reads the release and validates). A release
// that does not answer is given up after a few seconds (ReleaseError).
std::pair<std::size_t, std::int64_t> FilesToDownload(Context& ctx);
int Saves(Context& ctx);

}  // namespace veltra::cli
