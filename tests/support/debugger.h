#pragma once
// Attaches this test process as the debugger of a child, the way a developer's debugger would:
// ptrace (PTRACE_SEIZE, which leaves the child running) on Linux, DebugActiveProcess on Windows,
// whose debug events a thread of ours takes and lets pass. The attachment ends with this object
// (on Windows the child is left running; on Linux with the child, which the test ends).

#include <cstdint>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#else
#include <sys/ptrace.h>
#include <sys/types.h>
#endif

namespace veltra::test {

class Debugger {
public:
    explicit Debugger(std::int64_t pid) : pid_(pid) {
#ifdef _WIN32
        // Windows sends the debug events to the thread that attached, so that thread stays.
        thread_ = std::thread([this] { Run(); });
        std::unique_lock lock(mutex_);
        settled_.wait(lock, [this] { return state_ != State::Attaching; });
#else
        attached_ = ::ptrace(PTRACE_SEIZE, static_cast<pid_t>(pid), nullptr, nullptr) == 0;
#endif
    }
    ~Debugger() {
#ifdef _WIN32
        stop_ = true;
        thread_.join();
#endif
    }
    Debugger(const Debugger&) = delete;
    Debugger& operator=(const Debugger&) = delete;

    bool Attached() const {
#ifdef _WIN32
        std::lock_guard lock(mutex_);
        return state_ == State::Attached;
#else
        return attached_;
#endif
    }

private:
#ifdef _WIN32
    enum class State { Attaching, Attached, Failed };

    void Run() {
        const DWORD pid = static_cast<DWORD>(pid_);
        const bool attached = DebugActiveProcess(pid) != FALSE;
        if (attached) DebugSetProcessKillOnExit(FALSE);
        {
            std::lock_guard lock(mutex_);
            state_ = attached ? State::Attached : State::Failed;
        }
        settled_.notify_all();
        if (!attached) return;
        while (!stop_) {
            DEBUG_EVENT event{};
            if (!WaitForDebugEvent(&event, 20)) continue;
            DWORD status = DBG_CONTINUE;
            if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT &&
                event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                status = DBG_EXCEPTION_NOT_HANDLED;  // the child's own handlers take it
            if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT &&
                event.u.CreateProcessInfo.hFile != nullptr)
                CloseHandle(event.u.CreateProcessInfo.hFile);
            if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && event.u.LoadDll.hFile != nullptr)
                CloseHandle(event.u.LoadDll.hFile);
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        }
        DebugActiveProcessStop(pid);
    }

    mutable std::mutex mutex_;
    std::condition_variable settled_;
    State state_ = State::Attaching;
    std::atomic<bool> stop_{false};
    std::thread thread_;
#else
    bool attached_ = false;
#endif
    std::int64_t pid_;
};

}  // namespace veltra::test
