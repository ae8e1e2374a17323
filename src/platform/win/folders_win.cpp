// Win32 folder listing and the user's date-time format.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win/win_util.h"

namespace veltra::platform {

using namespace win;

// Lists a folder by searching for the pattern of the path plus a backslash and "*": "C:\games"
// becomes "C:\games\*", while "C:\games\" or "C:/games/" only gets the "*", and an empty path
// gives just "*".
std::vector<DirectoryEntry> ListDirectory(const std::string& path) {
    std::string pattern = path;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileExW(Wide(pattern).c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) ThrowError("Can't list", path);
    std::vector<DirectoryEntry> entries;
    for (;;) {
        const std::wstring_view name(data.cFileName);
        // The "." and ".." entries the search reports are left out of the result.
        if (name != L"." && name != L"..") {
            DirectoryEntry entry;
            entry.name = Narrow(name);
            // Anything that is neither a directory nor a device counts as a regular file.
            entry.isRegularFile =
                (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
            entry.times =
                FileTimes{FromFiletime(data.ftCreationTime), FromFiletime(data.ftLastWriteTime)};
            entries.push_back(std::move(entry));
        }
        // The search handle is closed before any throw, so a failure after the first entry does
        // not leak it; ERROR_NO_MORE_FILES is the normal end of the listing.
        if (!FindNextFileW(find, &data)) {
            const DWORD err = GetLastError();
            FindClose(find);
            if (err != ERROR_NO_MORE_FILES) ThrowError("Can't list", path, err);
            break;
        }
    }
    return entries;
}

std::string FormatUserDateTime(FileTime utc) {
    // The fields of the local time are copied into a SYSTEMTIME, the form the user-locale
    // formatting calls take.
    const LocalTime t = ToLocalTime(utc);
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(t.year);
    st.wMonth = static_cast<WORD>(t.month);
    st.wDay = static_cast<WORD>(t.day);
    st.wHour = static_cast<WORD>(t.hour);
    st.wMinute = static_cast<WORD>(t.minute);
    st.wSecond = static_cast<WORD>(t.second);
    // The "general" form: the user's short date, a blank, the user's long time.
    wchar_t date[128] = {}, time[128] = {};
    const int d =
        GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, date, 128, nullptr);
    const int h = GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, nullptr, time, 128);
    // Either call returns zero when it fails, and then the user's formatted text is not complete.
    if (d <= 0 || h <= 0)
        throw OsError("Can't format a date: " + ErrorText(GetLastError()),
                      static_cast<int>(GetLastError()));
    return Narrow(date) + " " + Narrow(time);
}

}  // namespace veltra::platform
