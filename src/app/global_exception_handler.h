#pragma once
// The last line of defence: writes a fixed block of error lines for a failure nobody handled,
// and the orderly exit path that runs the registered exit handlers.

#include <exception>
#include <functional>
#include <string>

namespace veltra {

class GlobalExceptionHandler {
public:
    // Writes "UNHANDLED EXCEPTION CAUGHT: ...", "Stack Trace: ..." and, for a nested failure, the
    // same two lines for the first inner one. Throws std::invalid_argument for a null pointer.
    static void LogException(std::exception_ptr error);

    // Installs a terminate handler: an uncaught failure is logged and the process exits with 1
    // after the exit handlers have run.
    static void InstallTerminateHandler();

    // Work that must happen before the process ends (saving the chunk store). Runs once, at the
    // normal end of the process or on the failure exit.
    static void AddExitHandler(std::function<void()> handler);
    // Runs the exit handlers now (idempotent).
    static void RunExitHandlers() noexcept;
    // The last resort for a failure on the UI thread: logs it, then ends the process with exit
    // code 1 (exit handlers first), or, while a debugger is attached, holds the thread in place
    // so the process stays alive to be inspected.
    [[noreturn]] static void HandleFatal(std::exception_ptr error) noexcept;
    // Logs nothing; runs the exit handlers and ends the process with exit code 1.
    [[noreturn]] static void ExitWithFailure() noexcept;

    // The readable full name of the type of the failure held by `error`.
    static std::string TypeName(std::exception_ptr error);
};

}  // namespace veltra
