#pragma once
// The stub engine (support/stub_engine/main.cpp), a real program on every platform (an .exe on
// Windows): install it under the engine's name, start it through the launcher, and read what it
// was given. Usage:
//   test::InstallStubEngine(root + "/bin_x64/gamehost.exe");
//   ... start the game ...
//   const auto lines = test::WaitForStubRecord(root + "/bin_x64/gamehost.exe");
//   // lines[0]: its working folder; then "[arg]" per argument.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace veltra::test {

// Copies the stub engine to `path` (folders made, an existing file replaced).
inline void InstallStubEngine(const std::string& path) {
    namespace fs = std::filesystem;
    const auto target = platform::PathFromUtf8(path);
    fs::create_directories(target.parent_path());
    fs::copy_file(platform::PathFromUtf8(Program(BinDir(), "veltra_stub_engine")), target,
                  fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
}

// Where the stub installed at `path` writes its record.
inline std::string StubRecordPath(const std::string& path) {
    return path + ".args";
}

// The record's lines, once it exists: the stub runs detached, so this waits (up to `timeout`,
// generous for a loaded machine). Empty when the stub never ran.
inline std::vector<std::string> WaitForStubRecord(
    const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto record = platform::PathFromUtf8(StubRecordPath(path));
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> lines;
    const std::string text = ReadFile(platform::PathToUtf8(record));
    std::size_t start = 0;
    for (auto pos = text.find('\n'); pos != std::string::npos; pos = text.find('\n', start)) {
        lines.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    return lines;
}

}  // namespace veltra::test
