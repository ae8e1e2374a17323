/*
 * Tests two name checks. Index entries whose names end in ".json", in any letter case, are
 * skipped. The launcher's own paths are refused: its named files at the game root, and anything
 * under "_appdata_" then "launcher". Letter case, either slash, and a leading "." or "./" do not
 * change the answer.
 */
#include "download/entry_names.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltra::download {
namespace {

TEST(EntryNames, JsonEntriesAreSkippedInAnyLetterCase) {
    for (const char* name : {"index.json", "veltra-launcher.JSON", "x.Json", ".json"}) {
        EXPECT_TRUE(IsSkippedEntryName(name)) << name;
    }
    // Only a real ".json" ending counts: a bare "json", a longer extension, a further suffix and
    // the empty name are not skipped.
    for (const char* name : {"json", "a.jsonx", "a.json.bak", "ajson", ""}) {
        EXPECT_FALSE(IsSkippedEntryName(name)) << name;
    }
}

TEST(EntryNames, TheLauncherOwnPathsAreRefusedWhateverTheSpelling) {
    struct Case {
        const char* directory;
        const char* name;
        bool owned;
    };
    // Each case pairs a directory and a name with the expected answer. A name is launcher-owned
    // only in its own directory.
    const std::vector<Case> cases = {
        {"", "veltra-launcher.json", true},
        {"", "VELTRA-LAUNCHER.json", true},
        {".", "veltra-launcher.exe", true},
        {"", "Veltra.exe", true},
        {"", "veltra", true},
        {"", "veltra-publish.exe", true},
        {"_appdata_\\launcher", "chunks.meta", true},
        {"_AppData_/Launcher/logs", "x.log", true},
        {"./_appdata_\\launcher", "index-versions.json", true},
        // Elsewhere the same names are game files like any other.
        {"bin_x64", "veltra.exe", false},
        {"_appdata_", "veltra-launcher.json", false},
        {"_appdata_\\savedgames", "a.sav", false},
        {"_appdata_\\launchers", "x", false},
        {"", "veltra-launcher.json.bak", false},
        {"bin_x64", "gamehost.exe", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsLauncherOwnedPath(c.directory, c.name), c.owned)
            << c.directory << " | " << c.name;
    }
}

}  // namespace
}  // namespace veltra::download
