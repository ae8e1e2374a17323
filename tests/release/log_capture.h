#pragma once
// Points the process-wide log at a private file for one test and collects the lines.

#include <cstddef>
#include <string>

#include "app/logger.h"
#include "support/temp_dir.h"

namespace veltra::test {

class LogCapture {
public:
    LogCapture() : path_(dir_.File("test.log")) { Logger::SetOutputFile(path_); }
    ~LogCapture() {
        Logger::SetOnLog(nullptr);
        Logger::SetOutputFile("");
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string Text() const { return ReadFile(path_); }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    // How many times `text` occurs in the log.
    std::size_t Count(const std::string& text) const {
        const std::string all = Text();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

private:
    TempDir dir_;
    std::string path_;
};

}  // namespace veltra::test
