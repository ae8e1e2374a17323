// POSIX implementation of the platform layer (Linux first; nothing here is Linux-only
// except where marked).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/stop_route.h"

extern char** environ;

namespace veltra::platform {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path, int err = errno) {
    throw OsError(what + " '" + path + "': " + std::strerror(err), err);
}

FileTime FromTimespec(const timespec& ts) {
    return static_cast<FileTime>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

timespec ToTimespec(FileTime t) {
    timespec ts{};
    auto sec = t / kTicksPerSecond;
    auto rem = t % kTicksPerSecond;
    if (rem < 0) {
        rem += kTicksPerSecond;
        --sec;
    }
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 100);
    return ts;
}

FileTimes TimesOf(const struct stat& st) {
    const FileTime mtime = FromTimespec(st.st_mtim);
    return FileTimes{mtime, mtime};
}

int Fd(std::intptr_t handle) {
    return static_cast<int>(handle);
}

// The locale name that decides the user's regional format, in POSIX precedence order.
std::string RegionalLocale(const char* category) {
    for (const char* name : {"LC_ALL", category, "LANG"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
    }
    return {};
}

}  // namespace

char PathSeparator() noexcept {
    return '/';
}

void SharedMutex::lock() {
    mutex_.lock();
}
bool SharedMutex::try_lock() {
    return mutex_.try_lock();
}
void SharedMutex::unlock() {
    mutex_.unlock();
}
void SharedMutex::lock_shared() {
    mutex_.lock_shared();
}
bool SharedMutex::try_lock_shared() {
    return mutex_.try_lock_shared();
}
void SharedMutex::unlock_shared() {
    mutex_.unlock_shared();
}

FileTime NowUtc() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return FromTimespec(ts);
}

LocalTime ToLocalTime(FileTime utc) {
    const time_t secs = static_cast<time_t>(utc / kTicksPerSecond);
    struct tm tm {};
    localtime_r(&secs, &tm);
    return LocalTime{tm.tm_year + 1900,
                     tm.tm_mon + 1,
                     tm.tm_mday,
                     tm.tm_hour,
                     tm.tm_min,
                     tm.tm_sec,
                     static_cast<int>(tm.tm_gmtoff / 60)};
}

FileInfo Stat(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
        ThrowErrno("Can't read file information of", path);
    }
    FileInfo info;
    if (S_ISLNK(st.st_mode)) {
        info.isLink = true;
        if (::stat(path.c_str(), &st) != 0) return info;  // leads nowhere
    }
    info.exists = true;
    info.isDirectory = S_ISDIR(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.times = TimesOf(st);
    info.restricted = (st.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR);
    return info;
}

void SetFileTimes(const std::string& path, const FileTimes& times) {
    const timespec ts[2] = {ToTimespec(times.lastWrite), ToTimespec(times.lastWrite)};
    if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) ThrowErrno("Can't set times of", path);
}

void SetNormalAttributes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) ThrowErrno("Can't read attributes of", path);
    // Validation calls this for every file: a file that already is readable and writable by
    // its owner is not written to (a mode change is a journaled metadata write).
    if ((st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR)) return;
    if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0)
        ThrowErrno("Can't set attributes of", path);
}

void MakeReadOnly(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) ThrowErrno("Can't read attributes of", path);
    if (::chmod(path.c_str(), st.st_mode & 07777 & ~(S_IWUSR | S_IWGRP | S_IWOTH)) != 0)
        ThrowErrno("Can't set attributes of", path);
}

void CreateDirectories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) throw OsError("Can't create directory '" + path + "': " + ec.message(), ec.value());
}

bool RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    ThrowErrno("Can't delete", path);
}

void RenameReplace(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) ThrowErrno("Can't rename to '" + to + "'", from);
}

std::uint64_t FreeDiskSpace(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) ThrowErrno("Can't read free space of", path);
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// --- File --------------------------------------------------------------------------------

File::File(const std::string& path, OpenMode mode) : path_(path) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case OpenMode::Read:
            flags |= O_RDONLY;
            break;
        case OpenMode::ReadWrite:
            flags |= O_RDWR | O_CREAT;
            break;
        case OpenMode::CreateTruncate:
            flags |= O_RDWR | O_CREAT | O_TRUNC;
            break;
        case OpenMode::CreatePrivate:
            flags |= O_RDWR | O_CREAT | O_EXCL;
            break;
    }
    const int fd = ::open(path.c_str(), flags, mode == OpenMode::CreatePrivate ? 0600 : 0644);
    if (fd < 0) ThrowErrno("Can't open", path);
    handle_ = fd;
}

File::~File() {
    if (handle_ >= 0) ::close(Fd(handle_));
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(Fd(handle_));
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

std::uint64_t File::Size() const {
    struct stat st {};
    if (::fstat(Fd(handle_), &st) != 0) ThrowErrno("Can't read size of", path_);
    return static_cast<std::uint64_t>(st.st_size);
}

void File::SetLength(std::uint64_t length) {
    if (::ftruncate(Fd(handle_), static_cast<off_t>(length)) != 0)
        ThrowErrno("Can't set length of", path_);
}

void File::Preallocate(std::uint64_t length) {
    const std::uint64_t current = Size();
    if (length > current) {
        const int rc = ::posix_fallocate(Fd(handle_), static_cast<off_t>(current),
                                         static_cast<off_t>(length - current));
        // File systems without real allocation (EOPNOTSUPP/EINVAL) get a plain length.
        if (rc == ENOSPC) ThrowErrno("Not enough disk space to allocate", path_, rc);
        if (rc == 0) return;
    }
    SetLength(length);
}

std::size_t File::ReadAt(std::uint64_t offset, std::span<std::byte> buffer) const {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::pread(Fd(handle_), buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("Can't read", path_);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void File::WriteAt(std::uint64_t offset, std::span<const std::byte> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(Fd(handle_), data.data() + done, data.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("Can't write", path_);
        }
        done += static_cast<std::size_t>(n);
    }
}

void File::Flush() {
    if (::fdatasync(Fd(handle_)) != 0) ThrowErrno("Can't flush", path_);
}

FileTimes File::GetTimes() const {
    struct stat st {};
    if (::fstat(Fd(handle_), &st) != 0) ThrowErrno("Can't read times of", path_);
    return TimesOf(st);
}

void File::SetTimes(const FileTimes& times) {
    const timespec ts[2] = {ToTimespec(times.lastWrite), ToTimespec(times.lastWrite)};
    if (::futimens(Fd(handle_), ts) != 0) ThrowErrno("Can't set times of", path_);
}

bool File::TryLockExclusive() {
    // flock, not fcntl: its lock belongs to this open file, so two opens in one process exclude
    // each other too, and it never goes away when some other descriptor of the file is closed.
    while (::flock(Fd(handle_), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) ThrowErrno("Can't lock", path_);
    }
    return true;
}

void File::Close() {
    if (handle_ < 0) return;
    const int fd = Fd(handle_);
    handle_ = -1;
    if (::close(fd) != 0) ThrowErrno("Can't close", path_);
}

// --- Processes -------------------------------------------------------------------------

std::string CurrentDirectory() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) throw OsError("Can't read the current directory: " + ec.message(), ec.value());
    return p.string();
}

std::string ExecutablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);  // Linux
    return ec ? std::string{} : p.string();
}

std::int64_t CurrentProcessId() noexcept {
    return static_cast<std::int64_t>(::getpid());
}

std::int64_t StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& workingDirectory) {
    // Double fork: the grandchild gets its own session and is adopted by init, so neither our
    // exit nor a signal to our process group reaches it and no zombie is left behind.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) ThrowErrno("Can't start", program);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The launcher's own settings (the access token among them) stay with the launcher: the
    // engine, wine and the browser get the environment without any VELTRA_ variable. Built
    // before fork, since the child may only make async-signal-safe calls.
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "VELTRA_", 7) != 0) envp.push_back(*e);
    }
    envp.push_back(nullptr);

    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ThrowErrno("Can't start", program, err);
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            // Report the grandchild's pid (or the fork error) and leave.
            const std::int64_t msg[2] = {grandchild, grandchild < 0 ? errno : 0};
            (void)!::write(pipeFds[1], msg, sizeof msg);
            ::_exit(0);
        }
        // The program starts with no signal blocked and SIGPIPE at its default: what this
        // process blocks (its stop requests go to one thread) or ignores is its own business.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int err = 0;
        if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) err = errno;
        if (err == 0) {
            ::execvpe(program.c_str(), argv.data(), envp.data());
            err = errno;
        }
        const std::int64_t msg[2] = {-1, err};
        (void)!::write(pipeFds[1], msg, sizeof msg);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // First message: the grandchild's pid. A second one appears only if exec failed; the pipe
    // closes on a successful exec (close-on-exec).
    std::int64_t msg[2] = {-1, 0};
    std::int64_t pid = -1;
    int err = 0;
    if (::read(pipeFds[0], msg, sizeof msg) == static_cast<ssize_t>(sizeof msg)) {
        pid = msg[0];
        err = static_cast<int>(msg[1]);
        if (pid > 0 && ::read(pipeFds[0], msg, sizeof msg) == static_cast<ssize_t>(sizeof msg))
            err = static_cast<int>(msg[1]);
    } else {
        err = ECHILD;
    }
    ::close(pipeFds[0]);
    if (err != 0 || pid <= 0) ThrowErrno("Can't start", program, err != 0 ? err : ECHILD);
    return pid;
}

void OpenUrl(const std::string& url) {
    // The address is one argument of the desktop opener; no shell sees it.
    StartDetached("xdg-open", {url}, {});
}

void ReplaceProcess(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The program starts as a fresh one: no signal blocked, SIGPIPE at its default.
    sigset_t none;
    ::sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(program.c_str(), argv.data());
    ThrowErrno("Can't start", program);
}

void Beep() noexcept {
    // The terminal bell on stderr, so machine-readable output on stdout stays clean.
    if (::isatty(STDERR_FILENO)) {
        (void)!::write(STDERR_FILENO, "\a", 1);
    }
}

bool IsDebuggerAttached() noexcept {
    // Linux: a tracer's pid stands in /proc/self/status ("TracerPid:\t0" when none).
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return false;
    char line[256];
    long tracer = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            tracer = std::strtol(line + 10, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return tracer != 0;
}

std::optional<std::string> GetEnv(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

namespace {
StopSignal FromSignal(int sig) noexcept {
    switch (sig) {
        case SIGTERM:
            return StopSignal::Terminate;
        case SIGHUP:
            return StopSignal::HangUp;
        default:
            return StopSignal::Interrupt;
    }
}
}  // namespace

void OnStopRequest(std::function<void(StopSignal)> handler) {
    if (!detail::SetStopHandler(std::move(handler))) return;
    // The signals are blocked here (threads started later inherit the mask) and taken by one
    // thread with sigwait, so the handler may lock, log and allocate.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            // With the handler withdrawn the process is ending on its own: nothing to stop.
            detail::CallStopHandler(FromSignal(sig));
        }
    }).detach();
}

void OnStopRequest(std::function<void()> handler) {
    OnStopRequest([handler = std::move(handler)](StopSignal) { handler(); });
}

// --- Console ---------------------------------------------------------------------------

bool IsInteractiveConsole() noexcept {
    return ::isatty(STDOUT_FILENO) == 1;
}

void WriteConsoleLine(std::string_view text, int paletteColour) {
    // Palette index to ANSI: 0-7 normal, 8-15 bright. Windows orders blue/red the other way.
    static constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    std::string line;
    if (paletteColour >= 0 && paletteColour < 16) {
        const int base = kAnsi[paletteColour % 8];
        line = "\x1b[" + std::to_string(paletteColour >= 8 ? 90 + base : 30 + base) + "m";
        line.append(text);
        line += "\x1b[0m\n";
    } else {
        line.assign(text);
        line += '\n';
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// --- Culture ----------------------------------------------------------------------------

std::string UserCultureName() {
    // The regional format, as on Windows: the messages language may differ from it.
    std::string loc = RegionalLocale("LC_TIME");
    // "ru_RU.UTF-8@euro" -> "ru-RU"
    loc = loc.substr(0, loc.find_first_of(".@"));
    if (loc == "C" || loc == "POSIX") return {};
    for (char& c : loc)
        if (c == '_') c = '-';
    return loc;
}

std::string UserCultureCode() {
    const std::string name = UserCultureName();
    return name.rfind("ru", 0) == 0 && (name.size() == 2 || name[2] == '-') ? "rus" : "eng";
}

bool UserUses12HourClock() {
    std::string loc = RegionalLocale("LC_TIME");
    loc = loc.substr(0, loc.find_first_of(".@"));
    for (const char* twelve : {"en_US", "en_CA", "en_AU", "en_NZ", "en_PH", "en_IN"})
        if (loc == twelve) return true;
    return false;
}

}  // namespace veltra::platform
