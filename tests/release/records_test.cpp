#include "release/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltra {
namespace {

// The shape of a real release response: many members besides "assets", nested objects, nulls.
constexpr const char* kRealisticRelease = R"({
  "url": "https://api.example.test/repos/o/r/releases/1",
  "assets_url": "https://api.example.test/repos/o/r/releases/1/assets",
  "upload_url": "https://uploads.example.test/repos/o/r/releases/1/assets{?name,label}",
  "html_url": "https://example.test/o/r/releases/tag/OBT",
  "id": 1, "node_id": "RE_kwDO", "tag_name": "OBT", "target_commitish": "main", "name": "OBT",
  "draft": false, "prerelease": false, "immutable": false,
  "created_at": "2024-05-01T10:00:00Z", "published_at": "2024-05-01T10:05:00Z",
  "author": {"login": "octo", "id": 2, "site_admin": false, "type": "User", "avatar_url": "x"},
  "tarball_url": null, "zipball_url": "z", "body": "Notes with \u00e9 and \"quotes\"",
  "reactions": {"+1": 3, "total_count": 3}, "mentions_count": 0, "discussion_url": null,
  "assets": [
    {"url": "https://api.example.test/repos/o/r/releases/assets/10", "id": 10, "node_id": "RA_1",
     "name": "index.json", "label": null, "uploader": {"login": "octo", "id": 2},
     "content_type": "application/json", "state": "uploaded", "size": 1234, "digest": null,
     "download_count": 7, "created_at": "2024-05-01T10:01:02Z", "updated_at": "2024-05-01T10:01:03Z",
     "browser_download_url": "https://example.test/o/r/releases/download/OBT/index.json"},
    {"name": "big.pak.part_1", "size": 18446744073709551615, "url": "u2",
     "created_at": "2024-05-01T12:00:00.1234567+02:00", "digest": "sha256:ab"}
  ]
})";

TEST(ReleaseJson, ReadsTheFieldsOfARealisticReleaseAndSkipsEverythingElse) {
    const GithubRelease release = ReadGithubRelease(kRealisticRelease);
    ASSERT_EQ(release.assets.size(), 2u);
    EXPECT_EQ(release.assets[0].name, "index.json");
    EXPECT_EQ(release.assets[0].size, 1234u);
    EXPECT_EQ(release.assets[0].url, "https://api.example.test/repos/o/r/releases/assets/10");
    // 2024-05-01T10:01:02Z = 1714557662 s after the epoch.
    EXPECT_EQ(release.assets[0].createdAtTime, 1714557662LL * platform::kTicksPerSecond);
    EXPECT_EQ(release.assets[1].size, 18446744073709551615ull);
    // 12:00:00.1234567+02:00 is 10:00:00.1234567 UTC.
    EXPECT_EQ(release.assets[1].createdAtTime, 1714557600LL * platform::kTicksPerSecond + 1234567);
}

TEST(ReleaseJson, MissingOrNullMembersLeaveDefaults) {
    EXPECT_TRUE(ReadGithubRelease(R"({"id": 5})").assets.empty());
    EXPECT_TRUE(ReadGithubRelease(R"({"assets": null})").assets.empty());
    const auto release = ReadGithubRelease(R"({"assets": [{"name": null, "url": null}, null, {}]})");
    ASSERT_EQ(release.assets.size(), 2u);
    EXPECT_EQ(release.assets[0].name, "");
    EXPECT_EQ(release.assets[1].size, 0u);
    EXPECT_EQ(release.assets[1].createdAtTime, json::kMinDateTime);
}

TEST(ReleaseJson, RejectsWhatDoesNotFit) {
    const std::vector<std::string> bad = {
        "",
        "null",
        "[]",
        "{\"assets\": {}}",
        "{\"assets\": [1]}",
        R"({"assets": [{"size": "12"}]})",             // number as a string
        R"({"assets": [{"size": -1}]})",               // negative
        R"({"assets": [{"size": 18446744073709551616}]})",  // one past 64 bits
        R"({"assets": [{"size": 1.5}]})",
        R"({"assets": [{"name": {"a": 1}}]})",         // object for text
        R"({"assets": [{"name": 5}]})",
        R"({"assets": [{"created_at": "yesterday"}]})",
        R"({"assets": [{"created_at": "2024-02-30T00:00:00Z"}]})",
        R"({"assets": [{"created_at": null}]})",
        R"({"assets": [{"created_at": 1714557662}]})",
        R"({"assets": [],})",                          // trailing comma
        "{\"assets\": [] // comment\n}",
        R"({"assets": [)",
    };
    for (const auto& text : bad) {
        EXPECT_THROW(ReadGithubRelease(text), JsonError) << text;
    }
}

TEST(ReleaseJson, MemberNamesAreCaseSensitive) {
    const auto release = ReadGithubRelease(R"({"Assets": [{"name": "a"}]})");
    EXPECT_TRUE(release.assets.empty());
    const auto index = ReadIndex(R"([{"Name": "a", "name": "b"}])");
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].name, "b");
}

TEST(IndexJson, ReadsEntriesInOrderWithEveryField) {
    const auto index = ReadIndex(R"([
        {"hash": "00112233aabbccdd", "name": "a.bin", "extra": [1, {"x": null}]},
        {"name": "b.pak", "directory": "data/sub", "hash": "0011223344556677",
         "hash_list": ["1111111111111111", "2222222222222222"]},
        {"name": "c.txt", "directory": null, "hash_list": null}
    ])");
    ASSERT_EQ(index.size(), 3u);
    EXPECT_EQ(index[0].name, "a.bin");
    EXPECT_EQ(index[0].directory, "");
    EXPECT_EQ(index[0].hash, "00112233aabbccdd");
    EXPECT_EQ(index[1].directory, "data/sub");
    EXPECT_EQ(index[1].hash, "0011223344556677");
    EXPECT_EQ(index[1].hash_list, (std::vector<std::string>{"1111111111111111", "2222222222222222"}));
    EXPECT_TRUE(index[2].hash_list.empty());
    EXPECT_TRUE(ReadIndex("[]").empty());
}

TEST(IndexJson, RejectsWhatDoesNotFit) {
    for (const char* text : {"null", "{}", "[1]", R"([{"hash_list": "abc"}])", R"([{"hash_list": [1]}])",
                             R"([{"directory": 1}])", "[{},]"}) {
        EXPECT_THROW(ReadIndex(text), JsonError) << text;
    }
}

TEST(Iso8601, AcceptsTheExtendedForms) {
    struct Case {
        const char* text;
        long long seconds;
    };
    for (const Case& c : std::vector<Case>{{"1970-01-01T00:00:00Z", 0},
                                           {"1970-01-01T01:00:00+01:00", 0},
                                           {"1969-12-31T23:30:00-00:30", 0},
                                           {"2000-02-29T12:34:56Z", 951827696},
                                           {"0001-01-01T00:00:00Z", -62135596800LL}}) {
        platform::FileTime t = 0;
        ASSERT_TRUE(json::ParseIso8601(c.text, t)) << c.text;
        EXPECT_EQ(t, c.seconds * platform::kTicksPerSecond) << c.text;
    }
    for (const char* text : {"2000-13-01T00:00:00Z", "2000-01-01 00:00:00Z", "2000-01-01T24:00:00Z",
                             "2000-01-01T00:00:00+1:00", "2000-01-01T00:00:00.Z", "1714557662", ""}) {
        platform::FileTime t = 0;
        EXPECT_FALSE(json::ParseIso8601(text, t)) << text;
    }
    EXPECT_EQ(json::FormatIso8601Utc(951827696LL * platform::kTicksPerSecond), "2000-02-29T12:34:56Z");
}

TEST(JsonWriter, IndentsByTwoAndEscapesNonAsciiAndMarkup) {
    nlohmann::ordered_json doc;
    doc["zeta"] = "\xd0\x96<a&b>'+`";  // Cyrillic Zhe, then characters unsafe for embedding
    doc["alpha"] = std::int64_t{-5};
    const std::string text = json::Write(doc);
    EXPECT_EQ(text, "{\n  \"zeta\": \"\\u0416\\u003Ca\\u0026b\\u003E\\u0027\\u002B\\u0060\",\n  \"alpha\": -5\n}");
    EXPECT_EQ(json::Parse(text)["zeta"], "\xd0\x96<a&b>'+`");
}

GithubRelease Named(std::vector<std::string> names) {
    GithubRelease release;
    std::uint64_t size = 1;
    for (auto& n : names) release.assets.push_back(GithubAsset{std::move(n), size++, "", 0});
    return release;
}

std::vector<std::string> NamesOf(const std::vector<const GithubAsset*>& assets) {
    std::vector<std::string> out;
    for (const auto* a : assets) out.push_back(a->name);
    return out;
}

TEST(ReleaseLayout, PartsMatchIgnoringCaseAndWinOverThePlainAsset) {
    const auto release = Named({"data.bin", "DATA.BIN.PART_2", "data.bin.part_1", "data.bin.partial", "xdata.bin.part_1"});
    const auto layout = LayoutOf(release, "data.bin");
    EXPECT_TRUE(layout.chunked);
    EXPECT_EQ(NamesOf(layout.assets), (std::vector<std::string>{"data.bin.part_1", "DATA.BIN.PART_2"}));
}

TEST(ReleaseLayout, TwelvePartsSortAsTextNotNumbers) {
    std::vector<std::string> names;
    for (int i = 12; i >= 1; --i) names.push_back("x.part_" + std::to_string(i));
    const auto release = Named(names);
    const auto parts = PartAssets(release, "x");
    EXPECT_EQ(NamesOf(parts),
              (std::vector<std::string>{"x.part_1", "x.part_10", "x.part_11", "x.part_12", "x.part_2", "x.part_3",
                                        "x.part_4", "x.part_5", "x.part_6", "x.part_7", "x.part_8", "x.part_9"}));
}

TEST(ReleaseLayout, LetterCaseDoesNotDecideBeforeTheDigitsDo) {
    // A byte order would put every upper-case name first.
    const auto release = Named({"x.PART_2", "x.part_10", "X.part_1"});
    const auto parts = PartAssets(release, "x");
    EXPECT_EQ(NamesOf(parts), (std::vector<std::string>{"X.part_1", "x.part_10", "x.PART_2"}));
}

TEST(ReleaseLayout, SingleAssetNeedsTheExactName) {
    const auto release = Named({"Readme.txt", "readme.txt.bak", "index.json"});
    EXPECT_TRUE(LayoutOf(release, "readme.txt").assets.empty());
    const auto layout = LayoutOf(release, "Readme.txt");
    EXPECT_FALSE(layout.chunked);
    ASSERT_EQ(layout.assets.size(), 1u);
    EXPECT_EQ(layout.assets[0]->size, 1u);
    EXPECT_EQ(FindAsset(release, "INDEX.JSON"), nullptr);
}

TEST(ReleaseLayout, AnAbsentNameMatchesNothing) {
    const auto release = Named({"", ".part_1"});
    EXPECT_EQ(FindAsset(release, ""), nullptr);
    EXPECT_TRUE(LayoutOf(release, "").assets.empty());
}

}  // namespace
}  // namespace veltra
