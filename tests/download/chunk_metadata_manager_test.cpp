/*
 * Tests the store that keeps each file's part lengths, tails and release time in "chunks.meta"
 * under a directory. They cover a save and reload round trip, inputs read tolerantly, corrupt
 * inputs set aside, the atomic replace on save, the fatal-path TrySave, and creation from many
 * threads at once. The fixture gives each test its own temporary directory. TearDown disposes any
 * store still registered as current and clears the log hook, so no store or callback outlives its
 * test.
 */
#include "download/chunk_metadata_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/logger.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace veltra::download {
namespace {

class ChunkMetadataManagerTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Disposing here keeps a store left registered by one test from being handed to the next
        // test's GetInstance.
        if (auto s = ChunkMetadataManager::Current()) s->Dispose();
        // The corrupt-file test installs a hook that captures a local vector; clearing it stops
        // later logging from reaching that dead vector.
        Logger::SetOnLog({});
    }
    test::TempDir dir;
    std::string Meta() const { return dir.File("chunks.meta"); }
};

TEST_F(ChunkMetadataManagerTest, StartsEmptyAndSavesWhatWasCreated) {
    auto store = ChunkMetadataManager::GetInstance(dir.Str());
    EXPECT_TRUE(store->Empty());
    auto a = store->GetOrCreateChunk("data.bin", "data.bin.part_1");
    EXPECT_EQ(a->Length.load(), 0);
    // The same file and part name give back the same shared record, not a second one.
    EXPECT_EQ(store->GetOrCreateChunk("data.bin", "data.bin.part_1"), a);
    a->Length = 1'500'000'000;
    // Dispose writes the file and unregisters the store, so Current() is null afterwards.
    store->Dispose();
    EXPECT_EQ(ChunkMetadataManager::Current(), nullptr);
    // The exact text shows two-space indentation and no trailing newline; no "created" or "tail"
    // key is written while neither has been set.
    EXPECT_EQ(test::ReadFile(Meta()),
              "{\n  \"data.bin\": {\n    \"chunks\": {\n      \"data.bin.part_1\": {\n        "
              "\"length\": 1500000000\n"
              "      }\n    }\n  }\n}");
    auto again = ChunkMetadataManager::GetInstance(dir.Str());
    // After Dispose, GetInstance builds a new object that reads the saved lengths back.
    EXPECT_NE(again, store);
    EXPECT_EQ(again->GetOrCreateChunk("data.bin", "data.bin.part_1")->Length.load(), 1'500'000'000);
    // A file entry with no recorded release time reads as 0.
    EXPECT_EQ(again->CreatedOf("data.bin"), 0) << "no release time recorded";

    // The release the lengths belong to travels with them; a reset for another release drops
    // every length and makes late acknowledgements of older blocks stale.
    again->SetCreated("data.bin", 17'000'000'000'000'000LL);
    again->Dispose();
    EXPECT_NE(test::ReadFile(Meta()).find("\"created\": 17000000000000000"), std::string::npos)
        << test::ReadFile(Meta());
    auto third = ChunkMetadataManager::GetInstance(dir.Str());
    EXPECT_EQ(third->CreatedOf("data.bin"), 17'000'000'000'000'000LL);
    auto record = third->GetOrCreateChunk("data.bin", "data.bin.part_1");
    // The tail travels with the length (and is left out while the length is 0).
    record->Advance(2'000, 0xfedcba9876543210ULL);
    third->Save();
    // Parse turns the saved text back into a map; Snapshot gives the pair (length, tail), here
    // (2000, the tail passed to Advance).
    EXPECT_EQ(ChunkMetadataManager::Parse(test::ReadFile(Meta()))
                  .at("data.bin")
                  .Chunks.at("data.bin.part_1")
                  ->Snapshot(),
              (std::pair<std::int64_t, std::uint64_t>{2'000, 0xfedcba9876543210ULL}));
    // The epoch is taken before the reset so the test can see that ResetFile moves it.
    const auto epoch = record->Epoch.load();
    // The reset works on the record already handed out: `record` itself reads (0, 0) afterwards.
    third->ResetFile("data.bin", 18'000'000'000'000'000LL);
    EXPECT_EQ(record->Snapshot(), (std::pair<std::int64_t, std::uint64_t>{0, 0}));
    EXPECT_NE(record->Epoch.load(), epoch);
    EXPECT_EQ(third->CreatedOf("data.bin"), 18'000'000'000'000'000LL);
    third->Destroy();
}

TEST_F(ChunkMetadataManagerTest, ReadsTolerantShapes) {
    struct Case {
        const char* text;
        std::size_t parts;
        std::int64_t length;
    };
    // Each case gives the text, the expected number of parts and the last part's length. Missing,
    // null or empty structure yields no parts, unknown keys such as "x" and "y" are ignored, and a
    // part without "length" reads as 0.
    for (const Case c :
         {Case{"", 0, 0}, Case{"null", 0, 0}, Case{"{}", 0, 0}, Case{"{\"f\": {}}", 0, 0},
          Case{"{\"f\": {\"chunks\": null}}", 0, 0},
          Case{"\xEF\xBB\xBF{\"f\": {\"chunks\": {\"p\": {\"length\": 7, \"x\": 1}}, \"y\": 2}}", 1,
               7},
          Case{"{\"f\": {\"chunks\": {\"p\": {}}}}", 1, 0}}) {
        dir.Write("chunks.meta", c.text);
        ChunkMetadataManager store(dir.Str());
        std::size_t parts = 0;
        // Starting at -1 tells a callback that never ran apart from a length of 0.
        std::int64_t length = -1;
        store.ForEach([&](const std::string&, const std::string&, std::int64_t l) {
            ++parts;
            length = l;
        });
        EXPECT_EQ(parts, c.parts) << c.text;
        if (c.parts) {
            EXPECT_EQ(length, c.length) << c.text;
        }
        // A tolerated shape leaves the file in place, unlike the corrupt inputs below.
        EXPECT_TRUE(platform::Stat(Meta()).exists) << c.text;
    }
}

TEST_F(ChunkMetadataManagerTest, ACorruptFileIsKeptAsideAndTheStoreStartsEmpty) {
    std::vector<std::string> lines;
    Logger::SetOnLog([&](const std::string& l) { lines.push_back(l); });
    // Each input is malformed or has a wrongly typed or negative value: a string length, an array
    // at the top, a negative length, a string created, a negative tail.
    for (const char* bad :
         {"{not json", "{\"f\": {\"chunks\": {\"p\": {\"length\": \"12\"}}}}", "[1,2]",
          "{\"f\": {\"chunks\": {\"p\": {\"length\": -5}}}}", "{\"f\": {\"created\": \"today\"}}",
          "{\"f\": {\"chunks\": {\"p\": {\"length\": 5, \"tail\": -1}}}}"}) {
        lines.clear();
        dir.Write("chunks.meta", bad);
        // The old ".bad" copy is removed so that the check below reads only this round's copy.
        platform::RemoveFile(dir.File("chunks.meta.bad"));
        auto store = ChunkMetadataManager::GetInstance(dir.Str());
        EXPECT_TRUE(store->Empty()) << bad;
        // The rejected text is kept byte for byte beside the store, the original name no longer
        // exists, and exactly one log line starting "- " reports it.
        EXPECT_EQ(test::ReadFile(dir.File("chunks.meta.bad")), bad);
        EXPECT_FALSE(platform::Stat(Meta()).exists);
        ASSERT_EQ(lines.size(), 1u) << bad;
        EXPECT_TRUE(lines[0].starts_with("- ")) << lines[0];
        // Destroy drops this store so the next round's GetInstance reads the next bad input.
        store->Destroy();
    }
}

TEST_F(ChunkMetadataManagerTest, SaveReplacesAtomicallyAndDestroyDeletes) {
    auto store = ChunkMetadataManager::GetInstance(dir.Str());
    store->GetOrCreateChunk("a", "a.part_1")->Length = 5;
    store->Save();
    // No ".tmp" file is left after Save.
    EXPECT_FALSE(platform::Stat(Meta() + ".tmp").exists);
    EXPECT_EQ(
        ChunkMetadataManager::Parse(test::ReadFile(Meta()))["a"].Chunks["a.part_1"]->Length.load(),
        5);
    store->Destroy();
    EXPECT_FALSE(platform::Stat(Meta()).exists);
    // Destroy removed the file, so a new instance starts empty.
    EXPECT_TRUE(ChunkMetadataManager::GetInstance(dir.Str())->Empty());
}

// The fatal path's save: the live store's lengths and tails as they are now, whole; a store that
// has been disposed (its map emptied) must not overwrite the progress its last save kept.
TEST_F(ChunkMetadataManagerTest, TrySaveWritesTheLiveStoreAndNeverAnEmptiedOne) {
    auto store = ChunkMetadataManager::GetInstance(dir.Str());
    store->GetOrCreateChunk("big.db", "big.db.part_1")->Advance(300'000, 77);
    store->SetCreated("big.db", 42);
    EXPECT_TRUE(store->TrySave());
    auto saved = ChunkMetadataManager::Parse(test::ReadFile(Meta()));
    EXPECT_EQ(saved["big.db"].Chunks["big.db.part_1"]->Length.load(), 300'000);
    EXPECT_EQ(saved["big.db"].Chunks["big.db.part_1"]->Tail.load(), 77u);
    EXPECT_EQ(saved["big.db"].Created, 42);
    EXPECT_FALSE(platform::Stat(Meta() + ".tmp").exists);

    // Progress after the last TrySave: Dispose still saves this 400000, and the TrySave after it
    // returns false and writes nothing, so 400000 is what the file keeps.
    store->GetOrCreateChunk("big.db", "big.db.part_1")->Advance(400'000, 78);
    store->Dispose();
    EXPECT_FALSE(store->TrySave());
    saved = ChunkMetadataManager::Parse(test::ReadFile(Meta()));
    EXPECT_EQ(saved["big.db"].Chunks["big.db.part_1"]->Length.load(), 400'000)
        << "the disposed store's last save stays";
}

// Eight threads each create parts p0..p99 and save while the others are still creating. All of
// them must see one shared p0 record, and the store must end with exactly 100 parts.
TEST_F(ChunkMetadataManagerTest, ConcurrentCreationGivesOneRecordPerPart) {
    auto store = ChunkMetadataManager::GetInstance(dir.Str());
    std::vector<std::shared_ptr<ChunkMetadata>> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 100; ++k) store->GetOrCreateChunk("f", "p" + std::to_string(k));
            seen[i] = store->GetOrCreateChunk("f", "p0");
            store->Save();
        });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    std::size_t parts = 0;
    store->ForEach([&](const std::string&, const std::string&, std::int64_t) { ++parts; });
    EXPECT_EQ(parts, 100u);
}

}  // namespace
}  // namespace veltra::download
