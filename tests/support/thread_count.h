#pragma once
// The number of threads this process runs right now (0 when it cannot be read).

#include <cstddef>
#include <string>

#ifdef _WIN32
#include <windows.h>
// windows.h first: the snapshot header needs its types.
#include <tlhelp32.h>
#else
#include <fstream>
#endif

namespace veltra::test {

inline std::size_t ThreadCount() {
#ifdef _WIN32
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    std::size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == self;
    CloseHandle(snapshot);
    return count;
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
    return 0;
#endif
}

}  // namespace veltra::test
