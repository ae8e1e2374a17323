#pragma once
// Everything the launcher needs from the operating system, behind one interface.
// No OS type appears here: handles are opaque integers, paths are UTF-8 strings,
// times are 100-ns ticks since the Unix epoch (UTC).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#ifndef _WIN32
#include <shared_mutex>
#endif
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltra::platform {

// A failed OS call. `code` is the OS error number (0 when not applicable).
class OsError : public std::runtime_error {
public:
    OsError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
    int Code() const noexcept { return code_; }

private:
    int code_;
};

// The folder separator of the platform ('\\' on Windows, '/' elsewhere).
char PathSeparator() noexcept;

// A path from UTF-8 text, and back. Build every std::filesystem::path from a std::string through
// these: on Windows, path(std::string) reads the text in the legacy code page, so a folder such as
// "Игры" would be lost.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string PathToUtf8(const std::filesystem::path& path);

// A reader-writer lock with std::shared_mutex's interface (use it with std::shared_lock and
// std::unique_lock). On Windows it is an SRW lock: mingw-w64's std::shared_mutex rests on
// winpthreads' rwlock, which under load let a writer in while a reader still held the lock.
class SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;
    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
#ifdef _WIN32
    void* srw_ = nullptr;  // an SRWLOCK: one pointer, zero when unlocked
#else
    std::shared_mutex mutex_;
#endif
};

// --- Time ---------------------------------------------------------------------------------

// 100-ns ticks since 1970-01-01T00:00:00Z, the resolution Windows keeps file times in.
using FileTime = std::int64_t;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

FileTime NowUtc() noexcept;

// Broken-down local time for the given UTC instant.
struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int utcOffsetMinutes = 0;
};
LocalTime ToLocalTime(FileTime utc);

// Creation and last-write stamps of a file. On POSIX there is no settable creation time:
// the modification time stands for both.
struct FileTimes {
    FileTime creation = 0;
    FileTime lastWrite = 0;
};

// --- Files by path -----------------------------------------------------------------------

struct FileInfo {
    bool exists = false;
    bool isDirectory = false;
    std::uint64_t size = 0;
    FileTimes times;
    // The path's last part is a symbolic link (or on Windows a junction or other reparse point);
    // the other members then describe what it leads to on POSIX (`exists` false when nothing).
    bool isLink = false;
    // Attributes SetNormalAttributes would clear: read-only (not readable and writable by its
    // owner on POSIX), hidden or system on Windows.
    bool restricted = false;
};
FileInfo Stat(const std::string& path);
void SetFileTimes(const std::string& path, const FileTimes& times);
// Clears read-only and similar attributes so the file can be rewritten or deleted.
void SetNormalAttributes(const std::string& path);
void MakeReadOnly(const std::string& path);
void CreateDirectories(const std::string& path);
// Removes a file; false when it did not exist.
bool RemoveFile(const std::string& path);
// Atomically replaces `to` with `from`.
void RenameReplace(const std::string& from, const std::string& to);
std::uint64_t FreeDiskSpace(const std::string& path);

// --- Open files --------------------------------------------------------------------------

enum class OpenMode {
    Read,            // existing file, read only
    ReadWrite,       // created when missing, kept otherwise
    CreateTruncate,  // created or emptied
    CreatePrivate    // created new, readable and writable by its owner only; fails if it exists
};

// An open file with positioned I/O. Movable, closes itself.
class File {
public:
    File() = default;
    File(const std::string& path, OpenMode mode);
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool IsOpen() const noexcept { return handle_ >= 0; }
    const std::string& Path() const noexcept { return path_; }

    std::uint64_t Size() const;
    // Sets the length; new bytes read as zero.
    void SetLength(std::uint64_t length);
    // Reserves real disk blocks for `length` bytes where the file system supports it and sets the
    // length. Falls back to SetLength when it does not.
    void Preallocate(std::uint64_t length);
    // Reads up to buffer.size() bytes at offset; returns the count read (short only at the end).
    std::size_t ReadAt(std::uint64_t offset, std::span<std::byte> buffer) const;
    // Writes all of data at offset.
    void WriteAt(std::uint64_t offset, std::span<const std::byte> data);
    // Makes written data durable.
    void Flush();
    FileTimes GetTimes() const;
    void SetTimes(const FileTimes& times);
    // Takes an exclusive lock on the whole file without waiting: false when another open handle
    // (in this or another process) holds it. The lock goes with the handle: closing it, or the
    // process ending in any way (a kill too), releases it.
    bool TryLockExclusive();
    void Close();

private:
    std::intptr_t handle_ = -1;
    std::string path_;
};

// Writes `bytes` to `temp`, makes them durable and renames `temp` over `path`: a reader, or the
// next start after a crash, finds the old file or the new one whole, never a part of it.
void ReplaceFileWith(const std::string& path, std::span<const std::byte> bytes,
                     const std::string& temp);

// --- Processes and the desktop ---------------------------------------------------------

// The process's current directory.
std::string CurrentDirectory();
// Full path of the running executable.
std::string ExecutablePath();
// Process id of the running process.
std::int64_t CurrentProcessId() noexcept;
// Starts `program` with `arguments` (no shell involved) in `workingDirectory`, detached from
// the launcher: its own session, and our exit does not end it. Returns its process id.
std::int64_t StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& workingDirectory);
// Runs `program` (a path, no shell involved) with `arguments` in place of this process, on the
// same console: its exit code becomes ours. Returns only by throwing, when it cannot start.
// POSIX replaces the process image; Windows, which cannot, starts the program as a ChildProcess
// on our console, waits for it (a Ctrl-C reaches it, not us) and exits with its code.
[[noreturn]] void ReplaceProcess(const std::string& program,
                                 const std::vector<std::string>& arguments);
// A program we start and wait for, its standard output and error read through pipes (its input
// empty): for a tool that runs another program in its place, and for tests. Like every program
// the launcher starts, it gets our environment without the VELTRA_ variables (the access token
// stays with us); `environment` then adds or replaces variables (nullopt removes one).
class ChildProcess {
public:
    struct Options {
        std::vector<std::pair<std::string, std::optional<std::string>>> environment;
        std::string workingDirectory;  // empty: ours
        // false: the child writes to our own standard output and error, and reads our input.
        bool captureOutput = true;
    };

    // Starts `program` (a path, no shell involved) with `arguments`. Throws OsError when it
    // cannot start (on POSIX a program that exists but cannot run exits with 127 instead).
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const Options& options);
    // Ends a child still running and waits for it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::int64_t Id() const noexcept;
    // Appends to `out` and `err` what the child writes within `timeoutMilliseconds` (returning
    // as soon as something arrived); false once both streams are closed and read.
    bool ReadOutput(std::string& out, std::string& err, int timeoutMilliseconds);
    // Reads the rest of the output (when captured) and waits for the child's end: its exit code,
    // or -1 when a signal ended it.
    int Wait(std::string& out, std::string& err);
    int Wait();
    // Ends the child at once (SIGKILL, TerminateProcess).
    void Kill() noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Opens an address with the desktop's handler.
void OpenUrl(const std::string& url);
void Beep() noexcept;
// True while a debugger is attached to this process.
bool IsDebuggerAttached() noexcept;

// Environment variable, or nullopt when unset.
std::optional<std::string> GetEnv(const char* name);

// What asked the process to stop: Ctrl-C (SIGINT; on Windows also Ctrl-Break), a termination
// request (SIGTERM), the terminal or the desktop session going away (SIGHUP; on Windows the
// console closing) and, on Windows only, the session ending (log-off or shut-down), which reaches
// a program with windows as the message WM_ENDSESSION rather than through the console.
enum class StopSignal { Interrupt, Terminate, HangUp, SessionEnd };
// "SIGINT", "SIGTERM", "SIGHUP", "WM_ENDSESSION" (the names players and logs know them by, on
// every system).
constexpr const char* StopSignalName(StopSignal signal) noexcept {
    switch (signal) {
        case StopSignal::Terminate:
            return "SIGTERM";
        case StopSignal::HangUp:
            return "SIGHUP";
        case StopSignal::SessionEnd:
            return "WM_ENDSESSION";
        case StopSignal::Interrupt:
            break;
    }
    return "SIGINT";
}

// Routes the user's stop requests to `handler`, which runs on a thread of its own, once per
// request, never inside a signal handler. Call it before starting other threads. A second call
// replaces the handler; an empty one withdraws it, and later requests are then ignored (the
// program is ending by itself). Either waits for a running call of the old handler to return, so
// what the old one refers to may go away once this returns. On Windows a hang-up (console closed)
// ends the process as soon as the handler returns, so the thread waits there for the process to
// end: the program exits by itself once it has stopped in order. For the session's end the first
// call on Windows also makes a hidden top-level window with a thread of its own (Windows tells
// top-level windows only): it agrees to WM_QUERYENDSESSION, and on WM_ENDSESSION calls the handler
// with SessionEnd and keeps Windows from ending the process until the program exits (its static
// objects are being destroyed) or kSessionEndBoundMilliseconds have passed. So a program finishes
// its ordered stop (saves what it must) before it returns from main or calls exit. Without a
// desktop to make the window on, only the console's requests arrive.
void OnStopRequest(std::function<void(StopSignal)> handler);
void OnStopRequest(std::function<void()> handler);
// How long the end of a session waits for the ordered stop: Windows gives a program about five
// seconds after WM_ENDSESSION before it may end it or ask the player to.
constexpr int kSessionEndBoundMilliseconds = 5000;

// --- Console ---------------------------------------------------------------------------

// True when the process has an interactive console to write coloured lines to.
bool IsInteractiveConsole() noexcept;
// Writes one line to the console in one of the 16 standard palette colours
// (-1 keeps the current colour).
void WriteConsoleLine(std::string_view text, int paletteColour);

// --- Culture ----------------------------------------------------------------------------

// The user's regional culture as a three-letter ISO 639-2 code: "rus" or "eng" (anything that
// is not Russian counts as English for the launcher).
std::string UserCultureCode();
// The user's culture name as a tag such as "ru-RU" or "en-US" ("" when none is set).
std::string UserCultureName();
// True when the user's culture writes the short time with AM/PM (2:05 PM rather than 14:05).
bool UserUses12HourClock();

// --- Text -----------------------------------------------------------------------------

// Appends one code point to `out` as UTF-8.
void AppendUtf8(std::string& out, char32_t codePoint);
// Decodes windows-1251 bytes to UTF-8. Every byte maps to a character (0x98 to U+FFFD).
std::string DecodeWindows1251(std::string_view bytes);

// --- Folders and dates ---------------------------------------------------------------------

// One entry of a folder listing.
struct DirectoryEntry {
    std::string name;            // file name only
    bool isRegularFile = false;  // a regular file (links followed); false for folders and others
    FileTimes times;
};
// The entries directly in `path` (no "." or ".."; hidden files included), in the order the
// file system returns them; an entry that cannot be looked up counts as no regular file.
// Throws OsError when the folder cannot be read.
std::vector<DirectoryEntry> ListDirectory(const std::string& path);

// A local date and time in the user's regional "general" form: short date, a blank, long time
// (e.g. "16.12.2026 9:05:07" for Russian, "12/16/2026 9:05:07 PM" for US English).
std::string FormatUserDateTime(FileTime utc);

// --- Local sockets ---------------------------------------------------------------------------

// A connected local stream endpoint: a Unix-domain socket (a named pipe on Windows). Movable,
// closes itself. Writing to a peer that has gone raises OsError, never a signal.
class LocalSocket {
public:
    LocalSocket() = default;
    ~LocalSocket();
    LocalSocket(LocalSocket&& other) noexcept;
    LocalSocket& operator=(LocalSocket&& other) noexcept;
    LocalSocket(const LocalSocket&) = delete;
    LocalSocket& operator=(const LocalSocket&) = delete;

    // Connects to the endpoint at `path`, closing any earlier connection. False when nothing
    // listens there (missing, refused, busy, or a path too long for an endpoint).
    bool Connect(const std::string& path);
    bool IsOpen() const noexcept { return handle_ >= 0; }
    // True when the endpoint we are connected to is run by our own user; false when that cannot
    // be read. On POSIX the socket's peer credentials (SO_PEERCRED). On Windows, where pipe names
    // are machine-wide (another user's process may hold one first), the pipe's server process
    // (GetNamedPipeServerProcessId) and the user SID of its token, compared with ours.
    bool PeerIsCurrentUser() const;
    // Limits for each Read and Write in milliseconds; 0 (the default) waits without limit.
    void SetTimeouts(int readMilliseconds, int writeMilliseconds) noexcept;
    // Reads up to buffer.size() bytes: the count read, 0 when the peer has closed, nullopt when
    // the read timeout passed with nothing to read. Throws OsError on failure.
    std::optional<std::size_t> Read(std::span<std::byte> buffer);
    // Writes all of data. Throws OsError on failure or when the write timeout passes.
    void Write(std::span<const std::byte> data);
    void Close() noexcept;

private:
    friend class LocalSocketServer;
    std::intptr_t handle_ = -1;
    int readTimeoutMs_ = 0;
    int writeTimeoutMs_ = 0;
};

// A listening local endpoint (for local services and tests). The endpoint file is created on
// construction (replacing a stale one) and removed on destruction.
class LocalSocketServer {
public:
    explicit LocalSocketServer(const std::string& path);
    ~LocalSocketServer();
    LocalSocketServer(const LocalSocketServer&) = delete;
    LocalSocketServer& operator=(const LocalSocketServer&) = delete;

    // The next connection, or nullopt when none arrived within the timeout (milliseconds).
    std::optional<LocalSocket> Accept(int timeoutMilliseconds);
    const std::string& Path() const noexcept { return path_; }

private:
    std::intptr_t handle_ = -1;
    std::string path_;
};

}  // namespace veltra::platform
