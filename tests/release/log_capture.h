#pragma once
// Points the process-wide log at a private file for one test and collects the lines.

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

private:
    TempDir dir_;
    std::string path_;
};

}  // namespace veltra::test
