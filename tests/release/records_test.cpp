/*
 * Exercises the readers and writers of release records: the release response, the streaming list
 * parser json::ParseList, index documents in both their bare-array and versioned-object forms, the
 * compact IndexFiles store, ISO 8601 and JSON text helpers, and the matching of release assets to
 * an index entry. Parsing tests pair accepted inputs with field-by-field checks, and pair reject
 * lists whose every entry must throw JsonError. The layout tests build releases with Named, whose
 * asset sizes count up from 1 in list order so that a result can be traced back to its input
 * position. LayoutOf, PartAssets and FindAsset are then compared with the prebuilt AssetIndex,
 * which must agree with them object for object.
 */
#include "release/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "release/json_stream.h"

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

// Unknown members, nested objects and nulls are skipped without error; only the asset fields
// checked here are kept.
TEST(ReleaseJson, ReadsTheFieldsOfARealisticReleaseAndSkipsEverythingElse) {
    const GithubRelease release = ReadGithubRelease(kRealisticRelease);
    ASSERT_EQ(release.assets.size(), 2u);
    EXPECT_EQ(release.assets[0].name, "index.json");
    EXPECT_EQ(release.assets[0].size, 1234u);
    EXPECT_EQ(release.assets[0].url, "https://api.example.test/repos/o/r/releases/assets/10");
    EXPECT_EQ(release.assets[0].browserDownloadUrl,
              "https://example.test/o/r/releases/download/OBT/index.json");
    // The second asset has no browser_download_url, so that field stays empty.
    EXPECT_EQ(release.assets[1].browserDownloadUrl, "");
    // 2024-05-01T10:01:02Z = 1714557662 s after the epoch.
    EXPECT_EQ(release.assets[0].createdAtTime, 1714557662LL * platform::kTicksPerSecond);
    // This is the largest unsigned 64-bit value, and it must be read exactly.
    EXPECT_EQ(release.assets[1].size, 18446744073709551615ull);
    // 12:00:00.1234567+02:00 is 10:00:00.1234567 UTC.
    EXPECT_EQ(release.assets[1].createdAtTime, 1714557600LL * platform::kTicksPerSecond + 1234567);
}

TEST(ReleaseJson, MissingOrNullMembersLeaveDefaults) {
    EXPECT_TRUE(ReadGithubRelease(R"({"id": 5})").assets.empty());
    EXPECT_TRUE(ReadGithubRelease(R"({"assets": null})").assets.empty());
    const auto release =
        ReadGithubRelease(R"({"assets": [{"name": null, "url": null}, null, {}]})");
    // A null array item is dropped while {} and an all-null object are kept, so three items give
    // two assets.
    ASSERT_EQ(release.assets.size(), 2u);
    EXPECT_EQ(release.assets[0].name, "");
    EXPECT_EQ(release.assets[1].size, 0u);
    // An absent created_at leaves json::kMinDateTime, yet the next test shows that an explicit
    // null created_at is refused, unlike a null name.
    EXPECT_EQ(release.assets[1].createdAtTime, json::kMinDateTime);
}

TEST(ReleaseJson, RejectsWhatDoesNotFit) {
    // Each text must throw JsonError: a wrong top-level shape, wrong member types, sizes outside 0
    // to 2^64-1, dates that cannot be read or do not exist such as February 30, and non-strict
    // JSON such as trailing commas, comments or truncation.
    const std::vector<std::string> bad = {
        "",
        "null",
        "[]",
        "{\"assets\": {}}",
        "{\"assets\": [1]}",
        R"({"assets": [{"size": "12"}]})",                  // number as a string
        R"({"assets": [{"size": -1}]})",                    // negative
        R"({"assets": [{"size": 18446744073709551616}]})",  // one past 64 bits
        R"({"assets": [{"size": 1.5}]})",
        R"({"assets": [{"name": {"a": 1}}]})",  // object for text
        R"({"assets": [{"name": 5}]})",
        R"({"assets": [{"created_at": "yesterday"}]})",
        R"({"assets": [{"created_at": "2024-02-30T00:00:00Z"}]})",
        R"({"assets": [{"created_at": null}]})",
        R"({"assets": [{"created_at": 1714557662}]})",
        R"({"assets": [],})",  // trailing comma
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
    // For an index, "Name" is an unknown member and is ignored, so only the lower-case "name" sets
    // the field.
    const auto index = ReadIndex(R"([{"Name": "a", "name": "b"}])");
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].name, "b");
}

// Compact JSON of a streamed value, members in document order.
std::string Dump(const json::FlatValue& v) {
    using Kind = json::FlatValue::Kind;
    // Booleans and floats print only their type name, which is enough for the cases below;
    // unsigned and signed integers take separate branches, so -2 comes out through Integer.
    switch (v.GetKind()) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
        case Kind::Float:
            return v.TypeName();
        case Kind::Unsigned:
            return std::to_string(v.Unsigned());
        case Kind::Integer:
            return std::to_string(v.Integer());
        case Kind::String:
            return '"' + std::string(v.Text()) + '"';
        case Kind::Array:
        case Kind::Object: {
            const bool object = v.GetKind() == Kind::Object;
            std::string out = object ? "{" : "[";
            for (const auto& item : v.Items()) {
                // Before the first item out holds only the opening bracket, so a size above 1
                // means a separator is due.
                if (out.size() > 1) out += ',';
                if (object) out += '"' + std::string(item.Key()) + "\":";
                out += Dump(item);
            }
            return out + (object ? "}" : "]");
        }
    }
    // Reached only for a kind outside the enumerators handled above, so the function always
    // returns a value.
    return "?";
}

// Long lists are read one element at a time: each element reaches the reader whole and in order,
// and is not kept in the document, whatever comes before or after the list.
TEST(JsonList, EachElementIsReadOnceInOrderAndNotKept) {
    // topArrayIsList says whether a top-level array is itself the list. Otherwise only a member
    // named files directly in the top-level object is streamed: nested files, files inside an
    // array and files that are an object are all left in place.
    struct Case {
        const char* text;
        bool topArrayIsList;
        std::vector<std::string> elements;  // as read, dumped
        const char* rest;                   // the document afterwards, dumped
    };
    // In the last case the escaped é reaches the reader as its UTF-8 bytes, and trailing
    // whitespace after the document is accepted.
    const std::vector<Case> cases = {
        {R"({"a": [1], "files": [{"x": [1, {"y": -2}]}, null, 3, [4, [5]]], "b": {"files": [6]}})",
         false,
         {R"({"x":[1,{"y":-2}]})", "null", "3", "[4,[5]]"},
         R"({"a":[1],"files":[],"b":{"files":[6]}})"},
        {R"([{"files": [1]}, "t", []])", true, {R"({"files":[1]})", R"("t")", "[]"}, "[]"},
        {R"([{"files": [1]}])", false, {}, R"([{"files":[1]}])"},
        {R"({"files": {"k": [1]}, "other": [2]})", false, {}, R"({"files":{"k":[1]},"other":[2]})"},
        {"{\"files\": [\"\\u00e9\", true]} \r\n\t",
         false,
         {"\"\xc3\xa9\"", "boolean"},
         R"({"files":[]})"},
    };
    // rest is the document with the streamed list emptied in place: in the first case files
    // becomes [] while the nested b.files keeps [6].
    for (const auto& c : cases) {
        std::vector<std::string> read;
        const auto rest =
            json::ParseList(c.text, "files", c.topArrayIsList,
                            [&](const json::FlatValue& e) { read.push_back(Dump(e)); });
        EXPECT_EQ(read, c.elements) << c.text;
        EXPECT_EQ(Dump(rest.Root()), c.rest) << c.text;
    }
    // The reader's refusal stops the parse there.
    int seen = 0;
    // The callback throws on the second element, so the parse stops there: seen ends at 2, not 3,
    // and the JsonError passes through to the caller.
    EXPECT_THROW(json::ParseList("[1, 2, 3]", "files", true,
                                 [&](const json::FlatValue& e) {
                                     ++seen;
                                     if (e.Unsigned() == 2) throw JsonError("no");
                                 }),
                 JsonError);
    EXPECT_EQ(seen, 2);
}

// Only a whole, strict JSON document is read; a hostile one ends in JsonError, not a crash.
TEST(JsonList, RefusesWhatIsNotOneStrictDocument) {
    using namespace std::string_literals;
    // Besides truncation and trailing content, these cover strings with NUL bytes, invalid or
    // cut-off UTF-8 or raw control characters, as well as leading zeros, NaN, single quotes and a
    // missing colon. The two nesting cases mark the depth limit, since 65 levels are refused while
    // 64 pass.
    const std::vector<std::string> texts = {
        "",
        " ",
        "null",
        R"({"files": [1, 2)",
        "[1,]",
        R"({"a": 1,})",
        "[1] // note",
        "[1] [2]",
        "[1]\0[2]"s,
        "[\"a\0b\"]"s,
        "[\"\xff\"]",
        "[\"\xc3\"]",
        "[\"\x01\"]",
        "[01]",
        "[NaN]",
        "['a']",
        R"({"a" 1})",
        // Nested far beyond any document of ours: refused before the reader runs out of stack.
        std::string(1'000'000, '['),
        std::string(65, '[') + std::string(65, ']'),
    };
    for (const auto& text : texts) {
        EXPECT_THROW(json::ParseList(text, "files", true, [](const json::FlatValue&) {}), JsonError)
            << text.substr(0, 40);
    }
    // 64 levels are far more than any document of ours holds, and still read.
    EXPECT_NO_THROW(json::ParseList(std::string(64, '[') + std::string(64, ']'), "files", true,
                                    [](const json::FlatValue&) {}));
}

// Unknown members, even nested ones, are skipped; an absent or null directory or hash_list leaves
// an empty value, and [] is a valid empty index.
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
    EXPECT_EQ(index[1].hash_list,
              (std::vector<std::string>{"1111111111111111", "2222222222222222"}));
    EXPECT_TRUE(index[2].hash_list.empty());
    EXPECT_TRUE(ReadIndex("[]").empty());
}

// A top level that is not an array, an entry that is not an object, wrong member types and a
// trailing comma each throw.
TEST(IndexJson, RejectsWhatDoesNotFit) {
    for (const char* text : {"null", "{}", "[1]", R"([{"hash_list": "abc"}])",
                             R"([{"hash_list": [1]}])", R"([{"directory": 1}])", "[{},]"}) {
        EXPECT_THROW(ReadIndex(text), JsonError) << text;
    }
}

// Two well-formed 64-character lower-case hex digests, used wherever SHA-256 text is required.
constexpr const char* kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kShaB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

TEST(IndexJson, VersionTwoReadsEveryMember) {
    // This is the versioned object form. Its files carry sha256, asset and ordered parts, a null
    // entry is dropped, members set to null are left empty, and an unknown member such as future
    // is ignored. Members may come in any order, with version last.
    const std::string text = std::string(R"({
        "files": [
          {"name": "a.bin", "hash": "00112233aabbccdd", "sha256": ")") +
                             kSha + R"(", "asset": "a-1.bin"},
          {"name": "b.pak", "directory": "data", "hash_list": ["1111111111111111", "2222222222222222"],
           "parts": [{"asset": "b.pak.part_2", "sha256": ")" +
                             kShaB + R"("}, {"asset": "b.pak.part_1"}]},
          null,
          {"name": "c.txt", "sha256": null, "asset": null, "parts": null}
        ],
        "expires": "2027-06-30T00:00:00Z", "future": {"x": 1}, "version": 7
    })";
    const IndexDocument doc = ReadIndexDocument(text);
    ASSERT_TRUE(doc.version.has_value());
    EXPECT_EQ(*doc.version, 7);
    ASSERT_TRUE(doc.expires.has_value());
    // 2027-06-30T00:00:00Z = 1814313600 s after the epoch.
    EXPECT_EQ(*doc.expires, 1814313600LL * platform::kTicksPerSecond);
    ASSERT_EQ(doc.files.size(), 3u);
    EXPECT_EQ(doc.files[0].sha256, kSha);
    EXPECT_EQ(doc.files[0].asset, "a-1.bin");
    EXPECT_EQ(doc.files[0].hash, "00112233aabbccdd");
    ASSERT_EQ(doc.files[1].parts.size(), 2u);
    // Document order is chunk order, whatever the names say.
    EXPECT_EQ(doc.files[1].parts[0].asset, "b.pak.part_2");
    EXPECT_EQ(doc.files[1].parts[0].sha256, kShaB);
    EXPECT_EQ(doc.files[1].parts[1].asset, "b.pak.part_1");
    EXPECT_EQ(doc.files[1].parts[1].sha256, "");
    EXPECT_EQ(doc.files[2].name, "c.txt");
    EXPECT_TRUE(doc.files[2].sha256.empty() && doc.files[2].asset.empty() &&
                doc.files[2].parts.empty());
    // ReadIndex gives the same files.
    EXPECT_EQ(ReadIndex(text).size(), 3u);
}

// The bare array has neither a version nor an expiry; in the object form, explicit nulls mean the
// same as leaving the members out.
TEST(IndexJson, VersionOneArrayAndBareObjectHaveNoVersionOrExpiry) {
    const IndexDocument v1 = ReadIndexDocument(R"([{"name": "a", "hash": "00112233aabbccdd"}])");
    EXPECT_FALSE(v1.version.has_value());
    EXPECT_FALSE(v1.expires.has_value());
    ASSERT_EQ(v1.files.size(), 1u);
    EXPECT_EQ(v1.files[0].hash, "00112233aabbccdd");
    const IndexDocument bare =
        ReadIndexDocument(R"({"version": null, "expires": null, "files": []})");
    EXPECT_FALSE(bare.version.has_value());
    EXPECT_FALSE(bare.expires.has_value());
    EXPECT_TRUE(bare.files.empty());
}

TEST(IndexJson, VersionTwoRejectsWhatDoesNotFit) {
    const std::string upper(64, 'A');
    // The object form refuses a version that is not an integer or lies one past the signed 64-bit
    // range, and an expiry that is not ISO text. It also refuses files that are missing, null or
    // not an array, a sha256 that is not exactly 64 lower-case hex characters, and malformed parts
    // or asset members.
    for (const std::string& text : std::vector<std::string>{
             R"({"version": "7", "files": []})",
             R"({"version": 1.5, "files": []})",
             R"({"version": 9223372036854775808})",
             R"({"expires": "soon"})",
             R"({"expires": 1830211200})",
             R"({"files": {}})",
             R"({"files": null})",  // an object must list its files: {} is no index
             R"({"version": 3})",
             R"({"files": [1]})",
             R"({"files": [{"sha256": "abc"}]})",
             R"({"files": [{"sha256": ")" + upper + R"("}]})",
             R"({"files": [{"sha256": ")" + std::string(kSha) + R"(0"}]})",
             R"({"files": [{"parts": {}}]})",
             R"({"files": [{"parts": [null]}]})",
             R"({"files": [{"parts": ["a"]}]})",
             R"({"files": [{"parts": [{"asset": 5}]}]})",
             R"({"files": [{"parts": [{"asset": "p", "sha256": "00"}]}]})",
             R"({"files": [{"asset": []}]})",
             R"({"Files": [], "files": [}})",
         }) {
        EXPECT_THROW(ReadIndexDocument(text), JsonError) << text;
    }
}

// Writes a document with every member set and reads it back; the non-ASCII name and the backslash
// in the directory check that escaping survives the round trip.
TEST(IndexJson, WrittenVersionTwoReadsBackTheSame) {
    IndexDocument doc;
    doc.version = 12;
    doc.expires = 1814313600LL * platform::kTicksPerSecond;
    IndexData whole;
    whole.name = "\u00e9t\u00e9.bin";
    whole.hash = "00112233aabbccdd";
    whole.sha256 = kSha;
    whole.asset = "ete.bin";
    IndexData parted;
    parted.name = "big.pak";
    parted.directory = "data\\sub";
    parted.hash_list = {"1111111111111111", "2222222222222222"};
    parted.parts = {{"big.pak.part_1", kSha}, {"big.pak.part_2", kShaB}};
    doc.files = {whole, parted};

    const std::string text = WriteIndexDocument(doc);
    EXPECT_EQ(text.find("\u00e9"), std::string::npos) << "non-ASCII is escaped";
    const IndexDocument back = ReadIndexDocument(text);
    EXPECT_EQ(back.version, doc.version);
    EXPECT_EQ(back.expires, doc.expires);
    ASSERT_EQ(back.files.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back.files[i].name, doc.files[i].name);
        EXPECT_EQ(back.files[i].directory, doc.files[i].directory);
        EXPECT_EQ(back.files[i].hash, doc.files[i].hash);
        EXPECT_EQ(back.files[i].hash_list, doc.files[i].hash_list);
        EXPECT_EQ(back.files[i].sha256, doc.files[i].sha256);
        EXPECT_EQ(back.files[i].asset, doc.files[i].asset);
        ASSERT_EQ(back.files[i].parts.size(), doc.files[i].parts.size());
        for (std::size_t k = 0; k < doc.files[i].parts.size(); ++k) {
            EXPECT_EQ(back.files[i].parts[k].asset, doc.files[i].parts[k].asset);
            EXPECT_EQ(back.files[i].parts[k].sha256, doc.files[i].parts[k].sha256);
        }
    }
    // Without version or expiry those members are left out, not written as null.
    const std::string plain = WriteIndexDocument(IndexDocument{{}, {}, {whole}});
    EXPECT_EQ(plain.find("version"), std::string::npos);
    EXPECT_EQ(plain.find("expires"), std::string::npos);
    // An entry without parts leaves the parts member out as well.
    EXPECT_EQ(plain.find("parts"), std::string::npos);
}

// The compact list gives back every entry as it was put in: empty and shared texts, a folder
// kept once for neighbours, chunk digests and parts on the entries that have them.
TEST(IndexFiles, EveryEntryComesBackAsItWentIn) {
    // The aggregate order here is name, hash, hash_list, directory; entries 0, 1 and 4 share the
    // folder data, with other folders and an empty entry between them.
    IndexData whole{"a.bin", "00112233aabbccdd", {}, "data"};
    whole.sha256 = kSha;
    IndexData neighbour{"b.bin", "0011223344556677", {}, "data"};
    neighbour.asset = "b-asset.bin";
    IndexData parted{"big.pak", "", {"1111111111111111", "2222222222222222"}, "data\\sub"};
    parted.parts = {{"big.pak.part_1", kSha}, {"big.pak.part_2", ""}};
    const IndexData empty{};
    const IndexData back{"c.bin", "8899aabbccddeeff", {}, "data"};  // "data" again, not next
    const std::vector<IndexData> entries{whole, neighbour, parted, empty, back};
    // IndexFiles keeps the entries in a compact form; indexing, Name, Directory and iteration must
    // each rebuild every entry exactly.
    const IndexFiles files(entries);
    ASSERT_EQ(files.size(), entries.size());
    // Compares every member, including each part's asset and digest, because IndexData is compared
    // field by field here.
    const auto same = [](const IndexData& a, const IndexData& b) {
        if (a.parts.size() != b.parts.size()) return false;
        for (std::size_t k = 0; k < a.parts.size(); ++k)
            if (a.parts[k].asset != b.parts[k].asset || a.parts[k].sha256 != b.parts[k].sha256)
                return false;
        return a.name == b.name && a.hash == b.hash && a.hash_list == b.hash_list &&
               a.directory == b.directory && a.sha256 == b.sha256 && a.asset == b.asset;
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_TRUE(same(files[i], entries[i])) << i;
        EXPECT_EQ(files.Name(i), entries[i].name);
        EXPECT_EQ(files.Directory(i), entries[i].directory);
        // Same(i, e) holds only for the entry that went in at position i, even though entries 0, 1
        // and 4 share a directory and the default entry has every field empty.
        for (std::size_t j = 0; j < entries.size(); ++j)
            EXPECT_EQ(files.Same(i, entries[j]), i == j) << i << " " << j;
    }
    // One member changed is another entry.
    IndexData other = parted;
    // Changing a single part digest, or a single hash_list, is enough to make Same fail.
    other.parts[1].sha256 = kShaB;
    EXPECT_FALSE(files.Same(2, other));
    other = whole;
    other.hash_list = {"1111111111111111"};
    EXPECT_FALSE(files.Same(0, other));
    std::size_t n = 0;
    for (const auto& e : files) EXPECT_TRUE(same(e, entries[n++]));
    EXPECT_EQ(n, entries.size());
}

TEST(ReleaseJson, AssetDigestGivesItsSha256Only) {
    const std::string upper = "SHA256:" + std::string(kSha);
    // AssetSha256 gives a hex digest only for a sha256: prefix followed by exactly 64 hex digits;
    // a null digest, another algorithm or a short value give empty text.
    const auto release = ReadGithubRelease(std::string(R"({"assets": [
        {"name": "a", "digest": "sha256:)") +
                                           kSha + R"("},
        {"name": "b", "digest": null},
        {"name": "c", "digest": "sha512:)" +
                                           kSha + R"("},
        {"name": "d", "digest": "sha256:abc"},
        {"name": "e", "digest": "sha256:)" +
                                           std::string(kShaB).substr(0, 60) + "ABCD" + R"("}]})");
    ASSERT_EQ(release.assets.size(), 5u);
    EXPECT_EQ(release.assets[0].digest, std::string("sha256:") + kSha);
    EXPECT_EQ(AssetSha256(release.assets[0]), kSha);
    EXPECT_EQ(release.assets[1].digest, "");
    EXPECT_EQ(AssetSha256(release.assets[1]), "");
    EXPECT_EQ(AssetSha256(release.assets[2]), "");
    EXPECT_EQ(AssetSha256(release.assets[3]), "");
    // Hex letters of either case name the same digest; the result is lower case.
    EXPECT_EQ(AssetSha256(release.assets[4]), std::string(kShaB).substr(0, 60) + "abcd");
}

TEST(Iso8601, AcceptsTheExtendedForms) {
    struct Case {
        const char* text;
        long long seconds;
    };
    // Offsets are removed to reach UTC, so 01:00+01:00 and 23:30-00:30 on the day before both land
    // on zero; years before 1970 give negative seconds.
    for (const Case& c : std::vector<Case>{{"1970-01-01T00:00:00Z", 0},
                                           {"1970-01-01T01:00:00+01:00", 0},
                                           {"1969-12-31T23:30:00-00:30", 0},
                                           {"2000-02-29T12:34:56Z", 951827696},
                                           {"0001-01-01T00:00:00Z", -62135596800LL}}) {
        platform::FileTime t = 0;
        ASSERT_TRUE(json::ParseIso8601(c.text, t)) << c.text;
        EXPECT_EQ(t, c.seconds * platform::kTicksPerSecond) << c.text;
    }
    // Refused here are month 13, a space instead of T, hour 24, a one-digit offset hour, an empty
    // fraction, bare epoch digits and empty text.
    for (const char* text :
         {"2000-13-01T00:00:00Z", "2000-01-01 00:00:00Z", "2000-01-01T24:00:00Z",
          "2000-01-01T00:00:00+1:00", "2000-01-01T00:00:00.Z", "1714557662", ""}) {
        platform::FileTime t = 0;
        EXPECT_FALSE(json::ParseIso8601(text, t)) << text;
    }
    // Formatting gives back the UTC text with a Z suffix, matching the parse above.
    EXPECT_EQ(json::FormatIso8601Utc(951827696LL * platform::kTicksPerSecond),
              "2000-02-29T12:34:56Z");
}

TEST(JsonWriter, IndentsByTwoAndEscapesNonAsciiAndMarkup) {
    nlohmann::ordered_json doc;
    doc["zeta"] = "\xd0\x96<a&b>'+`";  // Cyrillic Zhe, then characters unsafe for embedding
    doc["alpha"] = std::int64_t{-5};
    const std::string text = json::Write(doc);
    EXPECT_EQ(text,
              "{\n  \"zeta\": \"\\u0416\\u003Ca\\u0026b\\u003E\\u0027\\u002B\\u0060\",\n  "
              "\"alpha\": -5\n}");
    EXPECT_EQ(json::Parse(text)["zeta"], "\xd0\x96<a&b>'+`");
}

// Asset sizes count 1, 2, 3 in list order, so a size shows which input an asset came from; the
// remaining fields are left empty or 0.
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

// Part names match name.part_N regardless of case, while data.bin.partial and xdata.bin.part_1 do
// not match; once parts exist they are used instead of data.bin, and chunked is set.
TEST(ReleaseLayout, PartsMatchIgnoringCaseAndWinOverThePlainAsset) {
    const auto release = Named(
        {"data.bin", "DATA.BIN.PART_2", "data.bin.part_1", "data.bin.partial", "xdata.bin.part_1"});
    const auto layout = LayoutOf(release, "data.bin");
    EXPECT_TRUE(layout.chunked);
    EXPECT_EQ(NamesOf(layout.assets),
              (std::vector<std::string>{"data.bin.part_1", "DATA.BIN.PART_2"}));
}

// Parts are ordered by their names as text, so part_10 to part_12 come before part_2.
TEST(ReleaseLayout, TwelvePartsSortAsTextNotNumbers) {
    std::vector<std::string> names;
    for (int i = 12; i >= 1; --i) names.push_back("x.part_" + std::to_string(i));
    const auto release = Named(names);
    const auto parts = PartAssets(release, "x");
    EXPECT_EQ(NamesOf(parts),
              (std::vector<std::string>{"x.part_1", "x.part_10", "x.part_11", "x.part_12",
                                        "x.part_2", "x.part_3", "x.part_4", "x.part_5", "x.part_6",
                                        "x.part_7", "x.part_8", "x.part_9"}));
}

TEST(ReleaseLayout, LetterCaseDoesNotDecideBeforeTheDigitsDo) {
    // A byte order would put every upper-case name first.
    const auto release = Named({"x.PART_2", "x.part_10", "X.part_1"});
    const auto parts = PartAssets(release, "x");
    // Compared without regard to case, the digits decide: "1" before "10" before "2", so X.part_1
    // comes first and x.PART_2 last.
    EXPECT_EQ(NamesOf(parts), (std::vector<std::string>{"X.part_1", "x.part_10", "x.PART_2"}));
}

// A single asset needs an exact, case-sensitive name, unlike parts, and readme.txt.bak is not a
// part, so the lower-case lookup finds nothing.
TEST(ReleaseLayout, SingleAssetNeedsTheExactName) {
    const auto release = Named({"Readme.txt", "readme.txt.bak", "index.json"});
    EXPECT_TRUE(LayoutOf(release, "readme.txt").assets.empty());
    const auto layout = LayoutOf(release, "Readme.txt");
    EXPECT_FALSE(layout.chunked);
    ASSERT_EQ(layout.assets.size(), 1u);
    // A size of 1 shows that the first listed asset, Readme.txt, was chosen.
    EXPECT_EQ(layout.assets[0]->size, 1u);
    EXPECT_EQ(FindAsset(release, "INDEX.JSON"), nullptr);
}

TEST(ReleaseLayout, AnAbsentNameMatchesNothing) {
    // An empty name neither matches the unnamed asset nor claims .part_1 as its part.
    const auto release = Named({"", ".part_1"});
    EXPECT_EQ(FindAsset(release, ""), nullptr);
    EXPECT_TRUE(LayoutOf(release, "").assets.empty());
}

TEST(ReleaseLayout, ListedPartsAndAssetNamesWinOverNameMatching) {
    GithubRelease release;
    for (const char* name :
         {"data.bin", "data.bin.part_1", "data.bin.part_2", "x-2", "x-1", "renamed.bin"}) {
        release.assets.push_back(GithubAsset{name, 1, name});
    }
    IndexData listed;
    listed.name = "data.bin";
    // Listed parts are looked up by asset name and kept in listed order, x-2 before x-1, even
    // though data.bin.part_N assets exist.
    listed.parts = {{"x-2", ""}, {"x-1", ""}};
    const AssetLayout byList = LayoutOf(release, listed);
    EXPECT_TRUE(byList.chunked);
    ASSERT_EQ(byList.assets.size(), 2u);
    EXPECT_EQ(byList.assets[0]->name, "x-2");
    EXPECT_EQ(byList.assets[1]->name, "x-1");

    IndexData missingPart = listed;
    // One listed part absent from the release leaves the layout chunked but with no assets at all,
    // rather than a partial list.
    missingPart.parts.push_back({"x-3", ""});
    const AssetLayout incomplete = LayoutOf(release, missingPart);
    EXPECT_TRUE(incomplete.chunked);
    EXPECT_TRUE(incomplete.assets.empty());

    IndexData renamed;
    renamed.name = "data.bin";
    // An asset member picks that asset as the single file, even though parts named after data.bin
    // exist.
    renamed.asset = "renamed.bin";
    const AssetLayout single = LayoutOf(release, renamed);
    EXPECT_FALSE(single.chunked);
    ASSERT_EQ(single.assets.size(), 1u);
    EXPECT_EQ(single.assets[0]->name, "renamed.bin");

    // With neither parts nor an asset member, name matching applies and finds the two
    // data.bin.part_N assets.
    IndexData plain;
    plain.name = "data.bin";
    const AssetLayout byName = LayoutOf(release, plain);
    EXPECT_TRUE(byName.chunked);
    ASSERT_EQ(byName.assets.size(), 2u);
    EXPECT_EQ(byName.assets[0]->name, "data.bin.part_1");
}

// The index built once per release answers exactly what the scanning rule answers.
TEST(ReleaseLayout, TheAssetIndexAgreesWithTheScanningRule) {
    // The names include a part of a part, case variants, two assets both named dup, an empty name,
    // and z.part_ with no digits.
    const auto release = Named(
        {"data.bin", "DATA.BIN.PART_2", "data.bin.part_1", "data.bin.partial", "xdata.bin.part_1",
         "a.part_1.part_2", "a.part_1", "A.PART_1.part_1", "x.PART_2", "x.part_10", "X.part_1",
         "Readme.txt", "readme.txt", "", ".part_1", "dup", "dup", "z.part_", "z.part_.part_3"});
    // AssetIndex is built once from the release. Its answers must point at the very GithubAsset
    // objects that LayoutOf and FindAsset find, so pointers are compared.
    const AssetIndex assets(release);
    for (const std::string name : {"data.bin", "DATA.BIN", "xdata.bin", "a", "a.part_1", "A.PART_1",
                                   "x", "X", "Readme.txt", "readme.txt", "README.TXT", "", "dup",
                                   "z", "z.part_", "missing", "data", "data.bin.part"}) {
        SCOPED_TRACE(name);
        const auto expected = LayoutOf(release, name);
        const auto actual = assets.Layout(name);
        EXPECT_EQ(actual.chunked, expected.chunked);
        EXPECT_EQ(actual.assets, expected.assets);  // the same objects, in the same order
        EXPECT_EQ(assets.Find(name), FindAsset(release, name));
    }
    // Listed parts and asset names (index version 2) too.
    IndexData listed;
    listed.name = "data.bin";
    // One list whose parts all exist, and one with a part named gone that is absent, which must
    // give no assets from either path.
    for (const auto& parts : std::vector<std::vector<IndexPart>>{{{"x.part_10", ""}, {"dup", ""}},
                                                                 {{"dup", ""}, {"gone", ""}}}) {
        listed.parts = parts;
        EXPECT_EQ(assets.Layout(listed).assets, LayoutOf(release, listed).assets);
        EXPECT_TRUE(assets.Layout(listed).chunked);
    }
    IndexData renamed;
    renamed.name = "missing";
    renamed.asset = "Readme.txt";
    // The asset member still wins when the entry's own name matches nothing in the release.
    EXPECT_EQ(assets.Layout(renamed).assets, LayoutOf(release, renamed).assets);
    ASSERT_EQ(assets.Layout(renamed).assets.size(), 1u);
}

}  // namespace
}  // namespace veltra
