/*
 * Tests save-file handling. A file is a save when its final extension is .sav in any letter case.
 * From a save file the code derives the save name, the screenshot path and the engine's launch
 * arguments. It refuses to start saves whose names the engine would split, and turns names stored
 * through windows-1251 back into readable text. ListSaves lists a folder's saves newest first,
 * with a startable flag and a write time in the locale's format. Files are written to temp folders
 * and given explicit times through platform::SetFileTimes, so ordering never depends on the clock.
 */
#include "saves/saves.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>

#include "launch/launcher_helper.h"
#include "platform/platform.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace veltra::saves {
namespace {

namespace fs = std::filesystem;
using platform::kTicksPerSecond;

// A fixed FileTime in platform ticks. Tests add whole seconds to it to order files.
constexpr platform::FileTime kBase = 1'781'000'000LL * kTicksPerSecond;

// Touch writes the file, sets both of its times to the given value and returns its path.
std::string Touch(const test::TempDir& dir, const std::string& name, platform::FileTime time) {
    const auto path = dir.Write(name, "save data");
    platform::SetFileTimes(path, {time, time});
    return path;
}

std::vector<std::string> Names(const std::vector<SaveFile>& saves) {
    std::vector<std::string> names;
    for (const auto& s : saves) names.push_back(s.FileName);
    return names;
}

// Only the last extension is taken off, so "a.sav.Sav" is save "a.sav". The screenshot is the save
// name plus ".dds" in the given folder.
TEST(SaveNames, OnlyTheFinalExtensionGoesInAnyLetterCase) {
    struct Case {
        const char* file;
        const char* name;
        const char* screenshot;
        const char* argument;
    };
    for (const Case& c : {
             Case{"mysave.sav", "mysave", "/s/mysave.dds",
                  "-start server(mysave/single/alife/load) client(localhost)"},
             Case{"my.save.sav", "my.save", "/s/my.save.dds",
                  "-start server(my.save/single/alife/load) client(localhost)"},
             Case{"GAME.SAV", "GAME", "/s/GAME.dds",
                  "-start server(GAME/single/alife/load) client(localhost)"},
             Case{"a.sav.Sav", "a.sav", "/s/a.sav.dds",
                  "-start server(a.sav/single/alife/load) client(localhost)"},
             Case{"quick_save-2.sav", "quick_save-2", "/s/quick_save-2.dds",
                  "-start server(quick_save-2/single/alife/load) client(localhost)"},
         }) {
        EXPECT_TRUE(CanStartSave(c.file)) << c.file;
        EXPECT_TRUE(IsSaveFileName(c.file)) << c.file;
        EXPECT_EQ(SaveName(c.file), c.name);
        std::string expected = c.screenshot;
        // Index 2 is the separator after "/s"; it is replaced with the platform's own, so the case
        // holds on either platform.
        expected[2] = platform::PathSeparator();
        EXPECT_EQ(ScreenshotPath("/s", c.file), expected);
        EXPECT_EQ(LaunchArguments(c.file), std::vector<std::string>{c.argument});
    }
    for (const char* other : {"save.savx", "save.sa", "sav", "save.sav.bak", "savsav"})
        EXPECT_FALSE(IsSaveFileName(other)) << other;
}

// The engine splits its parameter text on blanks: a save whose name would become more than one
// argument is listed and has a screenshot, but the engine is never started into it.
TEST(SaveNames, ANameTheEngineWouldSplitIsNeverStarted) {
    // Blanks, tabs, newlines, quotes and leading or trailing spaces all make such names.
    // LaunchArguments must throw LaunchError with SaveNameSplits and the file name as given.
    for (const char* file : {"mysave 2.sav", "x -someopt ..\\..\\evil.sav", "tab\tname.sav",
                             "line\nbreak.sav", "quote\"d.sav", " leading.sav", "trailing .sav"}) {
        EXPECT_TRUE(IsSaveFileName(file)) << file;
        EXPECT_FALSE(CanStartSave(file)) << file;
        try {
            LaunchArguments(file);
            ADD_FAILURE() << "started: " << file;
        } catch (const LaunchError& e) {
            EXPECT_EQ(e.Reason(), LaunchFailure::SaveNameSplits) << file;
            EXPECT_EQ(e.Path(), file);
        }
    }
    test::TempDir dir;
    Touch(dir, "mysave 2.sav", kBase);
    Touch(dir, "mysave_2.sav", kBase + kTicksPerSecond);
    const auto saves = ListSaves(dir.Str());
    // The save that cannot be started is still listed. It comes second because mysave_2.sav is one
    // second newer.
    ASSERT_EQ(Names(saves), (std::vector<std::string>{"mysave_2.sav", "mysave 2.sav"}));
    EXPECT_TRUE(saves[0].Startable);
    EXPECT_FALSE(saves[1].Startable);
}

TEST(SaveNames, DisplayNameRestoresUtf8StoredThroughWindows1251) {
    // The game wrote the UTF-8 bytes of "Сохранение №1" as windows-1251 characters.
    const std::string stored = platform::DecodeWindows1251("Сохранение №1");
    ASSERT_NE(stored, "Сохранение №1");
    EXPECT_EQ(DisplayName(stored + ".sav"), "Сохранение №1");
    EXPECT_EQ(DisplayName("quick save_02.sav"), "quick save_02") << "ASCII stays as it is";
    // A name already in real Cyrillic gives bytes that are no UTF-8: each becomes U+FFFD.
    EXPECT_EQ(DisplayName("Яя.sav"), "\uFFFD\uFFFD");
    // A character with no windows-1251 code becomes '?'.
    EXPECT_EQ(DisplayName("a\u65E5b.sav"), "a?b");
    // Half of a sequence: one replacement, the rest kept.
    EXPECT_EQ(DisplayName(platform::DecodeWindows1251("\xD0") + "x.sav"), "\uFFFDx");
}

// Expected order by write time: new (+50s), .hidden (+20s), the four ties (+10s), then old.
// old.dds, notes.txt, the folder named folder.sav and the save in a subfolder are left out,
// although they are the newest. Text is the save name without its extension.
TEST(ListSaves, NewestFirstTiesInListingOrderHiddenIncludedFoldersAndOthersLeftOut) {
    test::TempDir dir;
    Touch(dir, "old.sav", kBase);
    Touch(dir, "new.SAV", kBase + 50 * kTicksPerSecond);
    Touch(dir, ".hidden.sav", kBase + 20 * kTicksPerSecond);
    for (const char* tie : {"tie1.sav", "tie2.sav", "tie3.sav", "tie4.sav"})
        Touch(dir, tie, kBase + 10 * kTicksPerSecond);
    Touch(dir, "old.dds", kBase + 99 * kTicksPerSecond);
    Touch(dir, "notes.txt", kBase + 99 * kTicksPerSecond);
    fs::create_directories(dir.Path() / "folder.sav");
    Touch(dir, "sub/deep.sav", kBase + 99 * kTicksPerSecond);

    // The ties keep the order in which the folder listing returns them.
    std::vector<std::string> tieOrder;
    // The tie order is taken from platform::ListDirectory itself, so the expectation holds
    // whatever order the filesystem gives and checks that the sort keeps it.
    for (const auto& e : platform::ListDirectory(dir.Str()))
        if (e.name.rfind("tie", 0) == 0) tieOrder.push_back(e.name);

    const auto saves = ListSaves(dir.Str());
    std::vector<std::string> expected = {"new.SAV", ".hidden.sav"};
    expected.insert(expected.end(), tieOrder.begin(), tieOrder.end());
    expected.push_back("old.sav");
    EXPECT_EQ(Names(saves), expected);
    EXPECT_EQ(saves.front().Text, "new");
    EXPECT_EQ(saves[1].Text, ".hidden");
}

// A path that does not exist and a path to a plain file both give an empty list.
TEST(ListSaves, MissingFolderGivesAnEmptyList) {
    test::TempDir dir;
    EXPECT_TRUE(ListSaves(dir.File("nothing")).empty());
    EXPECT_TRUE(ListSaves(dir.Write("file", "x")).empty());
}

#ifndef _WIN32  // the POSIX layer reads the region from the locale variables
// TZ is set to UTC so the time is fixed. The folder is listed once under a Russian locale and once
// under a US one, and TZ and LC_ALL are restored before the asserts, so a failure cannot leave
// them changed. The Russian format is day.month.year on a 24-hour clock; the US format is
// month/day/year on a 12-hour clock with PM.
TEST(ListSaves, WriteTimeInTheUsersFormat) {
    test::TempDir dir;
    const platform::FileTime t = 1'797'000'000LL * kTicksPerSecond;  // 2026-12-11 14:40:00 UTC
    Touch(dir, "a.sav", t);
    const char* oldTz = std::getenv("TZ");
    const std::string savedTz = oldTz ? oldTz : "";
    veltra::test::SetEnv("TZ", "UTC");
    ::tzset();
    veltra::test::SetEnv("LC_ALL", "ru_RU.UTF-8");
    const auto ru = ListSaves(dir.Str());
    veltra::test::SetEnv("LC_ALL", "en_US.UTF-8");
    const auto us = ListSaves(dir.Str());
    veltra::test::UnsetEnv("LC_ALL");
    if (oldTz)
        veltra::test::SetEnv("TZ", savedTz.c_str());
    else
        veltra::test::UnsetEnv("TZ");
    ::tzset();
    ASSERT_EQ(ru.size(), 1u);
    EXPECT_EQ(ru[0].WriteTime, "11.12.2026 14:40:00");
    EXPECT_EQ(us[0].WriteTime, "12/11/2026 2:40:00 PM");
}

#endif

}  // namespace
}  // namespace veltra::saves
