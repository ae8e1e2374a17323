#include "app/global_exception_handler.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>

#include "app/logger.h"
#include "platform/platform.h"

#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>
#endif

namespace veltra {
namespace {

struct ExitState {
    std::mutex mutex;
    std::vector<std::function<void()>> handlers;
    bool ran = false;
    bool atexitInstalled = false;
};

ExitState& Exit() {
    static ExitState* state = new ExitState;  // outlives static destruction
    return *state;
}

// The handler object the fatal path asks for its save hooks: std::terminate and the fatal exit
// take no argument to reach it by. It holds no engine state of its own.
std::atomic<GlobalExceptionHandler*> installed{nullptr};

std::string Demangle(const char* name) {
#if defined(__GNUC__) || defined(__clang__)
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && out != nullptr) {
        std::string s(out);
        std::free(out);
        return s;
    }
#endif
    return name;
}

struct Described {
    std::string type;
    std::string message;
    std::exception_ptr inner;
};

Described Describe(std::exception_ptr error) {
    Described d;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        d.type = Demangle(typeid(e).name());
        d.message = e.what();
        if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e))
            d.inner = nested->nested_ptr();
    } catch (const std::nested_exception& n) {
        d.type = Demangle(typeid(n).name());
        d.inner = n.nested_ptr();
    } catch (...) {
#if defined(__GNUC__) || defined(__clang__)
        if (const std::type_info* t = abi::__cxa_current_exception_type())
            d.type = Demangle(t->name());
#endif
        if (d.type.empty()) d.type = "unknown";
    }
    return d;
}

// Logs a failure on the way out; when even that fails (no memory, a broken log), says so on
// stderr, which needs nothing.
void LogOnTheWayOut(std::exception_ptr error) noexcept {
    try {
        GlobalExceptionHandler::LogException(error);
    } catch (...) {
        std::fputs("! UNHANDLED EXCEPTION CAUGHT: it could not be described.\n", stderr);
    }
}

void TerminateHandler() {
    if (auto error = std::current_exception()) {
        LogOnTheWayOut(error);
    } else {
        Logger::Error("UNHANDLED EXCEPTION CAUGHT: std::terminate called without an exception.");
    }
    GlobalExceptionHandler::ExitWithFailure();
}

}  // namespace

std::string GlobalExceptionHandler::TypeName(std::exception_ptr error) {
    return Describe(error).type;
}

void GlobalExceptionHandler::LogException(std::exception_ptr error) {
    if (!error) throw std::invalid_argument("error");
    const Described outer = Describe(error);
    // C++ failures carry no stack trace.
    Logger::Error("UNHANDLED EXCEPTION CAUGHT: " + outer.type + " - " + outer.message);
    Logger::Error("Stack Trace: not available.");
    if (outer.inner) {
        const Described inner = Describe(outer.inner);
        Logger::Error("Inner Exception: " + inner.type + " - " + inner.message);
        Logger::Error("Inner Stack Trace: not available.");
    }
}

GlobalExceptionHandler::~GlobalExceptionHandler() {
    GlobalExceptionHandler* self = this;
    installed.compare_exchange_strong(self, nullptr);
}

void GlobalExceptionHandler::Install() {
    installed.store(this);
    InstallTerminateHandler();
}

GlobalExceptionHandler::HookId GlobalExceptionHandler::AddSaveHook(std::function<void()> hook) {
    std::lock_guard lock(hooksMutex_);
    const HookId id = nextId_++;
    hooks_.emplace(id, std::move(hook));
    return id;
}

void GlobalExceptionHandler::RemoveSaveHook(HookId id) {
    std::function<void()> gone;  // released after the lock: it may own an engine
    std::lock_guard lock(hooksMutex_);
    if (const auto it = hooks_.find(id); it != hooks_.end()) {
        gone = std::move(it->second);
        hooks_.erase(it);
    }
}

void GlobalExceptionHandler::RunSaveHooks() noexcept {
    // The failing thread may be the one adding or removing a hook: a bounded number of tries,
    // then the process ends without them rather than never.
    std::unique_lock lock(hooksMutex_, std::defer_lock);
    for (int attempt = 0; attempt < 1000 && !lock.try_lock(); ++attempt) std::this_thread::yield();
    if (!lock.owns_lock()) return;
    for (auto& [id, hook] : hooks_) {
        try {
            hook();
        } catch (...) {
            // Nothing more can be done for it on the way out; the others still run.
            continue;
        }
    }
}

void GlobalExceptionHandler::InstallTerminateHandler() {
    std::set_terminate(TerminateHandler);
    std::lock_guard lock(Exit().mutex);
    if (!Exit().atexitInstalled) {
        Exit().atexitInstalled = true;
        std::atexit([] { GlobalExceptionHandler::RunExitHandlers(); });
    }
}

void GlobalExceptionHandler::AddExitHandler(std::function<void()> handler) {
    std::lock_guard lock(Exit().mutex);
    Exit().handlers.push_back(std::move(handler));
}

void GlobalExceptionHandler::RunExitHandlers() noexcept {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(Exit().mutex);
        if (Exit().ran) return;
        Exit().ran = true;
        handlers.swap(Exit().handlers);
    }
    for (auto& h : handlers) {
        try {
            h();
        } catch (...) {
            Logger::Error("An exit handler failed.");
        }
    }
}

void GlobalExceptionHandler::HandleFatal(std::exception_ptr error) noexcept {
    if (error) LogOnTheWayOut(error);
    if (platform::IsDebuggerAttached()) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    ExitWithFailure();
}

void GlobalExceptionHandler::ExitWithFailure(int code) noexcept {
    // The chunk store first: it is what a player loses hours over.
    if (GlobalExceptionHandler* handler = installed.load()) handler->RunSaveHooks();
    RunExitHandlers();
    std::_Exit(code);
}

}  // namespace veltra
