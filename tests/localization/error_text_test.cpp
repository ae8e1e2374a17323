/*
 * Checks how errors become localized messages: ErrorTextFor maps a captured exception to a
 * string-table key plus its arguments, and Render fills those arguments into the sentence for the
 * display language. Each typed failure (release, launch, index trust, folder lock) gets its own
 * key, while any other exception falls back to the unexpected-error key carrying its own message.
 * A second test renders a disk-space message in English and Russian and pins how HumanSize prints
 * byte counts.
 */
#include "localization/error_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "download/folder_lock.h"
#include "launch/launcher_helper.h"
#include "localization/string_table.h"
#include "release/github_manager.h"
#include "release/index_trust.h"

namespace veltra {
namespace {

// Every reason maps to its own sentence with its arguments; anything else keeps its message.
TEST(ErrorText, EachReasonHasItsKeyAndArguments) {
    // A fixed reset moment in file-time ticks, so the expected argument can be built with the same
    // FormatUserDateTime the code uses.
    const platform::FileTime reset = 1'700'000'000LL * platform::kTicksPerSecond;
    struct Case {
        std::exception_ptr error;
        ErrorText expected;
    };
    // Every release error shares the same log text and host; only a RateLimited error with a reset
    // time gets the formatted time as a second argument, and without one it takes the NoTime key
    // instead.
    const auto release = [](ReleaseFailure reason,
                            std::optional<platform::FileTime> at = std::nullopt) {
        return std::make_exception_ptr(ReleaseError(reason, "log text", "api.example:8443", at));
    };
    // The SaveNameSplits case expects the save name without its ".sav" extension, and the last two
    // cases expect one trailing full stop to be dropped from the message.
    const std::vector<Case> cases = {
        {release(ReleaseFailure::NotFound), {"ErrorNotFound", {"api.example:8443"}}},
        {release(ReleaseFailure::TokenRefused), {"ErrorTokenRefused", {"api.example:8443"}}},
        {release(ReleaseFailure::RateLimited, reset),
         {"ErrorRateLimited", {"api.example:8443", platform::FormatUserDateTime(reset)}}},
        {release(ReleaseFailure::RateLimited), {"ErrorRateLimitedNoTime", {"api.example:8443"}}},
        {release(ReleaseFailure::Unreachable), {"ErrorOffline", {"api.example:8443"}}},
        {release(ReleaseFailure::ServerError), {"ErrorServer", {"api.example:8443"}}},
        {release(ReleaseFailure::NotConfigured), {"ErrorNotConfigured", {}}},
        {release(ReleaseFailure::NoIndex), {"ErrorNoIndex", {}}},
        {release(ReleaseFailure::BadIndex), {"ErrorBadIndex", {}}},
        {release(ReleaseFailure::Other), {"ErrorUnexpected", {"log text"}}},
        {std::make_exception_ptr(
             LaunchError(LaunchFailure::EngineMissing, "/g/bin_x64/gamehost.exe", "x")),
         {"ErrorEngineMissing", {"/g/bin_x64/gamehost.exe"}}},
        {std::make_exception_ptr(
             LaunchError(LaunchFailure::NoRunner, "/g/bin_x64/gamehost.exe", "x")),
         {"ErrorNoWine", {}}},
        {std::make_exception_ptr(
             LaunchError(LaunchFailure::CannotStart, "/usr/bin/wine", "Permission denied")),
         {"ErrorEngineStart", {"/usr/bin/wine", "Permission denied"}}},
        {std::make_exception_ptr(
             LaunchError(LaunchFailure::EngineDiffers, "/g/bin_x64/gamehost.exe", "x")),
         {"ErrorEngineDiffers", {"/g/bin_x64/gamehost.exe"}}},
        {std::make_exception_ptr(LaunchError(LaunchFailure::SaveNameSplits, "old one.sav", "x")),
         {"ErrorSaveNameSplits", {"old one"}}},
        {std::make_exception_ptr(IndexRefusedError(IndexRefusal::Downgrade, 6, 7, std::nullopt)),
         {"ErrorIndexDowngrade", {"6", "7"}}},
        {std::make_exception_ptr(
             IndexRefusedError(IndexRefusal::BadSignature, {}, {}, std::nullopt)),
         {"ErrorIndexBadSignature", {}}},
        {std::make_exception_ptr(download::FolderError(download::FolderFailure::Busy, "x")),
         {"ErrorFolderBusy", {}}},
        {std::make_exception_ptr(std::runtime_error("disk on fire")),
         {"ErrorUnexpected", {"disk on fire"}}},
        // The table's sentence closes the message: no doubled full stop.
        {std::make_exception_ptr(std::runtime_error("Can't read 'a.bin'.")),
         {"ErrorUnexpected", {"Can't read 'a.bin'"}}},
        {std::make_exception_ptr(LaunchError(LaunchFailure::CannotStart, "/usr/bin/wine",
                                             "Can't start '/usr/bin/wine': Permission denied.")),
         {"ErrorEngineStart", {"/usr/bin/wine", "Can't start '/usr/bin/wine': Permission denied"}}},
    };
    for (const Case& c : cases) {
        const ErrorText got = ErrorTextFor(c.error);
        EXPECT_EQ(got.key, c.expected.key);
        EXPECT_EQ(got.args, c.expected.args) << c.expected.key;
        // Every key is in the table and takes every argument it is given.
        EXPECT_FALSE(Resources::Lookup(got.key, "ru").empty()) << got.key;
        // Render must place every argument in the sentence, so a table entry missing a placeholder
        // fails here even when the key and arguments match.
        const std::string text = Render(got);
        for (const std::string& arg : got.args)
            EXPECT_NE(text.find(arg), std::string::npos) << got.key << ": " << text;
    }
}

TEST(ErrorText, RendersInTheDisplayLanguageWithSizesForPeople) {
    // Sizes count in powers of 1024: 3'500'000'000 / 1024³ ≈ 3.26 GB needed and 850'000'000 /
    // 1024² ≈ 810.6, shown as 811 MB free.
    const ErrorText space = DiskSpaceText("/home/p/Games", 3'500'000'000ULL, 850'000'000ULL);
    Resources::SetLanguage("eng");
    EXPECT_EQ(
        Render(space),
        "Not enough free space in /home/p/Games: 3.26 GB needed, 811 MB free. Free some space, "
        "then try again.");
    Resources::SetLanguage("rus");
    EXPECT_EQ(
        Render(space),
        "Недостаточно места в /home/p/Games: нужно 3.26 GB, свободно 811 MB. Освободите место и "
        "повторите.");
    Resources::SetLanguage("eng");
    struct SizeCase {
        std::uint64_t bytes;
        const char* text;
    };
    // Below 1024 bytes the count is printed whole; above it the value keeps three significant
    // digits, so 1024 gives 1.00 KB, 15.5 MiB gives 15.5 MB and 200 GiB gives 200 GB.
    for (const SizeCase& c :
         {SizeCase{0, "0 B"}, SizeCase{1023, "1023 B"}, SizeCase{1024, "1.00 KB"},
          SizeCase{15 * 1024 * 1024 + 512 * 1024, "15.5 MB"},
          SizeCase{200ULL * 1024 * 1024 * 1024, "200 GB"}})
        EXPECT_EQ(HumanSize(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace veltra
