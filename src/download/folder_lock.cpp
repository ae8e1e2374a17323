#include "download/folder_lock.h"

#include <condition_variable>
#include <mutex>

#include "app/logger.h"
#include "download/log_texts.h"

namespace veltra::download {

std::optional<FolderLock> FolderLock::TryTake(const std::string& launcherDir) {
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
    std::mutex mutex;
    std::condition_variable_any wake;
    std::optional<FolderLock> lock;
    while (!stop.stop_requested()) {
        {
            std::unique_lock hold(mutex);
            // Ends early when `stop` is requested.
            wake.wait_for(hold, stop, interval, [] { return false; });
        }
        if (stop.stop_requested()) break;
        lock = TryTake(launcherDir);
        if (lock) break;
    }
    if (onWait) onWait(false);
    if (lock) Logger::Info(log::kFolderFree);
    return lock;
}

}  // namespace veltra::download
