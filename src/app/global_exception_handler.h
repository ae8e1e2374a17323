#pragma once
// The last line of defence: writes a fixed block of error lines for a failure nobody handled,
// and the orderly exit path that runs the registered exit handlers.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace veltra {

// The application owns one handler object: running engines register with it what the fatal path
// must save (the chunk store), and take it back when they end.
class GlobalExceptionHandler {
public:
    GlobalExceptionHandler() = default;
    // Leaves the fatal path when this is the installed handler.
    ~GlobalExceptionHandler();
    GlobalExceptionHandler(const GlobalExceptionHandler&) = delete;
    GlobalExceptionHandler& operator=(const GlobalExceptionHandler&) = delete;

    // Installs the terminate handler and makes this object the one whose save hooks the fatal
    // path runs.
    void Install();

    using HookId = std::uint64_t;
    // Work the fatal path does before it ends the process: saving the chunk store of a running
    // engine. A hook runs on the failing thread while any other thread may hold any lock, so it
    // only tries locks (and gives up when one is taken) or writes what it has already prepared;
    // it must not throw.
    HookId AddSaveHook(std::function<void()> hook);
    // After this returns the hook is not called any more (a call in progress is waited for).
    void RemoveSaveHook(HookId id);
    // Runs every save hook once; skips them when another thread is adding or removing one and
    // does not let go. Never throws.
    void RunSaveHooks() noexcept;

    // A save hook for as long as this object lives.
    class SaveHook {
    public:
        SaveHook() = default;
        SaveHook(GlobalExceptionHandler& handler, std::function<void()> hook)
            : handler_(&handler), id_(handler.AddSaveHook(std::move(hook))) {}
        ~SaveHook() { Reset(); }
        SaveHook(SaveHook&& other) noexcept : handler_(other.handler_), id_(other.id_) {
            other.handler_ = nullptr;
        }
        SaveHook& operator=(SaveHook&& other) noexcept {
            if (this != &other) {
                Reset();
                handler_ = other.handler_;
                id_ = other.id_;
                other.handler_ = nullptr;
            }
            return *this;
        }
        void Reset() {
            if (handler_ != nullptr) handler_->RemoveSaveHook(id_);
            handler_ = nullptr;
        }

    private:
        GlobalExceptionHandler* handler_ = nullptr;
        HookId id_ = 0;
    };

    // Writes "UNHANDLED EXCEPTION CAUGHT: ...", "Stack Trace: ..." and, for a nested failure, the
    // same two lines for the first inner one. Throws std::invalid_argument for a null pointer.
    static void LogException(std::exception_ptr error);

    // Installs a terminate handler: an uncaught failure is logged and the process exits with 1
    // after the save hooks of the installed handler object and the exit handlers have run.
    static void InstallTerminateHandler();

    // Work that must happen before the process ends (saving the chunk store). Runs once, at the
    // normal end of the process or on the failure exit.
    static void AddExitHandler(std::function<void()> handler);
    // Runs the exit handlers now (idempotent).
    static void RunExitHandlers() noexcept;
    // The last resort for a failure on the UI thread: logs it, then ends the process with exit
    // code 1 (save hooks and exit handlers first), or, while a debugger is attached, holds the
    // thread in place so the process stays alive to be inspected.
    [[noreturn]] static void HandleFatal(std::exception_ptr error) noexcept;
    // Logs nothing; runs the installed handler's save hooks and the exit handlers, and ends the
    // process with exit code `code` at once (nothing else runs: no static destructors).
    [[noreturn]] static void ExitWithFailure(int code = 1) noexcept;

    // The readable full name of the type of the failure held by `error`.
    static std::string TypeName(std::exception_ptr error);

private:
    std::mutex hooksMutex_;
    std::map<HookId, std::function<void()>> hooks_;
    HookId nextId_ = 1;
};

}  // namespace veltra
