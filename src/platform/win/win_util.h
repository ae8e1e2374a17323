#pragma once
// Helpers shared by the Win32 implementation files: UTF-8 <-> UTF-16, errors, file times.
// Wide strings live only in this folder.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace veltra::platform::win {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's text for an error code, in UTF-8, with the code; `module` (e.g. L"winhttp.dll")
// is searched first for codes of its own.
std::string ErrorText(DWORD code, const wchar_t* module = nullptr);
[[noreturn]] void ThrowError(const std::string& what, const std::string& path,
                             DWORD code = GetLastError());

// FILETIME counts 100-ns ticks since 1601-01-01; ours since 1970-01-01.
constexpr std::int64_t kEpochDifference = 116'444'736'000'000'000LL;
FileTime FromFiletime(const FILETIME& ft) noexcept;
FILETIME ToFiletime(FileTime t) noexcept;

// Errors a virus scanner or indexer that briefly opens a new file causes; worth a short retry.
bool IsTransientSharingError(DWORD code) noexcept;

// One argument quoted for a command line the way CommandLineToArgvW and the C runtime undo it.
std::string QuoteArgument(const std::string& arg);

// The environment for a program we start: ours without the VELTRA_ variables, then `changes`
// (nullopt removes a variable); a CREATE_UNICODE_ENVIRONMENT block.
std::wstring EnvironmentBlock(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

inline HANDLE H(std::intptr_t handle) noexcept {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace veltra::platform::win
