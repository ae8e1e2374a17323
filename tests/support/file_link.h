#pragma once
// A symbolic link to a file, for tests of how the launcher treats links in the game folder.

#include <string>

#include "platform/platform.h"
#ifdef _WIN32
#include <windows.h>
#else
#include <filesystem>
#endif

namespace veltra::test {

// Makes `link` a symbolic link to the file `target`; false where the system made none (on
// Windows without the privilege or developer mode, or where the system only pretends to).
inline bool MakeFileLink(const std::string& target, const std::string& link) {
#ifdef _WIN32
    const std::wstring to = platform::PathFromUtf8(target).wstring();
    const std::wstring from = platform::PathFromUtf8(link).wstring();
    if (!CreateSymbolicLinkW(from.c_str(), to.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        return false;
#else
    std::filesystem::create_symlink(platform::PathFromUtf8(target), platform::PathFromUtf8(link));
#endif
    return platform::Stat(link).isLink;
}

}  // namespace veltra::test
