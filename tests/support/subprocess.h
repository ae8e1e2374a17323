#pragma once
// Runs one of our executables as a child process and collects its exit code and output, on
// POSIX and Windows alike (through platform::ChildProcess). The child gets the test's
// environment without VELTRA_ variables, plus `env`.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace veltra::test {

struct ProcessResult {
    int exitCode = -1;  // -1 when ended by a signal
    std::string out;
    std::string err;
};

// The folder of our programs: the test executables are built beside the tools they run. Found
// from the running executable rather than from the build's own path, which under Wine is a Unix
// path the Windows program cannot use.
inline std::string BinDir() {
    return platform::PathToUtf8(platform::PathFromUtf8(platform::ExecutablePath()).parent_path());
}

// The path of one of our programs in `dir` (".exe" added on Windows).
inline std::string Program(const std::string& dir, const std::string& name) {
#ifdef _WIN32
    return dir + "/" + name + ".exe";
#else
    return dir + "/" + name;
#endif
}

class Subprocess {
public:
    // Starts `argv[0]` with the rest of `argv`, in `cwd`, with `env` added to the environment.
    Subprocess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env = {}, const std::string& cwd = "") {
        platform::ChildProcess::Options options;
        for (const auto& [k, v] : env) options.environment.emplace_back(k, v);
        options.workingDirectory = cwd;
        child_ = std::make_unique<platform::ChildProcess>(
            argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()), options);
    }

    std::int64_t Pid() const { return child_->Id(); }
    // Ends the child at once (SIGKILL on POSIX, TerminateProcess on Windows): a crash or a power
    // cut as far as the child can tell. Wait() then reports -1 on POSIX, 1 on Windows.
    void Kill() { child_->Kill(); }
#ifndef _WIN32
    void Signal(int sig) {
        ::kill(static_cast<pid_t>(child_->Id()), sig);
    }
#endif

    // Reads output until `text` appears on stdout or the child ends; true when it appeared.
    bool WaitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (result_.out.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            if (!child_->ReadOutput(result_.out, result_.err, 20))
                return result_.out.find(text) != std::string::npos;
        }
        return true;
    }

    // Reads output until the child has closed both streams (true: it ended) or `within` has
    // passed (false). Only "it ended" is a finding: false says the child lived that long.
    bool EndsWithin(std::chrono::milliseconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until)
            if (!child_->ReadOutput(result_.out, result_.err, 20)) return true;
        return false;
    }

    ProcessResult Wait() {
        result_.exitCode = child_->Wait(result_.out, result_.err);
        return result_;
    }

private:
    std::unique_ptr<platform::ChildProcess> child_;
    ProcessResult result_;
};

inline ProcessResult Run(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& cwd = "") {
    Subprocess p(argv, env, cwd);
    return p.Wait();
}

}  // namespace veltra::test
