#pragma once
// One launcher at a time per game folder: a window and `veltra update` (or two of either) writing
// the same files and "chunks.meta" at once would undo each other's work. The lock is a file in
// the launcher's folder ("_appdata_/launcher/lock") held locked by the OS for as long as the
// holder runs; it is released when the holder ends in any way, a kill or a crash included, so it
// never stays stuck.

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "platform/platform.h"

namespace veltra::download {

// Why an update of the game folder cannot go ahead now.
enum class FolderFailure {
    Busy,  // another launcher is updating this game folder
};

class FolderError : public std::runtime_error {
public:
    FolderError(FolderFailure reason, const std::string& what)
        : std::runtime_error(what), reason_(reason) {}
    FolderFailure Reason() const noexcept { return reason_; }

private:
    FolderFailure reason_;
};

// The name of the lock file in the launcher's folder.
inline constexpr const char* kFolderLockName = "lock";

class FolderLock {
public:
    // Takes the lock of the game folder whose launcher folder is `launcherDir` (created when
    // missing); nothing when another launcher holds it.
    static std::optional<FolderLock> TryTake(const std::string& launcherDir);
    // Takes it, waiting while another launcher holds it: `onWait(true)` when the wait begins,
    // `onWait(false)` when it ends; tries again every `interval`. Nothing when `stop` ends the
    // wait first.
    static std::optional<FolderLock> Take(
        const std::string& launcherDir, std::stop_token stop,
        const std::function<void(bool)>& onWait,
        std::chrono::milliseconds interval = std::chrono::milliseconds(500));

    FolderLock(FolderLock&&) noexcept = default;
    FolderLock& operator=(FolderLock&&) noexcept = default;

private:
    explicit FolderLock(platform::File file) : file_(std::move(file)) {}
    platform::File file_;
};

}  // namespace veltra::download
