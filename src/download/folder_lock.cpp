/*
 * Takes the game folder's lock: TryTake makes one attempt on the lock file, and Take repeats that
 * attempt every interval until it succeeds or its stop token fires, reporting the wait through
 * onWait and the log.
 */
#include "download/folder_lock.h"

#include "app/logger.h"
#include "app/stop_wait.h"
#include "download/log_texts.h"

namespace veltra::download {

std::optional<FolderLock> FolderLock::TryTake(const std::string& launcherDir) {
    // The launcher folder is created first so the lock file's path exists on a first run.
    platform::CreateDirectories(launcherDir);
    platform::File file(launcherDir + platform::PathSeparator() + kFolderLockName,
                        platform::OpenMode::ReadWrite);
    if (!file.TryLockExclusive()) return std::nullopt;
    return FolderLock(std::move(file));
}

std::optional<FolderLock> FolderLock::Take(const std::string& launcherDir, std::stop_token stop,
                                           const std::function<void(bool)>& onWait,
                                           std::chrono::milliseconds interval) {
    if (auto lock = TryTake(launcherDir)) return lock;
    Logger::Warn(log::kFolderBusyWaiting);
    if (onWait) onWait(true);
    std::optional<FolderLock> lock;
    while (!stop.stop_requested()) {
        // Ends early when `stop` is requested.
        if (!SleepFor(interval, stop)) break;
        lock = TryTake(launcherDir);
        if (lock) break;
    }
    // onWait(false) follows every wait that began with onWait(true), whether the lock was taken or
    // the stop ended it; a lock taken at once calls neither.
    if (onWait) onWait(false);
    if (lock) Logger::Info(log::kFolderFree);
    return lock;
}

}  // namespace veltra::download
