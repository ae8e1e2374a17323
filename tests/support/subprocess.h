#pragma once
// Runs one of our executables as a child process and collects its exit code and output.
// Test-only and POSIX-only.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltra::test {

struct ProcessResult {
    int exitCode = -1;  // -1 when ended by a signal
    std::string out;
    std::string err;
};

class Subprocess {
public:
    // Starts `argv[0]` with `argv`, in `cwd`, with `env` added to the environment.
    Subprocess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env = {}, const std::string& cwd = "") {
        int outPipe[2], errPipe[2];
        if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            close(outPipe[0]);
            close(errPipe[0]);
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(outPipe[1]);
        close(errPipe[1]);
        out_ = outPipe[0];
        err_ = errPipe[0];
    }
    ~Subprocess() {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            Wait();
        }
    }

    int Pid() const { return pid_; }
    void Signal(int sig) { kill(pid_, sig); }

    // Reads output until `text` appears on stdout or the child ends; true when it appeared.
    bool WaitForOutput(const std::string& text, int timeoutMs = 30000) {
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            Pump(20);
            if (result_.out.find(text) != std::string::npos) return true;
            if (out_ < 0 && err_ < 0) return false;
        }
        return false;
    }

    ProcessResult Wait() {
        while (out_ >= 0 || err_ >= 0) Pump(100);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0) {
        }
        waited_ = true;
        result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result_;
    }

private:
    void Pump(int timeoutMs) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) <= 0) return;
        ReadFrom(fds[0], out_, result_.out);
        ReadFrom(fds[1], err_, result_.err);
    }
    static void ReadFrom(const pollfd& p, int& fd, std::string& sink) {
        if (fd < 0 || !(p.revents & (POLLIN | POLLHUP))) return;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            sink.append(buf, static_cast<std::size_t>(n));
        } else {
            close(fd);
            fd = -1;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool waited_ = false;
    ProcessResult result_;
};

inline ProcessResult Run(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& cwd = "") {
    Subprocess p(argv, env, cwd);
    return p.Wait();
}

}  // namespace veltra::test
