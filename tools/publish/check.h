#pragma once
// `veltra-publish check OUT ROOT`: does the game folder ROOT match the release folder OUT? The
// launcher's own validation, run on OUT read directly (no server).

#include <cstdint>
#include <optional>
#include <string>

namespace veltra::publish {

struct CheckArgs {
    std::string release;  // the release folder (index.json, assets/)
    std::string root;     // the game folder
    bool json = false;
    // Unset: the part size the release itself shows (its first part), else the default.
    std::optional<std::int64_t> chunkSize;
};

// Exit code: 0 matches, 3 some files differ, 1 error.
int CheckCommand(const CheckArgs& args);

}  // namespace veltra::publish
