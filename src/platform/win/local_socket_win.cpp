// Named pipes (\\.\pipe\NAME) for the local channel to other programs on this machine.
// Every operation is overlapped, so reads and writes wait with their own limits.
#include <windows.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "platform/win/win_util.h"

namespace veltra::platform {
namespace {

using namespace win;

constexpr DWORD kPipeBuffer = 64 * 1024;

class Event {
public:
    Event() : h_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        if (h_ == nullptr)
            throw OsError("Can't create an event: " + ErrorText(GetLastError()),
                          static_cast<int>(GetLastError()));
    }
    ~Event() { CloseHandle(h_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE Get() const noexcept { return h_; }

private:
    HANDLE h_;
};

enum class Outcome { Done, TimedOut, Failed };

// Finishes an overlapped operation started on `h`: waits up to `timeoutMs` (0: no limit), and on
// timeout cancels it. An operation that completed while being cancelled counts as done.
Outcome Finish(HANDLE h, OVERLAPPED& ov, BOOL started, DWORD& transferred, DWORD& error,
               int timeoutMs) {
    if (started) {
        error = 0;
        return GetOverlappedResult(h, &ov, &transferred, FALSE) ? Outcome::Done : Outcome::Failed;
    }
    error = GetLastError();
    if (error != ERROR_IO_PENDING) return Outcome::Failed;
    const DWORD wait =
        WaitForSingleObject(ov.hEvent, timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : INFINITE);
    if (wait != WAIT_OBJECT_0) CancelIoEx(h, &ov);
    if (GetOverlappedResult(h, &ov, &transferred, TRUE)) {
        error = 0;
        return Outcome::Done;
    }
    error = GetLastError();
    return error == ERROR_OPERATION_ABORTED ? Outcome::TimedOut : Outcome::Failed;
}

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != nullptr) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE Get() const noexcept { return h_; }

private:
    HANDLE h_;
};

// The TOKEN_USER of `process`'s token (its user's SID), empty when it cannot be read.
std::vector<std::byte> UserOfProcess(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
    const Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.Get(), ::TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<std::byte> user(size);
    if (!GetTokenInformation(token.Get(), ::TokenUser, user.data(), size, &size)) return {};
    return user;
}

HANDLE NewInstance(const std::string& path, bool first) {
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    return CreateNamedPipeW(
        Wide(path).c_str(), openMode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, nullptr);
}

}  // namespace

bool LocalSocket::PeerIsCurrentUser() const {
    // Pipe names are machine-wide: another user's process can hold a name before ours does. The
    // server's process must run as our user; any step that cannot tell says no.
    if (handle_ < 0) return false;
    ULONG serverId = 0;
    if (!GetNamedPipeServerProcessId(H(handle_), &serverId)) return false;
    const Handle server(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverId));
    if (server.Get() == nullptr) return false;
    const auto theirs = UserOfProcess(server.Get());
    const auto ours = UserOfProcess(GetCurrentProcess());
    return !theirs.empty() && !ours.empty() &&
           EqualSid(reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid,
                    reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid) != FALSE;
}

bool LocalSocket::Connect(const std::string& path) {
    Close();
    if (path.empty()) return false;
    const std::wstring w = Wide(path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            handle_ = reinterpret_cast<std::intptr_t>(h);
            return true;
        }
        const DWORD err = GetLastError();
        // Every instance busy with another client: wait briefly for one to come free, once.
        if (err == ERROR_PIPE_BUSY && attempt == 0 && WaitNamedPipeW(w.c_str(), 500)) continue;
        switch (err) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_PIPE_BUSY:
            case ERROR_ACCESS_DENIED:
            case ERROR_BAD_PATHNAME:
            case ERROR_INVALID_NAME:
            case ERROR_SEM_TIMEOUT:
                return false;
            default:
                ThrowError("Can't connect to", path, err);
        }
    }
    return false;
}

std::optional<std::size_t> LocalSocket::Read(std::span<std::byte> buffer) {
    if (handle_ < 0) throw OsError("Read from a closed local socket", ERROR_INVALID_HANDLE);
    if (buffer.empty()) return 0;
    Event event;
    OVERLAPPED ov{};
    ov.hEvent = event.Get();
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    DWORD got = 0, err = 0;
    const BOOL started = ReadFile(H(handle_), buffer.data(), want, nullptr, &ov);
    switch (Finish(H(handle_), ov, started, got, err, readTimeoutMs_)) {
        case Outcome::Done:
            return got;
        case Outcome::TimedOut:
            return std::nullopt;
        case Outcome::Failed:
            break;
    }
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA)
        return 0;
    throw OsError("Can't read from a local socket: " + ErrorText(err), static_cast<int>(err));
}

void LocalSocket::Write(std::span<const std::byte> data) {
    if (handle_ < 0) throw OsError("Write to a closed local socket", ERROR_INVALID_HANDLE);
    std::size_t done = 0;
    while (done < data.size()) {
        Event event;
        OVERLAPPED ov{};
        ov.hEvent = event.Get();
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD put = 0, err = 0;
        const BOOL started = WriteFile(H(handle_), data.data() + done, want, nullptr, &ov);
        switch (Finish(H(handle_), ov, started, put, err, writeTimeoutMs_)) {
            case Outcome::Done:
                done += put;
                continue;
            case Outcome::TimedOut:
                throw OsError("Write to a local socket timed out", ERROR_TIMEOUT);
            case Outcome::Failed:
                throw OsError("Can't write to a local socket: " + ErrorText(err),
                              static_cast<int>(err));
        }
    }
}

void LocalSocket::Close() noexcept {
    if (handle_ >= 0) CloseHandle(H(handle_));
    handle_ = -1;
}

// The server's state behind its opaque handle: the instance waiting for the next client and its
// connect operation, which stays pending across Accept calls. It is never cancelled (cancelling a
// pending connect is where pipe implementations differ most); closing the instance ends it.
struct PipeListener {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED ov{};
    bool pending = false;
};

namespace {
PipeListener& Listener(std::intptr_t handle) {
    return *reinterpret_cast<PipeListener*>(handle);
}

// Ends the wait of the current instance and closes it; true when its operation is over (so the
// OVERLAPPED may be reused or freed).
bool Retire(PipeListener& l) {
    bool over = true;
    if (l.pipe != INVALID_HANDLE_VALUE) {
        CloseHandle(l.pipe);  // completes a pending connect
        l.pipe = INVALID_HANDLE_VALUE;
        if (l.pending) over = WaitForSingleObject(l.event, 5000) == WAIT_OBJECT_0;
    }
    l.pending = false;
    return over;
}
}  // namespace

LocalSocketServer::LocalSocketServer(const std::string& path) : path_(path) {
    // A pipe disappears with the last handle to it: nothing stale to replace. One instance
    // waits for the next client at any time.
    auto listener = std::make_unique<PipeListener>();
    listener->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (listener->event == nullptr) ThrowError("Can't listen on", path);
    listener->pipe = NewInstance(path, true);
    if (listener->pipe == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        CloseHandle(listener->event);
        ThrowError("Can't listen on", path, err);
    }
    handle_ = reinterpret_cast<std::intptr_t>(listener.release());
}

LocalSocketServer::~LocalSocketServer() {
    if (handle_ < 0) return;
    PipeListener* l = &Listener(handle_);
    // An operation that would not end keeps its memory: better a small leak than a write into
    // freed memory.
    if (!Retire(*l)) return;
    CloseHandle(l->event);
    delete l;
}

std::optional<LocalSocket> LocalSocketServer::Accept(int timeoutMilliseconds) {
    PipeListener& l = Listener(handle_);
    if (l.pipe == INVALID_HANDLE_VALUE) {
        l.pipe = NewInstance(path_, false);
        if (l.pipe == INVALID_HANDLE_VALUE) ThrowError("Can't listen on", path_);
    }
    bool connected = false;
    if (!l.pending) {
        ResetEvent(l.event);
        l.ov = OVERLAPPED{};
        l.ov.hEvent = l.event;
        if (ConnectNamedPipe(l.pipe, &l.ov)) {
            connected = true;
        } else {
            const DWORD err = GetLastError();
            if (err == ERROR_PIPE_CONNECTED)
                connected = true;  // came before we asked
            else if (err == ERROR_IO_PENDING)
                l.pending = true;
            else if (err == ERROR_NO_DATA) {  // the client came and went already
                Retire(l);
                return std::nullopt;
            } else {
                ThrowError("Can't accept on", path_, err);
            }
        }
    }
    if (l.pending) {
        const DWORD wait = WaitForSingleObject(
            l.event, timeoutMilliseconds > 0 ? static_cast<DWORD>(timeoutMilliseconds) : INFINITE);
        if (wait == WAIT_TIMEOUT) return std::nullopt;  // still waiting; the next Accept goes on
        DWORD ignored = 0;
        l.pending = false;
        if (!GetOverlappedResult(l.pipe, &l.ov, &ignored, FALSE)) {
            Retire(l);
            return std::nullopt;
        }
        connected = true;
    }
    LocalSocket s;
    if (connected) s.handle_ = reinterpret_cast<std::intptr_t>(l.pipe);
    // The next client finds an instance waiting.
    l.pipe = NewInstance(path_, false);
    return s;
}

}  // namespace veltra::platform
