// Win32 implementation of the platform layer. Text crosses the interface as UTF-8 and becomes
// UTF-16 only here, for the wide (-W) API.
#include <windows.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>
#include <winioctl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/stop_route.h"
#include "platform/win/win_util.h"

namespace veltra::platform {
namespace win {

std::wstring Wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::string ErrorText(DWORD code, const wchar_t* module) {
    wchar_t* text = nullptr;
    const HMODULE from = module != nullptr ? GetModuleHandleW(module) : nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS |
                                       (from != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : 0),
                                   from, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr) {
        std::wstring_view view(text, n);
        while (!view.empty() &&
               (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' '))
            view.remove_suffix(1);
        out = Narrow(view);
    }
    if (text != nullptr) LocalFree(text);
    return out.empty() ? "error " + std::to_string(code) : out + " (" + std::to_string(code) + ")";
}

void ThrowError(const std::string& what, const std::string& path, DWORD code) {
    throw OsError(what + " '" + path + "': " + ErrorText(code), static_cast<int>(code));
}

FileTime FromFiletime(const FILETIME& ft) noexcept {
    const auto ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return ticks - kEpochDifference;
}

FILETIME ToFiletime(FileTime t) noexcept {
    const auto ticks = static_cast<std::uint64_t>(t + kEpochDifference);
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

bool IsTransientSharingError(DWORD code) noexcept {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
           code == ERROR_ACCESS_DENIED;
}

}  // namespace win

namespace {

using namespace win;

// Retries `op` (returning the Win32 error, 0 on success) for up to about two seconds while it
// fails with a sharing error that is not the file's own read-only attribute.
template <typename Op>
DWORD RetryWhileShared(const std::wstring& path, Op op) {
    DWORD err = op();
    for (int pause = 5; err != 0 && IsTransientSharingError(err) && pause <= 640; pause *= 2) {
        if (err == ERROR_ACCESS_DENIED) {
            const DWORD attrs = GetFileAttributesW(path.c_str());
            if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0) break;
        }
        Sleep(static_cast<DWORD>(pause));
        err = op();
    }
    return err;
}

HANDLE OpenForAttributes(const std::string& path) {
    return CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

void SetHandleTimes(HANDLE h, const FileTimes& times, const std::string& path) {
    const FILETIME creation = ToFiletime(times.creation), write = ToFiletime(times.lastWrite);
    if (!SetFileTime(h, &creation, nullptr, &write)) ThrowError("Can't set times of", path);
}

}  // namespace

namespace win {

std::string QuoteArgument(const std::string& arg) {
    // Backslashes are literal except before a quote, where they and the quote are escaped.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            out.append(backslashes * 2 + 1, '\\');
        else
            out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

}  // namespace win

char PathSeparator() noexcept {
    return '\\';
}

static_assert(sizeof(SRWLOCK) == sizeof(void*));
void SharedMutex::lock() {
    AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_));
}
bool SharedMutex::try_lock() {
    return TryAcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)) != 0;
}
void SharedMutex::unlock() {
    ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_));
}
void SharedMutex::lock_shared() {
    AcquireSRWLockShared(reinterpret_cast<PSRWLOCK>(&srw_));
}
bool SharedMutex::try_lock_shared() {
    return TryAcquireSRWLockShared(reinterpret_cast<PSRWLOCK>(&srw_)) != 0;
}
void SharedMutex::unlock_shared() {
    ReleaseSRWLockShared(reinterpret_cast<PSRWLOCK>(&srw_));
}

FileTime NowUtc() noexcept {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    return FromFiletime(ft);
}

LocalTime ToLocalTime(FileTime utc) {
    const FILETIME ft = ToFiletime(utc);
    SYSTEMTIME st{}, local{};
    if (!FileTimeToSystemTime(&ft, &st) || !SystemTimeToTzSpecificLocalTime(nullptr, &st, &local))
        throw OsError("Can't convert a time to local time: " + ErrorText(GetLastError()),
                      static_cast<int>(GetLastError()));
    FILETIME localFt{};
    SystemTimeToFileTime(&local, &localFt);
    const auto offsetTicks =
        FromFiletime(localFt) - (utc - utc % 10'000);  // SYSTEMTIME keeps milliseconds
    return LocalTime{local.wYear,
                     local.wMonth,
                     local.wDay,
                     local.wHour,
                     local.wMinute,
                     local.wSecond,
                     static_cast<int>(offsetTicks / (60 * kTicksPerSecond))};
}

FileInfo Stat(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ||
            err == ERROR_INVALID_NAME || err == ERROR_BAD_NETPATH || err == ERROR_DIRECTORY)
            return FileInfo{};
        ThrowError("Can't read file information of", path, err);
    }
    const std::uint64_t size =
        (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    FileInfo info;
    info.exists = true;
    info.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.size = size;
    info.times = FileTimes{FromFiletime(data.ftCreationTime), FromFiletime(data.ftLastWriteTime)};
    info.isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    info.restricted = (data.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                FILE_ATTRIBUTE_SYSTEM)) != 0;
    return info;
}

void SetFileTimes(const std::string& path, const FileTimes& times) {
    const HANDLE h = OpenForAttributes(path);
    if (h == INVALID_HANDLE_VALUE) ThrowError("Can't set times of", path);
    try {
        SetHandleTimes(h, times, path);
    } catch (...) {
        CloseHandle(h);
        throw;
    }
    CloseHandle(h);
}

void SetNormalAttributes(const std::string& path) {
    const std::wstring w = Wide(path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) ThrowError("Can't read attributes of", path);
    DWORD cleared = attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                FILE_ATTRIBUTE_SYSTEM);
    if (cleared == 0) cleared = FILE_ATTRIBUTE_NORMAL;
    if (cleared != attrs && !SetFileAttributesW(w.c_str(), cleared))
        ThrowError("Can't set attributes of", path);
}

void MakeReadOnly(const std::string& path) {
    const std::wstring w = Wide(path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) ThrowError("Can't read attributes of", path);
    DWORD set = (attrs | FILE_ATTRIBUTE_READONLY) & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
    if (!SetFileAttributesW(w.c_str(), set)) ThrowError("Can't set attributes of", path);
}

void CreateDirectories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(PathFromUtf8(path), ec);
    if (ec) throw OsError("Can't create directory '" + path + "': " + ec.message(), ec.value());
}

bool RemoveFile(const std::string& path) {
    const std::wstring w = Wide(path);
    const DWORD err =
        RetryWhileShared(w, [&]() -> DWORD { return DeleteFileW(w.c_str()) ? 0 : GetLastError(); });
    if (err == 0) return true;
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
    ThrowError("Can't delete", path, err);
}

void RenameReplace(const std::string& from, const std::string& to) {
    const std::wstring f = Wide(from), t = Wide(to);
    const DWORD err = RetryWhileShared(t, [&]() -> DWORD {
        return MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? 0
                   : GetLastError();
    });
    if (err != 0) ThrowError("Can't rename to '" + to + "'", from, err);
}

std::uint64_t FreeDiskSpace(const std::string& path) {
    ULARGE_INTEGER available{};
    std::wstring w = Wide(path);
    if (!GetDiskFreeSpaceExW(w.c_str(), &available, nullptr, nullptr)) {
        // A file rather than a folder: ask about the folder it is in.
        const DWORD err = GetLastError();
        const auto parent = PathFromUtf8(path).parent_path();
        if (parent.empty() || !GetDiskFreeSpaceExW(parent.c_str(), &available, nullptr, nullptr))
            ThrowError("Can't read free space of", path, err);
    }
    return available.QuadPart;
}

// --- File --------------------------------------------------------------------------------

File::File(const std::string& path, OpenMode mode) : path_(path) {
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
        case OpenMode::Read:
            break;
        case OpenMode::ReadWrite:
            access |= GENERIC_WRITE;
            disposition = OPEN_ALWAYS;
            break;
        case OpenMode::CreateTruncate:
            access |= GENERIC_WRITE;
            disposition = CREATE_ALWAYS;
            break;
        case OpenMode::CreatePrivate:
            access |= GENERIC_WRITE;
            disposition = CREATE_NEW;
            break;
    }
    // A private file gets a protected access list granting its owner alone full access.
    PSECURITY_DESCRIPTOR privateAcl = nullptr;
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    if (mode == OpenMode::CreatePrivate) {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
                L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &privateAcl, nullptr)) {
            ThrowError("Can't describe owner-only access for", path, GetLastError());
        }
        security.lpSecurityDescriptor = privateAcl;
    }
    // Others may read, write, rename and delete the file while it is open, as on POSIX.
    const std::wstring w = Wide(path);
    HANDLE h = INVALID_HANDLE_VALUE;
    const DWORD err = RetryWhileShared(w, [&]() -> DWORD {
        h = CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        privateAcl ? &security : nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
        return h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    });
    if (privateAcl) LocalFree(privateAcl);
    if (err != 0) ThrowError("Can't open", path, err);
    handle_ = reinterpret_cast<std::intptr_t>(h);
}

File::~File() {
    if (handle_ >= 0) CloseHandle(H(handle_));
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) CloseHandle(H(handle_));
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

std::uint64_t File::Size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(H(handle_), &size)) ThrowError("Can't read size of", path_);
    return static_cast<std::uint64_t>(size.QuadPart);
}

void File::SetLength(std::uint64_t length) {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFileInformationByHandle(H(handle_), FileEndOfFileInfo, &info, sizeof info))
        ThrowError("Can't set length of", path_);
}

void File::Preallocate(std::uint64_t length) {
    // Parts of a large file are written at once at different offsets. On NTFS a write past the
    // valid data length first fills everything before it with zeros, synchronously, so the first
    // write of the last part would stall every transfer while gigabytes of zeros go to disk.
    // A sparse file has no such fill; the download checks free space before it starts, and
    // every byte is written once. (SetFileValidData would need a privilege players lack.)
    if (length > Size()) {
        DWORD returned = 0;
        // File systems without sparse files (FAT, exFAT) keep the zero fill; that only costs time.
        (void)DeviceIoControl(H(handle_), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned,
                              nullptr);
    }
    SetLength(length);
}

std::size_t File::ReadAt(std::uint64_t offset, std::span<std::byte> buffer) const {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::uint64_t at = offset + done;
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD want =
            static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(H(handle_), buffer.data() + done, want, &got, &ov)) {
            const DWORD err = GetLastError();
            if (err == ERROR_HANDLE_EOF) break;
            ThrowError("Can't read", path_, err);
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

void File::WriteAt(std::uint64_t offset, std::span<const std::byte> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const std::uint64_t at = offset + done;
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(H(handle_), data.data() + done, want, &put, &ov))
            ThrowError("Can't write", path_);
        done += put;
    }
}

void File::Flush() {
    if (!FlushFileBuffers(H(handle_))) ThrowError("Can't flush", path_);
}

FileTimes File::GetTimes() const {
    FILETIME creation{}, write{};
    if (!GetFileTime(H(handle_), &creation, nullptr, &write))
        ThrowError("Can't read times of", path_);
    return FileTimes{FromFiletime(creation), FromFiletime(write)};
}

void File::SetTimes(const FileTimes& times) {
    const FILETIME creation = ToFiletime(times.creation), write = ToFiletime(times.lastWrite);
    if (SetFileTime(H(handle_), &creation, nullptr, &write)) return;
    // A handle opened for reading only may not change attributes: go by the path.
    if (GetLastError() != ERROR_ACCESS_DENIED) ThrowError("Can't set times of", path_);
    SetFileTimes(path_, times);
}

bool File::TryLockExclusive() {
    OVERLAPPED at{};
    if (LockFileEx(H(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &at))
        return true;
    if (GetLastError() == ERROR_LOCK_VIOLATION) return false;
    ThrowError("Can't lock", path_);
}

void File::Close() {
    if (handle_ < 0) return;
    const HANDLE h = H(handle_);
    handle_ = -1;
    if (!CloseHandle(h)) ThrowError("Can't close", path_);
}

// --- Processes -------------------------------------------------------------------------

std::string CurrentDirectory() {
    const DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring buf(n, L'\0');
    const DWORD got = GetCurrentDirectoryW(n, buf.data());
    if (got == 0 || got >= n)
        throw OsError("Can't read the current directory: " + ErrorText(GetLastError()),
                      static_cast<int>(GetLastError()));
    buf.resize(got);
    return Narrow(buf);
}

std::string ExecutablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD got = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (got == 0) return {};
        if (got < buf.size()) {
            buf.resize(got);
            return Narrow(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

std::int64_t CurrentProcessId() noexcept {
    return static_cast<std::int64_t>(GetCurrentProcessId());
}

std::int64_t StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& workingDirectory) {
    std::string commandLine = win::QuoteArgument(program);
    for (const auto& a : arguments) commandLine += " " + win::QuoteArgument(a);
    std::wstring wideCommand = Wide(commandLine);
    const std::wstring wideDir = Wide(workingDirectory);
    // The launcher's own settings (the access token among them) stay with the launcher: the
    // engine, wine and the browser get the environment without any VELTRA_ variable.
    std::wstring environment = win::EnvironmentBlock({});

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // No console of ours, no handles of ours, its own process group: closing our console or
    // pressing Ctrl-C in it does not reach the program, and our exit does not end it.
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
    if (!CreateProcessW(nullptr, wideCommand.data(), nullptr, nullptr, FALSE, flags,
                        environment.data(), wideDir.empty() ? nullptr : wideDir.c_str(), &si, &pi))
        ThrowError("Can't start", program);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<std::int64_t>(pi.dwProcessId);
}

void OpenUrl(const std::string& url) {
    const auto rc = reinterpret_cast<std::intptr_t>(
        ShellExecuteW(nullptr, L"open", Wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) throw OsError("Can't open '" + url + "'", static_cast<int>(rc));
}

void Beep() noexcept {
    // The console bell on stderr, so machine-readable output on stdout stays clean.
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err != nullptr && err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode)) {
        DWORD written = 0;
        WriteConsoleW(err, L"\a", 1, &written, nullptr);
    }
}

bool IsDebuggerAttached() noexcept {
    return IsDebuggerPresent() != FALSE;
}

std::optional<std::string> GetEnv(const char* name) {
    const std::wstring w = Wide(name);
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring buf(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
    buf.resize(got);
    return Narrow(buf);
}

namespace {
BOOL WINAPI OnConsoleControl(DWORD event) {
    // The system calls this on a thread of its own: the handler may lock, log and allocate.
    // With the handler withdrawn the process is ending on its own: the request is taken and
    // nothing more is done.
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            detail::CallStopHandler(StopSignal::Interrupt);
            return TRUE;
        default:
            // Console closed (log-off and shut-down come here only to a program without user32):
            // the system ends the process once this returns, so wait here while the program stops
            // in order and exits by itself.
            if (!detail::CallStopHandler(StopSignal::HangUp)) return TRUE;
            Sleep(INFINITE);
            return TRUE;
    }
}

// Log-off and shut-down reach a program that has windows as WM_QUERYENDSESSION and WM_ENDSESSION
// sent to its top-level windows (its console handler, if any, no longer hears of them), and
// Windows may end the process as soon as WM_ENDSESSION returns. A hidden top-level window on a
// thread of its own takes them; a message-only window would get no broadcast.
class SessionEndWindow {
public:
    SessionEndWindow() {
        std::promise<HWND> made;
        std::future<HWND> window = made.get_future();
        thread_ = std::jthread([this, made = std::move(made)]() mutable { Run(made); });
        // A session end that comes after OnStopRequest returned finds the window.
        window.get();
    }

    // At the program's exit. An ordered stop waiting in WM_ENDSESSION is done: the wait ends, the
    // window goes and the thread with it. (Told here rather than through a std::stop_callback:
    // destroying one while the stopping thread still runs it waits in the Windows build's atomic
    // wait, which can lose its wake-up; see app/stop_wait.h.)
    ~SessionEndWindow() {
        {
            std::lock_guard lock(mutex_);
            exiting_ = true;
        }
        exitingChanged_.notify_all();
        if (window_ != nullptr) PostMessageW(window_, kClose, 0, 0);
        // The stop handler itself called exit on this thread: it cannot wait for itself.
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    }

    SessionEndWindow(const SessionEndWindow&) = delete;
    SessionEndWindow& operator=(const SessionEndWindow&) = delete;

private:
    static constexpr const wchar_t* kClassName = L"VeltraSessionEnd";
    // Our own teardown. WM_CLOSE, which anyone may send, leaves the window in place.
    static constexpr UINT kClose = WM_APP + 1;

    void Run(std::promise<HWND>& made) {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW type{};
        type.cbSize = sizeof type;
        type.lpfnWndProc = &SessionEndWindow::Procedure;
        type.hInstance = instance;
        type.lpszClassName = kClassName;
        HWND window = nullptr;
        if (RegisterClassExW(&type) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
            // Never shown: no size, and kept out of the task bar should anything show it.
            window = CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"Veltra session end", WS_POPUP,
                                     0, 0, 0, 0, nullptr, nullptr, instance, this);
        }
        // Set before the constructor goes on (the promise orders it before window.get()).
        window_ = window;
        made.set_value(window);
        // Without a desktop (a service, a headless Wine) only the console's requests arrive.
        if (window == nullptr) return;
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
        UnregisterClassW(kClassName, instance);
    }

    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<SessionEndWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case WM_QUERYENDSESSION:
                // Agreed: another program may still cancel the end, so nothing stops yet.
                return TRUE;
            case WM_ENDSESSION:
                // wParam FALSE: the end was cancelled after all.
                if (wParam != FALSE && self != nullptr) self->OnSessionEnd(window);
                return 0;
            case WM_CLOSE:
                return 0;
            case kClose:
                DestroyWindow(window);
                return 0;
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
            default:
                return DefWindowProcW(window, message, wParam, lParam);
        }
    }

    void OnSessionEnd(HWND window) {
        // What Windows shows beside the program while it holds the end back.
        ShutdownBlockReasonCreate(window, L"Stopping in order: saving its progress.");
        if (!detail::CallStopHandler(StopSignal::SessionEnd)) {
            ShutdownBlockReasonDestroy(window);
            return;
        }
        {
            std::unique_lock lock(mutex_);
            exitingChanged_.wait_for(lock, std::chrono::milliseconds(kSessionEndBoundMilliseconds),
                                     [this] { return exiting_; });
        }
        ShutdownBlockReasonDestroy(window);
    }

    // Set once the program exits, under the mutex (a plain condition variable: its wake-ups are
    // reliable under Wine too).
    std::mutex mutex_;
    std::condition_variable exitingChanged_;
    bool exiting_ = false;
    HWND window_ = nullptr;
    std::jthread thread_;
};
}  // namespace

void OnStopRequest(std::function<void(StopSignal)> handler) {
    if (!detail::SetStopHandler(std::move(handler))) return;
    SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    // Destroyed at exit like any static object, which ends a session end's wait.
    static SessionEndWindow sessionEnd;
}

void OnStopRequest(std::function<void()> handler) {
    OnStopRequest([handler = std::move(handler)](StopSignal) { handler(); });
}

// --- Console ---------------------------------------------------------------------------

bool IsInteractiveConsole() noexcept {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
}

void WriteConsoleLine(std::string_view text, int paletteColour) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(out, &info)) {
        // Redirected: plain UTF-8 lines.
        std::string line(text);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return;
    }
    std::fflush(stdout);
    if (paletteColour >= 0 && paletteColour < 16)
        SetConsoleTextAttribute(out, static_cast<WORD>((info.wAttributes & 0xF0) | paletteColour));
    const std::wstring w = Wide(text) + L"\r\n";
    DWORD written = 0;
    WriteConsoleW(out, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
    if (paletteColour >= 0 && paletteColour < 16) SetConsoleTextAttribute(out, info.wAttributes);
}

// --- Culture ----------------------------------------------------------------------------

std::string UserCultureName() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    const int n = GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
    if (n <= 1) return {};
    return Narrow(std::wstring_view(name, static_cast<std::size_t>(n - 1)));
}

std::string UserCultureCode() {
    const std::string name = UserCultureName();
    return name.rfind("ru", 0) == 0 && (name.size() == 2 || name[2] == '-') ? "rus" : "eng";
}

bool UserUses12HourClock() {
    wchar_t format[80] = {};
    if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_STIMEFORMAT, format, 80) <= 0)
        return false;
    // "h" is the 12-hour hour, "H" the 24-hour one; quoted text is literal.
    bool quoted = false;
    for (const wchar_t* c = format; *c != L'\0'; ++c) {
        if (*c == L'\'')
            quoted = !quoted;
        else if (!quoted && *c == L'h')
            return true;
    }
    return false;
}

}  // namespace veltra::platform
