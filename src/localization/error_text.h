#pragma once
// The player's sentence for a failure: what went wrong and what to do next. The window and the
// command-line tool word every failure through here, so both say the same in either language.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace veltra {

// A string-table key and its arguments ({0}, {1}, ...), so a window can word it again when the
// display language changes.
struct ErrorText {
    std::string key;
    std::vector<std::string> args;
    bool operator==(const ErrorText&) const = default;
};

// The text for `error`: the release client's reasons (ReleaseError), the engine's start
// (LaunchError), and anything else as "ErrorUnexpected" with its message.
ErrorText ErrorTextFor(std::exception_ptr error);
// Not enough free space in `folder` for `needed` bytes, `free` being there.
ErrorText DiskSpaceText(const std::string& folder, std::uint64_t needed, std::uint64_t free);

// In the display language, arguments filled in.
std::string Render(const ErrorText& text);

// A size for people: "850 KB", "12.4 MB", "3.25 GB" (1024-based, three significant digits).
std::string HumanSize(std::uint64_t bytes);

}  // namespace veltra
