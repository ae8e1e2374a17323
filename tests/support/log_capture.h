/*
 * Installs a logger callback for the object's lifetime that appends each line to a mutex-guarded
 * list; the queries copy the list under the lock and count over the copy.
 */
#pragma once
// Collects the log's lines for the duration of a test. Workers log from their own threads, so
// the list is guarded.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "app/logger.h"

namespace veltra::test {

class LogCapture {
public:
    LogCapture() {
        Logger::SetOnLog([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    // Clearing the hook stops the logger from calling into this object after it is gone.
    ~LogCapture() { Logger::SetOnLog({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Counts whole-line matches only; CountPrefix counts lines that begin with the text.
    std::size_t Count(const std::string& line) const {
        const auto lines = Lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    std::size_t CountPrefix(const std::string& prefix) const {
        std::size_t n = 0;
        // Each prefix match adds one through the bool's conversion to an integer.
        for (const auto& l : Lines()) n += l.starts_with(prefix);
        return n;
    }
    bool Logged(const std::string& prefix) const { return CountPrefix(prefix) > 0; }
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace veltra::test
