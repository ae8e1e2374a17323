// POSIX folder listing and the user's date-time format.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/platform.h"

namespace veltra::platform {
namespace {

FileTime FromTimespec(const timespec& ts) {
    return static_cast<FileTime>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

std::string TimeLocale() {
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
            std::string loc = v;
            return loc.substr(0, loc.find_first_of(".@"));
        }
    }
    return {};
}

std::string Pad2(int v) {
    return (v < 10 ? "0" : "") + std::to_string(v);
}

}  // namespace

std::vector<DirectoryEntry> ListDirectory(const std::string& path) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) throw OsError("Can't list '" + path + "': " + std::strerror(errno), errno);
    const int dirFd = ::dirfd(dir.get());
    std::vector<DirectoryEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (e == nullptr) {
            if (errno != 0)
                throw OsError("Can't list '" + path + "': " + std::strerror(errno), errno);
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        DirectoryEntry entry;
        entry.name = name;
        struct stat st {};
        // An entry that cannot be looked up (a link whose target is gone, or lies in a folder
        // the user may not enter) is listed but counts as no regular file: one odd entry must
        // not hide the rest of the folder.
        if (::fstatat(dirFd, e->d_name, &st, 0) == 0) {
            entry.isRegularFile = S_ISREG(st.st_mode);
            const FileTime mtime = FromTimespec(st.st_mtim);
            entry.times = FileTimes{mtime, mtime};
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string FormatUserDateTime(FileTime utc) {
    const LocalTime t = ToLocalTime(utc);
    const std::string loc = TimeLocale();
    const std::string lang = loc.substr(0, loc.find('_'));
    const std::string yyyy = std::to_string(t.year);
    const std::string hms = ":" + Pad2(t.minute) + ":" + Pad2(t.second);

    if (UserUses12HourClock()) {
        const int h12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
        return std::to_string(t.month) + "/" + std::to_string(t.day) + "/" + yyyy + " " +
               std::to_string(h12) + hms + (t.hour < 12 ? " AM" : " PM");
    }
    if (lang == "ru" || lang == "uk" || lang == "be")
        return Pad2(t.day) + "." + Pad2(t.month) + "." + yyyy + " " + std::to_string(t.hour) + hms;
    if (lang == "de" || lang == "pl" || lang == "cs" || lang == "fi" || lang == "nb" ||
        lang == "tr")
        return Pad2(t.day) + "." + Pad2(t.month) + "." + yyyy + " " + Pad2(t.hour) + hms;
    if (lang == "en" || lang == "fr" || lang == "es" || lang == "it" || lang == "pt" ||
        lang == "el")
        return Pad2(t.day) + "/" + Pad2(t.month) + "/" + yyyy + " " + Pad2(t.hour) + hms;
    // No regional setting (C, POSIX) or one we have no pattern for: the invariant form.
    return Pad2(t.month) + "/" + Pad2(t.day) + "/" + yyyy + " " + Pad2(t.hour) + hms;
}

}  // namespace veltra::platform
