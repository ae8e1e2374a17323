#pragma once
// Setting and clearing environment variables in tests, on POSIX and Windows alike. The launcher
// reads them through platform::GetEnv (GetEnvironmentVariableW on Windows); the C runtime's copy
// is kept in step for code that uses std::getenv.

#include <string>

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#else
#include <stdlib.h>
#endif

namespace veltra::test {

#ifdef _WIN32
inline std::wstring WideEnvText(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}
#endif

inline void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
    SetEnvironmentVariableW(WideEnvText(name).c_str(), WideEnvText(value).c_str());
    _wputenv_s(WideEnvText(name).c_str(), WideEnvText(value).c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void UnsetEnv(const std::string& name) {
#ifdef _WIN32
    SetEnvironmentVariableW(WideEnvText(name).c_str(), nullptr);
    _wputenv_s(WideEnvText(name).c_str(), L"");
#else
    ::unsetenv(name.c_str());
#endif
}

}  // namespace veltra::test
