/*
 * Checks how DownloadEngine validates a local install against a release's assets and an index: the
 * overall state from how many files are invalid, the size, time and digest checks, chunked files
 * with one digest per part, path resolution that refuses entries escaping the root or naming
 * Windows devices, the position table planning uses, and EnsureHash on a downloaded file. The
 * fixture builds an engine on a temporary root, AddFile writes each file with its matching asset
 * and index entry, and Run passes both to SetRelease before calling Validate.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "app/logger.h"
#include "download/download_engine.h"
#include "download/file_hasher.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace veltra::download {
namespace {

// One fixed time stamped on every asset and on every file written to disk, so times match unless a
// test moves one by a second.
constexpr platform::FileTime kStamp = 1'700'000'000LL * platform::kTicksPerSecond;

using veltra::test::LogCapture;

class ValidationTest : public ::testing::Test {
protected:
    ValidationTest() {
        EngineOptions options;
        options.rootDir = root.Str();
        options.launcherDir = root.File("launcher");
        // Chunk size of 100,000 bytes, which the chunked tests below match with parts of that
        // size.
        options.chunkSize = 100'000;
        engine = std::make_unique<DownloadEngine>(
            std::make_shared<DirectTransport>(
                DownloadClientOptions("", "", std::chrono::seconds(1))),
            options);
    }

    // A whole file on disk, listed in the index and published as one asset.
    IndexData AddFile(const std::string& dir, const std::string& name, const std::string& content,
                      bool onDisk = true) {
        // The aggregate order is name, hash, hash_list, directory. The stored hash covers at most
        // the last 65,536 bytes, so the index hash of the 70,000-byte b.bin covers its tail alone;
        // asset size and time equal the file's, and onDisk false leaves the file missing.
        IndexData entry{name, "", {}, dir};
        entry.hash = FileHasher::Digest(std::as_bytes(std::span(content.data(), content.size()))
                                            .last(std::min<std::size_t>(content.size(), 65'536)));
        release.assets.push_back(
            GithubAsset{name, content.size(), "http://127.0.0.1:1/" + name, kStamp});
        if (onDisk) {
            const auto path = root.Write(dir.empty() ? name : dir + "/" + name, content);
            platform::SetFileTimes(path, {kStamp, kStamp});
        }
        index.push_back(entry);
        return entry;
    }

    FileStates Run() {
        // SetRelease is repeated on every run because tests change release and index between runs.
        engine->SetRelease(release, index);
        return engine->Validate();
    }
    std::vector<std::string> InvalidNames() const {
        std::vector<std::string> names;
        for (const auto& e : engine->InvalidFiles()) names.push_back(e.name);
        // Sorted so comparisons do not depend on the order InvalidFiles lists entries.
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir root;
    GithubRelease release;
    std::vector<IndexData> index;
    std::unique_ptr<DownloadEngine> engine;
};

TEST_F(ValidationTest, StatesFollowTheShareOfInvalidFiles) {
    AddFile("", "a.bin", "alpha");
    AddFile("data", "b.bin", std::string(70'000, 'b'));
    AddFile("data/sub", "c.bin", "gamma");
    // None of the three files is invalid.
    EXPECT_EQ(Run(), FileStates::NoFiles);
    EXPECT_TRUE(engine->InvalidFiles().empty());

    // Moving b.bin's times one second later makes it the only invalid file of three: NeedUpdate.
    platform::SetFileTimes(root.File("data/b.bin"), {kStamp + platform::kTicksPerSecond,
                                                     kStamp + platform::kTicksPerSecond});
    EXPECT_EQ(Run(), FileStates::NeedUpdate);
    EXPECT_EQ(InvalidNames(), std::vector<std::string>{"b.bin"});
}

TEST_F(ValidationTest, EveryFileMissingGivesEvery) {
    AddFile("", "a.bin", "alpha", false);
    AddFile("nodir", "b.bin", "beta", false);
    // With every file missing, including one whose folder does not exist, the state is Every.
    EXPECT_EQ(Run(), FileStates::Every);
    EXPECT_EQ(InvalidNames(), (std::vector<std::string>{"a.bin", "b.bin"}));
}

TEST_F(ValidationTest, EachCheckCatchesItsFault) {
    LogCapture log;
    AddFile("", "good.bin", "content");
    AddFile("", "size.bin", "content");
    // Writing again changes the file's times, so each rewrite is restamped to leave only the
    // intended fault: eight bytes against a seven-byte asset here, same length but different
    // letters for digest.bin.
    root.Write("size.bin", "content!");
    platform::SetFileTimes(root.File("size.bin"), {kStamp, kStamp});
    auto bad = AddFile("", "digest.bin", "content");
    root.Write("digest.bin", "CONTENT");
    platform::SetFileTimes(root.File("digest.bin"), {kStamp, kStamp});
    // A date one second off is invalid without hashing.
    AddFile("", "date.bin", "content");
    platform::SetFileTimes(root.File("date.bin"), {kStamp - platform::kTicksPerSecond,
                                                   kStamp - platform::kTicksPerSecond});
    // Entries without assets for settings files are skipped: they are neither reported invalid nor
    // hashed.
    index.push_back(IndexData{"settings.json", "", {}, ""});
    // In any letter case: on a case-insensitive disk this is the launcher's own settings file.
    index.push_back(IndexData{"veltra-launcher.JSON", "", {}, ""});
    EXPECT_EQ(Run(), FileStates::NeedUpdate);
    EXPECT_EQ(InvalidNames(), (std::vector<std::string>{"date.bin", "digest.bin", "size.bin"}));
    // Only digest.bin passes the size and time checks and reaches hashing; the others fail before
    // it.
    EXPECT_EQ(log.Count("~ Calculating hash for file [date.bin]"), 0u);
    EXPECT_EQ(log.Count("~ Calculating hash for file [size.bin]"), 0u);
    EXPECT_EQ(log.Count("~ Calculating hash for file [digest.bin]"), 1u);
    EXPECT_EQ(log.Count("~ Calculating hash for file [settings.json]"), 0u);
    EXPECT_EQ(log.Count("~ Calculating hash for file [veltra-launcher.JSON]"), 0u);
}

// Planning runs on several threads, each taking chunks of the index; what it finds must not
// depend on which thread planned an entry: every entry its own asset, and of two entries for one
// file (in other letters, thousands of entries apart) the first keeps it.
TEST_F(ValidationTest, ALongIndexIsPlannedAsAWholeWhicheverThreadPlansAnEntry) {
    // 6,000 entries share one hash and spread over folders d0 to d6; asset i is i + 1 bytes long,
    // so each plan's size shows which asset it matched.
    constexpr std::uint64_t kEntries = 6'000;
    for (std::uint64_t i = 0; i < kEntries; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        index.push_back(IndexData{name, "0011223344556677", {}, "d" + std::to_string(i % 7)});
        // Every thousandth entry has no asset.
        if (i % 1'000 != 999)
            release.assets.push_back(
                GithubAsset{name, i + 1, "http://127.0.0.1:1/" + name, kStamp});
    }
    // Index 10 gives f10.bin in d(10 mod 7) = d3; this upper-case copy names the same asset and
    // goes to the end of the index.
    IndexData again{"F10.BIN", "0011223344556677", {}, "D3"};  // f10.bin is in d3
    again.asset = "f10.bin";
    index.push_back(again);
    engine->SetRelease(release, index);
    for (std::uint64_t i = 0; i < kEntries; ++i) {
        const EntryPlan plan = engine->PlanOf(index[i]);
        // Entries 999, 1999 and on to 5999 have no asset and report that alone.
        if (i % 1'000 == 999) {
            EXPECT_STREQ(plan.problem, "no asset") << i;
            continue;
        }
        ASSERT_EQ(plan.problem, nullptr) << i;
        ASSERT_EQ(plan.assets.size(), 1u) << i;
        EXPECT_EQ(plan.assets[0]->name, index[i].name) << i;
        EXPECT_EQ(plan.size, static_cast<std::int64_t>(i + 1)) << i;
        ASSERT_TRUE(plan.target.has_value()) << i;
        // Compared as filesystem paths, element by element, not as strings.
        EXPECT_EQ(std::filesystem::path(plan.target->path),
                  std::filesystem::path(root.File(index[i].directory + "/" + index[i].name)))
            << i;
    }
    // The later copy is the duplicate; index 10 keeps its plan.
    EXPECT_STREQ(engine->PlanOf(again).problem, "duplicate path");
    EXPECT_EQ(engine->PlanOf(index[10]).problem, nullptr);
}

// Planning's lookups: a table of positions as full as its sizing lets it get (two thirds), with
// keys that share hashes and chains that wrap past the table's end, still finds every key, keeps
// the first position of a key stored twice and answers "absent" for a key it never held.
TEST(PositionTableTest, FindsEveryKeyWhenAsFullAsItGets) {
    // 10,922 fills 16,384 slots to two thirds.
    for (const std::uint32_t count : {0u, 1u, 100u, 10'922u}) {
        for (const bool keepHashes : {false, true}) {
            PositionTable table;
            // Runs every count with and without kept hashes; count 0 checks lookups on an empty
            // table.
            table.Reset(count, keepHashes);
            // Keys 0..count-1; groups of keys share a hash, spread over the whole table.
            const auto hash = [](std::uint32_t key) { return std::size_t{key % 2'048} * 8 + 5; };
            // The hash is key mod 2,048 times 8 plus 5: 2,048 values from 5 to 16,381, so at
            // 10,922 keys each value is shared by five or six keys (key 2,053 hashes like key 5,
            // to 45). A new key inserts with nullopt.
            for (std::uint32_t key = 0; key < count; ++key) {
                const auto same = [key](std::uint32_t at) { return at == key; };
                ASSERT_EQ(table.Insert(hash(key), key, same), std::nullopt) << count << " " << key;
            }
            for (std::uint32_t key = 0; key < count; ++key) {
                const auto same = [key](std::uint32_t at) { return at == key; };
                ASSERT_EQ(table.Find(hash(key), same), key) << count << " " << key;
                // Inserting a key already held returns the position stored first, key, not the new
                // count + key.
                ASSERT_EQ(table.Insert(hash(key), count + key, same), key) << count << " " << key;
            }
            const auto never = [](std::uint32_t) { return false; };
            // A predicate that never matches finds nothing, from hash(0) = 5 and from hash(1,000)
            // = 8,005.
            EXPECT_EQ(table.Find(hash(0), never), std::nullopt) << count;
            EXPECT_EQ(table.Find(hash(1'000), never), std::nullopt) << count;
        }
    }
}

// With settings.json skipped nothing is left to validate, and Validate throws rather than
// reporting a state; FAIL marks a missing throw.
TEST_F(ValidationTest, OnlyJsonEntriesFailValidation) {
    index.push_back(IndexData{"settings.json", "", {}, ""});
    engine->SetRelease(release, index);
    try {
        engine->Validate();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Validate data count is 0. Something strange.");
    }
}

TEST_F(ValidationTest, ReadOnlyAttributeIsCleared) {
    AddFile("", "ro.bin", "content");
    // Validation passes the read-only file and gives it back its owner write permission.
    platform::MakeReadOnly(root.File("ro.bin"));
    EXPECT_EQ(Run(), FileStates::NoFiles);
    EXPECT_NE(std::filesystem::status(root.File("ro.bin")).permissions() &
                  std::filesystem::perms::owner_write,
              std::filesystem::perms::none);
}

TEST_F(ValidationTest, ChunkedFilesCompareEveryChunkWindow) {
    // 250,000 bytes in chunks of 100,000: three parts.
    std::string content(250'000, '\0');
    // The byte pattern shifts every 1,000 bytes, so the parts of 100,000, 100,000 and 50,000 bytes
    // hold different bytes.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 1000);
    const auto path = root.Write("big/file.pak", content);
    platform::SetFileTimes(path, {kStamp, kStamp});
    IndexData entry{"file.pak", "", {}, "big"};
    {
        const platform::File f(path, platform::OpenMode::Read);
        // One digest per 100,000-byte part of the file's three, read back from the file itself.
        entry.hash_list = FileHasher::XxHashFromChunkedFile(f, 3, 100'000);
    }
    for (int i = 1; i <= 3; ++i)
        release.assets.push_back(GithubAsset{"file.pak.part_" + std::to_string(i),
                                             i < 3 ? 100'000u : 50'000u, "", kStamp});
    index.push_back(entry);
    EXPECT_EQ(Run(), FileStates::NoFiles);

    // One digest fewer than the release has parts: invalid.
    index.back().hash_list.pop_back();
    // Two digests against three published parts make the only file invalid, so the state is Every.
    EXPECT_EQ(Run(), FileStates::Every);
}

TEST_F(ValidationTest, ProductChunkBoundaryPicksHashOrHashList) {
    // Sparse files at the real 2,000,000,000 boundary.
    EngineOptions options;
    options.rootDir = root.Str();
    options.launcherDir = root.File("launcher");
    engine = std::make_unique<DownloadEngine>(
        std::make_shared<DirectTransport>(DownloadClientOptions("", "", std::chrono::seconds(1))),
        options);
    const std::string zeros(65'536, '\0');
    const auto zeroDigest =
        FileHasher::Digest(std::as_bytes(std::span(zeros.data(), zeros.size())));
    for (const std::uint64_t size : {2'000'000'000ULL, 2'000'000'001ULL}) {
        const std::string name = "f" + std::to_string(size);
        const auto path = root.File(name);
        {
            platform::File f(path, platform::OpenMode::CreateTruncate);
            // SetLength makes a sparse file of zeros without writing them.
            f.SetLength(size);
        }
        platform::SetFileTimes(path, {kStamp, kStamp});
        IndexData entry{name, zeroDigest, {}, ""};
        // One byte past 2,000,000,000 the file is published as a 2,000,000,000-byte part_1 and a
        // 1-byte part_2, and its entry carries hash_list instead of hash.
        if (size > 2'000'000'000ULL) {
            entry.hash = "";
            entry.hash_list = {zeroDigest, zeroDigest};
            release.assets.push_back(GithubAsset{name + ".part_1", 2'000'000'000ULL, "", kStamp});
            release.assets.push_back(GithubAsset{name + ".part_2", 1, "", kStamp});
        } else {
            release.assets.push_back(GithubAsset{name, size, "", kStamp});
        }
        index.push_back(entry);
    }
    LogCapture log;
    EXPECT_EQ(Run(), FileStates::NoFiles);
    // The exact-boundary file is hashed whole and the larger one per chunk, each once.
    EXPECT_EQ(log.Count("~ Calculating hash for file [f2000000000]"), 1u);
    EXPECT_EQ(log.Count("~ Calculating hashes for chunked file [f2000000001]"), 1u);
}

TEST_F(ValidationTest, EntriesThatLeaveTheRootAreRefusedAndNeverOpened) {
    LogCapture log;
    const auto outside = root.Write("outside.bin", "secret");
    struct Case {
        std::string name, directory;
    };
    // Each case escapes the root, is absolute, a drive or network path, puts a separator or drive
    // prefix in a name, uses a name Windows treats as a device or rewrites, contains a character
    // Windows forbids, or names something the launcher owns.
    const std::vector<Case> refused{{"../outside.bin", ""},
                                    {"outside.bin", ".."},
                                    {"x", "a/../../b"},
                                    {"x", "a\\..\\..\\b"},
                                    {"x", "/etc"},
                                    {"x", "\\\\server\\share"},
                                    {"x", "C:\\Games"},
                                    {"C:x", ""},
                                    {"a/b", ""},
                                    {"a\\b", ""},
                                    {"..", ""},
                                    // Names Windows maps to devices or rewrites.
                                    {"CON", ""},
                                    {"nul.txt", "data"},
                                    {"x", "data/Aux"},
                                    {"x", "LPT1.d"},
                                    {"com9", ""},
                                    {"a.", ""},
                                    {"x", "dir "},
                                    {"x", "..."},
                                    {"what?.bin", ""},
                                    {"x", "a|b"},
                                    {"a*b", ""},
                                    {"tab\tname", ""},
                                    // What the launcher owns: its settings, executables and folder.
                                    {"Veltra-Launcher.exe", ""},
                                    {"veltra", "."},
                                    {"chunks.meta", "_appdata_\\launcher"},
                                    {"x.log", "_AppData_/Launcher/logs"}};
    for (const auto& c : refused) {
        IndexData entry{c.name, "", {}, c.directory};
        EXPECT_FALSE(engine->ResolveTarget(entry).has_value()) << c.name << " in " << c.directory;
    }
    // Each refusal writes exactly one log line.
    EXPECT_EQ(log.Lines().size(), refused.size());
    // Names that only look like devices are files.
    for (const std::string name :
         {"console.txt", "CONFIG", "com10", "nul_", "lpt.bin", ".hidden", "a b.c"})
        EXPECT_TRUE(engine->ResolveTarget(IndexData{name, "", {}, "data"}).has_value()) << name;
    // Windows-style separators are folders, not part of a name.
    const auto target = engine->ResolveTarget(IndexData{"f.bin", "", {}, "data\\maps/./sub"});
    ASSERT_TRUE(target.has_value());
    const char sep = platform::PathSeparator();
    // Backslashes and slashes both split folders, the "." drops out, and the result uses the
    // platform separator.
    EXPECT_EQ(target->path, root.Str() + sep + "data" + sep + "maps" + sep + "sub" + sep + "f.bin");
    // Validation marks a refused entry invalid and leaves the outside file alone.
    platform::MakeReadOnly(outside);
    // sub/../.. climbs one level above the root, so the entry is refused; ok.bin stays valid, one
    // invalid of two.
    index.push_back(IndexData{"outside.bin", "", {}, "sub/../.."});
    release.assets.push_back(GithubAsset{"outside.bin", 6, "", kStamp});
    AddFile("", "ok.bin", "fine");
    EXPECT_EQ(Run(), FileStates::NeedUpdate);
    EXPECT_EQ(InvalidNames(), std::vector<std::string>{"outside.bin"});
    // Its read-only attribute was not touched: the file was never opened by validation.
    EXPECT_EQ(std::filesystem::status(outside).permissions() & std::filesystem::perms::owner_write,
              std::filesystem::perms::none);
    // Its content is unchanged as well.
    EXPECT_EQ(test::ReadFile(outside), "secret");
}

TEST_F(ValidationTest, PublishingErrorsMarkTheEntryInvalid) {
    LogCapture log;
    root.Write("noasset.bin", "x");
    // A file on disk whose entry has no asset in the release.
    index.push_back(IndexData{"noasset.bin", "abc", {}, ""});
    // A large file on disk whose entry lacks hash_list.
    const auto path = root.Write("nolist.bin", std::string(150'000, 'z'));
    platform::SetFileTimes(path, {kStamp, kStamp});
    index.push_back(IndexData{"nolist.bin", "", {}, ""});
    // 150,000 bytes exceed the 100,000-byte chunk size and the release has its two parts, but the
    // entry has no hash_list; both entries invalid gives Every.
    release.assets.push_back(GithubAsset{"nolist.bin.part_1", 100'000, "", kStamp});
    release.assets.push_back(GithubAsset{"nolist.bin.part_2", 50'000, "", kStamp});
    EXPECT_EQ(Run(), FileStates::Every);
    EXPECT_EQ(log.Count("! Index entry has no asset in the release: noasset.bin"), 1u);
    EXPECT_EQ(log.Count("! Index entry of a chunked file has no hash_list: nolist.bin"), 1u);
}

TEST_F(ValidationTest, EnsureHashChecksDigestAndLength) {
    LogCapture log;
    const auto entry = AddFile("", "a.bin", "abcdef");
    engine->SetRelease(release, index);
    // The six-byte file matches its entry and asset.
    EXPECT_NO_THROW(engine->EnsureHash(entry, root.File("a.bin")));
    // Same tail digest is impossible to fake here; a longer file must fail on its length.
    auto longer = entry;
    root.Write("a.bin", "abcdefabcdef");
    longer.hash = FileHasher::Digest(std::as_bytes(std::span("abcdefabcdef", 12)));
    // The asset still says six bytes, so the twelve-byte file fails though its digest matches, and
    // EnsureHash deletes it.
    EXPECT_THROW(engine->EnsureHash(longer, root.File("a.bin")), std::runtime_error);
    EXPECT_FALSE(platform::Stat(root.File("a.bin")).exists);
    // Same length, one letter changed: the digest check fails with this message and the file is
    // deleted too.
    root.Write("a.bin", "abcdeX");
    try {
        engine->EnsureHash(entry, root.File("a.bin"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Hash of downloaded file doesn't match with cached hash: a.bin");
    }
    EXPECT_FALSE(platform::Stat(root.File("a.bin")).exists);
}

}  // namespace
}  // namespace veltra::download
