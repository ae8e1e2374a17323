// ChildProcess on POSIX: fork and execve with two pipes, read with poll.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/platform.h"

extern char** environ;

namespace veltra::platform {

struct ChildProcess::State {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    bool waited = false;
    int exitCode = -1;
};

namespace {

void CloseFd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads what is there from `fd` into `sink`; closes it at its end.
void Drain(int& fd, short revents, std::string& sink) {
    if (fd < 0 || !(revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buffer[8192];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0)
        sink.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
        CloseFd(fd);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const Options& options)
    : state_(std::make_unique<State>()) {
    // Everything the child needs is built before fork: after it, only async-signal-safe calls.
    std::map<std::string, std::string> variables;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string::npos || entry.starts_with("VELTRA_")) continue;
        variables[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : options.environment) {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (options.captureOutput &&
        (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)) {
        const int error = errno;
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            if (fd >= 0) ::close(fd);
        throw OsError("Can't start '" + program + "': " + std::strerror(error), error);
    }
    const int devNull = options.captureOutput ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    const char* directory =
        options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (options.captureOutput) {
            ::dup2(devNull, 0);
            ::dup2(outPipe[1], 1);
            ::dup2(errPipe[1], 2);
        }
        // Only the standard streams go to the program: a descriptor opened elsewhere without
        // O_CLOEXEC (a stream of the C++ library) would stay open in it as long as it runs.
        ::close_range(3, ~0U, 0);
        // The program starts as a fresh one: no signal blocked, SIGPIPE at its default.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (directory != nullptr && ::chdir(directory) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    const int forkError = errno;
    if (devNull >= 0) ::close(devNull);
    if (options.captureOutput) {
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        state_->out = outPipe[0];
        state_->err = errPipe[0];
    }
    if (pid < 0) {
        CloseFd(state_->out);
        CloseFd(state_->err);
        throw OsError("Can't start '" + program + "': " + std::strerror(forkError), forkError);
    }
    state_->pid = pid;
}

ChildProcess::~ChildProcess() {
    if (!state_->waited) {
        Kill();
        Wait();
    }
    CloseFd(state_->out);
    CloseFd(state_->err);
}

std::int64_t ChildProcess::Id() const noexcept {
    return state_->pid;
}

bool ChildProcess::ReadOutput(std::string& out, std::string& err, int timeoutMilliseconds) {
    if (state_->out < 0 && state_->err < 0) return false;
    pollfd fds[2] = {{state_->out, POLLIN, 0}, {state_->err, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMilliseconds);
    if (ready > 0) {
        Drain(state_->out, fds[0].revents, out);
        Drain(state_->err, fds[1].revents, err);
    }
    return state_->out >= 0 || state_->err >= 0;
}

int ChildProcess::Wait(std::string& out, std::string& err) {
    while (ReadOutput(out, err, 1000)) {
    }
    return Wait();
}

int ChildProcess::Wait() {
    if (state_->waited) return state_->exitCode;
    // Output nobody reads must not block the child on a full pipe.
    std::string ignored;
    while (ReadOutput(ignored, ignored, 1000)) ignored.clear();
    int status = 0;
    while (::waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    state_->waited = true;
    state_->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return state_->exitCode;
}

void ChildProcess::Kill() noexcept {
    if (!state_->waited && state_->pid > 0) ::kill(state_->pid, SIGKILL);
}

}  // namespace veltra::platform
