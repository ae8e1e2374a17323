#pragma once
// A release folder in a temp directory served by the local release server on 127.0.0.1: in the
// test on Linux, by veltra-release-host under Wine (support/served_release.h).

#include <memory>
#include <string>

#include "support/served_release.h"
#include "support/temp_dir.h"

namespace veltra::test {

// Deterministic bytes for a file of the given length.
inline std::string Pattern(std::size_t length, unsigned seed = 1) {
    std::string s(length, '\0');
    unsigned x = seed * 2654435761u + 12345u;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

class ReleaseFolder {
public:
    explicit ReleaseFolder(ServedReleaseOptions options = {}) : options_(std::move(options)) {
        options_.root = dir_.Str();
    }
    TempDir& Dir() { return dir_; }
    void Add(const std::string& name, const std::string& content) { dir_.Write(name, content); }
    ServedRelease& Serve() {
        server_ = std::make_unique<ServedRelease>(options_);
        return *server_;
    }
    ServedRelease& Server() { return *server_; }
    ServedReleaseOptions& Options() { return options_; }

private:
    TempDir dir_;
    ServedReleaseOptions options_;
    std::unique_ptr<ServedRelease> server_;
};

}  // namespace veltra::test
