#pragma once
// A private folder under the system temp directory, removed with everything in it.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/platform.h"

namespace veltra::test {

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("veltra-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string Str() const { return platform::PathToUtf8(path_); }
    std::string File(const std::string& name) const {
        return platform::PathToUtf8(path_ / platform::PathFromUtf8(name));
    }

    // A local endpoint (platform::LocalSocketServer) named `name`, and the folder such names are
    // looked up in: files in this folder on POSIX, named pipes of a name private to this folder on
    // Windows (pipes live in their own namespace, not in folders).
    std::string Endpoint(const std::string& name) const { return EndpointFolder() + name; }
    std::string EndpointFolder() const {
#ifdef _WIN32
        return "\\\\.\\pipe\\" + platform::PathToUtf8(path_.filename()) + "\\";
#else
        return Str() + "/";
#endif
    }

    std::string Write(const std::string& name, const std::string& content) const {
        const auto p = path_ / platform::PathFromUtf8(name);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return platform::PathToUtf8(p);
    }

private:
    std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// True when every file under `source` has a twin with the same bytes at the same place under
// `copy` (files only in `copy`, such as the launcher's own, do not count).
inline bool HasEveryFileOf(const std::string& source, const std::string& copy) {
    const auto from = platform::PathFromUtf8(source);
    for (const auto& e : std::filesystem::recursive_directory_iterator(from)) {
        if (!e.is_regular_file()) continue;
        const auto twin = platform::PathFromUtf8(copy) / std::filesystem::relative(e.path(), from);
        if (ReadFile(platform::PathToUtf8(e.path())) != ReadFile(platform::PathToUtf8(twin)))
            return false;
    }
    return true;
}

}  // namespace veltra::test
