#pragma once
// Ends the Windows session for one process the way Windows does at log-off or shut-down: first
// WM_QUERYENDSESSION to each of its top-level windows, then WM_ENDSESSION to each, every message
// sent (the sender waits for the window's answer). Windows only.

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace veltra::test {

enum class SessionEndKind { LogOff, ShutDown };

struct SessionEndDelivery {
    int windows = 0;      // top-level windows of the process found
    bool agreed = false;  // every window answered WM_QUERYENDSESSION with TRUE
    // Windows whose WM_ENDSESSION came back. Once the process has ended (as it may when its own
    // handler returns), its remaining windows are gone and answer nothing.
    int ended = 0;
    bool timedOut = false;      // a WM_ENDSESSION did not come back within the minute
    std::vector<DWORD> errors;  // why the others did not come back (GetLastError)
};

// `ending` false tells the windows that the end was cancelled after all (WM_ENDSESSION with FALSE).
// A window gets a minute for each answer: far beyond what Windows allows, so only a hang fails.
inline SessionEndDelivery DeliverSessionEnd(std::int64_t processId, SessionEndKind kind,
                                            bool ending) {
    struct Search {
        DWORD processId;
        std::vector<HWND> windows;
    } search{static_cast<DWORD>(processId), {}};
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto* s = reinterpret_cast<Search*>(context);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == s->processId) s->windows.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));

    constexpr UINT kAnswerMilliseconds = 60'000;
    const LPARAM reason = kind == SessionEndKind::LogOff ? ENDSESSION_LOGOFF : 0;
    SessionEndDelivery delivery;
    delivery.windows = static_cast<int>(search.windows.size());
    delivery.agreed = !search.windows.empty();
    for (HWND window : search.windows) {
        DWORD_PTR answer = 0;
        if (SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, reason, SMTO_BLOCK,
                                kAnswerMilliseconds, &answer) == 0 ||
            answer == FALSE)
            delivery.agreed = false;
    }
    for (HWND window : search.windows) {
        DWORD_PTR answer = 0;
        if (SendMessageTimeoutW(window, WM_ENDSESSION, ending ? TRUE : FALSE, reason, SMTO_BLOCK,
                                kAnswerMilliseconds, &answer) != 0) {
            ++delivery.ended;
            continue;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_TIMEOUT) delivery.timedOut = true;
        delivery.errors.push_back(error);
    }
    return delivery;
}

inline std::ostream& operator<<(std::ostream& out, const SessionEndDelivery& d) {
    out << d.windows << " windows, agreed " << d.agreed << ", " << d.ended << " ended, timed out "
        << d.timedOut << ", errors";
    for (const DWORD e : d.errors) out << ' ' << e;
    return out;
}

}  // namespace veltra::test
#endif
