#pragma once
// The commands of the command-line launcher. Each returns the process exit code:
// 0 done (nothing to download / complete), 3 files need downloading or failed, 1 error,
// 2 bad usage.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "output.h"

namespace veltra::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitIncomplete = 3;

struct Context {
    Settings settings;
    Output* out = nullptr;
    // Chunk size of the release (a test or demo release may use a small one).
    std::optional<std::int64_t> chunkSize;
};

// A "--chunk-size" value: a whole number of at least one digest window (65536), as the settings
// require; throws std::invalid_argument otherwise.
std::int64_t ParseChunkSize(const std::string& text);

int Verify(Context& ctx);
int Update(Context& ctx);
int Play(Context& ctx, const std::optional<std::string>& save);
int Saves(Context& ctx);

// `veltra-publish check OUT ROOT`: verify ROOT against the release folder OUT, served on a
// private loopback port for the duration of the check.
int CheckCommand(const std::vector<std::string>& args);

}  // namespace veltra::cli
