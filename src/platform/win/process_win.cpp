// ChildProcess on Windows: CreateProcessW with two pipes, each read by a thread of its own (an
// anonymous pipe cannot be waited on with a time limit). The child inherits exactly its standard
// handles (PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/win/win_util.h"

namespace veltra::platform {

struct ChildProcess::State {
    HANDLE process = nullptr;
    DWORD id = 0;
    bool waited = false;
    int exitCode = -1;
    std::mutex mutex;
    std::condition_variable arrived;
    std::string out, err;  // read but not yet handed out
    int open = 0;          // streams not yet at their end
    std::thread readers[2];
};

namespace win {

std::wstring EnvironmentBlock(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    // Names compare without letter case on Windows; the block is sorted that way.
    struct NoCase {
        bool operator()(const std::wstring& a, const std::wstring& b) const {
            return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                        static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
        }
    };
    std::map<std::wstring, std::wstring, NoCase> variables;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
            const std::wstring entry(e);
            // "=C:=C:\..." entries (a drive's current folder) start with '='.
            const auto eq = entry.find(L'=', 1);
            if (eq == std::wstring::npos) continue;
            const std::wstring name = entry.substr(0, eq);
            if (CompareStringOrdinal(name.c_str(),
                                     static_cast<int>(std::min<std::size_t>(name.size(), 7)),
                                     L"VELTRA_", 7, TRUE) == CSTR_EQUAL)
                continue;
            variables[name] = entry.substr(eq + 1);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : changes) {
        if (value)
            variables[Wide(name)] = Wide(*value);
        else
            variables.erase(Wide(name));
    }
    std::wstring out;
    for (const auto& [name, value] : variables) {
        out += name + L"=" + value;
        out += L'\0';
    }
    out += L'\0';
    return out;
}

}  // namespace win

namespace {

using win::Wide;

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const Options& options)
    : state_(std::make_unique<State>()) {
    std::string commandLine = win::QuoteArgument(program);
    for (const auto& a : arguments) commandLine += " " + win::QuoteArgument(a);
    std::wstring wideCommand = Wide(commandLine);
    std::wstring environment = win::EnvironmentBlock(options.environment);
    const std::wstring directory = Wide(options.workingDirectory);

    // The child inherits its three standard handles and nothing else. Every handle we make is
    // non-inheritable; the child's ones are passed as inheritable duplicates named in the
    // attribute list, so a child started at the same moment by another thread cannot inherit
    // (and hold open) this one's pipes, nor this one theirs.
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    HANDLE input = nullptr;
    HANDLE given[3] = {nullptr, nullptr, nullptr};  // the inheritable duplicates
    const auto closeAll = [&] {
        for (HANDLE h : {outRead, outWrite, errRead, errWrite, input, given[0], given[1], given[2]})
            if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    };
    const auto fail = [&](DWORD code) {
        closeAll();
        win::ThrowError("Can't start", program, code);
    };
    HANDLE childStd[3];
    if (options.captureOutput) {
        if (!CreatePipe(&outRead, &outWrite, nullptr, 0) ||
            !CreatePipe(&errRead, &errWrite, nullptr, 0))
            fail(GetLastError());
        input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
        if (input == INVALID_HANDLE_VALUE) fail(GetLastError());
        childStd[0] = input;
        childStd[1] = outWrite;
        childStd[2] = errWrite;
    } else {
        childStd[0] = GetStdHandle(STD_INPUT_HANDLE);
        childStd[1] = GetStdHandle(STD_OUTPUT_HANDLE);
        childStd[2] = GetStdHandle(STD_ERROR_HANDLE);
    }
    std::vector<HANDLE> inherited;
    for (int i = 0; i < 3; ++i) {
        // A program without a console has no standard handles to pass on.
        if (childStd[i] == nullptr || childStd[i] == INVALID_HANDLE_VALUE) continue;
        if (!DuplicateHandle(GetCurrentProcess(), childStd[i], GetCurrentProcess(), &given[i], 0,
                             TRUE, DUPLICATE_SAME_ACCESS))
            fail(GetLastError());
        inherited.push_back(given[i]);
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = given[0];
    si.StartupInfo.hStdOutput = given[1];
    si.StartupInfo.hStdError = given[2];
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<std::byte> listMemory(listSize);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    if (!inherited.empty()) {
        if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize)) fail(GetLastError());
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                       inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
            const DWORD code = GetLastError();
            DeleteProcThreadAttributeList(list);
            fail(code);
        }
        si.lpAttributeList = list;
    }
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(
        nullptr, wideCommand.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, environment.data(),
        directory.empty() ? nullptr : directory.c_str(), &si.StartupInfo, &pi);
    const DWORD startError = started ? 0 : GetLastError();
    if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(list);
    if (!started) fail(startError);
    // Our copies of the child's ends go, so its exit closes the pipes.
    for (HANDLE& h : given) {
        if (h != nullptr) CloseHandle(h);
        h = nullptr;
    }
    CloseHandle(pi.hThread);
    state_->process = pi.hProcess;
    state_->id = pi.dwProcessId;
    if (!options.captureOutput) return;
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    CloseHandle(input);
    state_->open = 2;
    const auto readAll = [](HANDLE pipe, State* state, std::string* sink) {
        char buffer[8192];
        DWORD got = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            std::lock_guard lock(state->mutex);
            sink->append(buffer, got);
            state->arrived.notify_all();
        }
        CloseHandle(pipe);
        std::lock_guard lock(state->mutex);
        --state->open;
        state->arrived.notify_all();
    };
    state_->readers[0] = std::thread(readAll, outRead, state_.get(), &state_->out);
    state_->readers[1] = std::thread(readAll, errRead, state_.get(), &state_->err);
}

ChildProcess::~ChildProcess() {
    if (!state_->waited) {
        Kill();
        Wait();
    }
    CloseHandle(state_->process);
}

std::int64_t ChildProcess::Id() const noexcept {
    return static_cast<std::int64_t>(state_->id);
}

bool ChildProcess::ReadOutput(std::string& out, std::string& err, int timeoutMilliseconds) {
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), [&] {
        return !state_->out.empty() || !state_->err.empty() || state_->open == 0;
    });
    out += state_->out;
    err += state_->err;
    state_->out.clear();
    state_->err.clear();
    return state_->open > 0 || !state_->out.empty() || !state_->err.empty();
}

int ChildProcess::Wait(std::string& out, std::string& err) {
    while (ReadOutput(out, err, 1000)) {
    }
    return Wait();
}

int ChildProcess::Wait() {
    if (state_->waited) return state_->exitCode;
    WaitForSingleObject(state_->process, INFINITE);
    // The readers end when every holder of the pipes' write ends has gone.
    for (auto& t : state_->readers)
        if (t.joinable()) t.join();
    DWORD code = 0;
    GetExitCodeProcess(state_->process, &code);
    state_->waited = true;
    state_->exitCode = static_cast<int>(code);
    return state_->exitCode;
}

void ChildProcess::Kill() noexcept {
    if (!state_->waited && state_->process != nullptr) TerminateProcess(state_->process, 1);
}

void ReplaceProcess(const std::string& program, const std::vector<std::string>& arguments) {
    ChildProcess::Options options;
    options.captureOutput = false;
    ChildProcess child(program, arguments, options);
    // Ctrl-C on the console reaches the child, which decides how to end; we wait for its code.
    SetConsoleCtrlHandler(nullptr, TRUE);
    const int code = child.Wait();
    std::fflush(stdout);
    std::fflush(stderr);
    ExitProcess(static_cast<UINT>(code));
}

}  // namespace veltra::platform
