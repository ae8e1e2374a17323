/*
 * Checks the string table and the lookups built on it: every key is unique and carries neutral,
 * English and Russian text, and Lookup picks a variant by culture. GetString follows the language
 * set through SetLanguage and logs a missing key.
 */
#include "localization/string_table.h"

#include <gtest/gtest.h>

#include <set>

#include "app/logger.h"

namespace veltra {
namespace {

TEST(StringTable, EveryKeyHasAllThreeVariantsAndKeysAreUnique) {
    std::set<std::string_view> keys;
    for (const auto& e : StringTable()) {
        EXPECT_TRUE(keys.insert(e.key).second) << e.key;
        EXPECT_FALSE(e.neutral.empty() || e.english.empty() || e.russian.empty()) << e.key;
    }
    // Pins the table at exactly 75 keys, so adding or removing an entry means updating this count.
    EXPECT_EQ(keys.size(), 75u);
}

TEST(StringTable, LookupByCultureWithNeutralFallback) {
    EXPECT_EQ(Resources::Lookup("ButtonLoad", "ru-RU"), "Загрузить");
    EXPECT_EQ(Resources::Lookup("ButtonLoad", "en-GB"), "Load");
    EXPECT_EQ(Resources::Lookup("RateLimited", "en"),
              "Rate limit exceeded. Waiting for the reset. Do not close the launcher.");
    // Any culture that is neither English nor Russian gets the neutral text, which may differ from
    // the English one.
    EXPECT_EQ(Resources::Lookup("RateLimited", "de-DE"),
              "Rate limit exceeded. Waiting for reset. Do not close the launcher.")
        << "other cultures take the neutral variant";
    EXPECT_EQ(Resources::Lookup("NoSuchKey", "en"), "");
    EXPECT_EQ(Resources::Lookup("play", "en"), "") << "keys are case-sensitive";
}

TEST(StringTable, GetStringFollowsTheDisplayLanguageAndReportsMissingKeys) {
    std::vector<std::string> lines;
    // Collects log lines so the test can check that only the missing key is reported; the callback
    // is cleared before the lines are compared.
    Logger::SetOnLog([&](const std::string& m) { lines.push_back(m); });
    EXPECT_EQ(Resources::SetLanguage("rus"), "rus");
    EXPECT_EQ(Resources::GetString("Play"), "Играть");
    EXPECT_EQ(Resources::StateDownloading(), "Идёт скачивание: {0}%");
    EXPECT_EQ(Resources::SetLanguage("eng"), "eng");
    EXPECT_EQ(Resources::GetString("Play"), "Play");
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(Resources::GetString("NoSuchKey"), "[NoSuchKey]");
    Logger::SetOnLog(nullptr);
    // The report names culture "en" although the language was set as "eng".
    EXPECT_EQ(lines, std::vector<std::string>{
                         "! Can't find resource string with key [NoSuchKey] for culture [en]."});
    EXPECT_THROW(Resources::SetLanguage("xx1"), std::invalid_argument);
}

}  // namespace
}  // namespace veltra
