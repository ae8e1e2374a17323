/*
 * Tests a writer that creates or reuses a target file at a fixed length and timestamp, then takes
 * rented buffers through Produce with a position and length and writes them, either on its own or
 * on a supplied WorkQueue. Construction classifies the file as new, updated or unchanged by its
 * stamps. Start must come before Produce. Dispose flushes, applies the stamp and raises any write
 * error, while Destroy deletes the file; both tolerate repeated calls. Optional per-part records
 * advance Length only once their bytes are written and flushed, and ChunkDigest reads parts
 * through the open file alongside writes and destruction.
 */
#include "download/chunk_mapped_file_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

#include "download/file_hasher.h"
#include "support/temp_dir.h"

namespace veltra::download {
namespace {

// 1.7 billion seconds in platform ticks; tests expect both creation and last-write times to equal
// it.
constexpr platform::FileTime kStamp = 1'700'000'000LL * platform::kTicksPerSecond;

// Copies bytes into a buffer rented from the writer; the bytes must fit one buffer.
BufferPool::Buffer Block(ChunkMappedFileWriter& w, const std::string& bytes) {
    auto b = w.Rent();
    std::memcpy(b.get(), bytes.data(), bytes.size());
    return b;
}

TEST(ChunkMappedFileWriterTest, NewFileGetsItsFullLengthAndBlocksLandAtTheirOffsets) {
    test::TempDir dir;
    const auto path = dir.File("target");
    // 4.5e9 bytes exceeds 32-bit sizes and offsets, and the file has its full length before
    // anything is written.
    ChunkMappedFileWriter w(path, 4'500'000'000LL, kStamp);
    EXPECT_TRUE(w.IsNew());
    EXPECT_FALSE(w.IsUpdated());
    EXPECT_EQ(platform::Stat(path).size, 4'500'000'000ULL);
    w.Start();
    // Blocks arrive out of order; 2,000,032,768 is 2e9 + 32,768.
    w.Produce(Block(w, "second"), 2'000'000'000, 6);
    w.Produce(Block(w, "first"), 0, 5);
    w.Produce(Block(w, "third"), 2'000'032'768, 5);
    w.Dispose();
    const platform::File f(path, platform::OpenMode::Read);
    const auto at = [&](std::uint64_t pos, std::size_t n) {
        std::string s(n, '\0');
        f.ReadAt(pos, std::as_writable_bytes(std::span(s.data(), s.size())));
        return s;
    };
    EXPECT_EQ(at(0, 5), "first");
    EXPECT_EQ(at(2'000'000'000, 6), "second");
    EXPECT_EQ(at(2'000'032'768, 5), "third");
    const auto times = platform::Stat(path).times;
    EXPECT_EQ(times.lastWrite, kStamp);
    EXPECT_EQ(times.creation, kStamp);
}

TEST(ChunkMappedFileWriterTest, ClassifiesExistingFilesByTheirStamps) {
    test::TempDir dir;
    const auto path = dir.Write("target", "existing content");
    platform::SetFileTimes(path, {kStamp, kStamp});
    {
        // Matching stamps mean unchanged: after Dispose the 16 existing bytes are left as they
        // are, even though 100 bytes were requested.
        ChunkMappedFileWriter same(path, 100, kStamp);
        EXPECT_FALSE(same.IsNew());
        EXPECT_FALSE(same.IsUpdated());
        same.Dispose();
        EXPECT_EQ(test::ReadFile(path), "existing content");
    }
    // One tick off is enough to count as updated.
    platform::SetFileTimes(path, {kStamp + 1, kStamp + 1});
    {
        ChunkMappedFileWriter other(path, 100, kStamp);
        EXPECT_TRUE(other.IsUpdated());
        other.Dispose();
        // An updated file is resized to 100 bytes while keeping its leading content.
        const auto content = test::ReadFile(path);
        EXPECT_EQ(content.size(), 100u);
        EXPECT_EQ(content.substr(0, 16), "existing content");
    }
}

// A part checking a complete part reads through the open file while another part's last failure
// destroys the writer: each read gives the digest or says the writer stopped, never reads a
// closed (or reused) handle.
TEST(ChunkMappedFileWriterTest, DigestReadsRacingADestroyGiveTheDigestOrStop) {
    test::TempDir dir;
    const std::string zeros(300'000, '\0');
    // The target is never written, so its chunk reads the same zeros as a file of 300,000 zero
    // bytes.
    const std::string expected = FileHasher::XxHashFromChunk(
        platform::File(dir.Write("zeros", zeros), platform::OpenMode::Read), 2, 100'000);
    std::size_t digests = 0, stops = 0;
    for (int round = 0; round < 20; ++round) {
        ChunkMappedFileWriter w(dir.File("target" + std::to_string(round)), 300'000, kStamp);
        w.Start();
        std::atomic<bool> go{false};
        // The reader spins until go is set, so its reads start as close to Destroy as possible.
        std::thread reader([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                try {
                    EXPECT_EQ(w.ChunkDigest(2, 100'000), expected);
                    ++digests;
                } catch (const WriterStoppedError&) {
                    ++stops;
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "read through a closed file: " << e.what();
                }
            }
        });
        go = true;
        w.Destroy();
        reader.join();
    }
    // Every one of the 4,000 reads must end in a digest or a stop; any other exception is counted
    // as neither, so the sum also fails.
    EXPECT_EQ(digests + stops, 20u * 200u);
}

TEST(ChunkMappedFileWriterTest, RefusesBadBlocksAndBlocksAfterStop) {
    test::TempDir dir;
    ChunkMappedFileWriter w(dir.File("t"), 1000, kStamp);
    // Not started: not working.
    EXPECT_THROW(w.Produce(w.Rent(), 0, 1), WriterStoppedError);
    w.Start();
    try {
        w.Produce(w.Rent(), -1, 1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("pos"), std::string::npos);
    }
    try {
        w.Produce(nullptr, 0, 1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("mem"), std::string::npos);
    }
    w.Dispose();
    EXPECT_THROW(w.Produce(w.Rent(), 0, 1), WriterStoppedError);
    w.Dispose();  // second call does nothing
    // Dispose keeps the file, Destroy after it still deletes it, and a second Destroy does not
    // throw.
    EXPECT_TRUE(platform::Stat(dir.File("t")).exists);
    w.Destroy();
    EXPECT_FALSE(platform::Stat(dir.File("t")).exists);
    w.Destroy();
}

TEST(ChunkMappedFileWriterTest, RecordLengthsAdvanceOnlyForWrittenFlushedBytes) {
    test::TempDir dir;
    WorkQueue io(1);
    BufferPool buffers(32 * 1024, 64);
    ChunkMappedFileWriter::Options options;
    options.io = &io;
    options.buffers = &buffers;
    // 2^40 bytes, far beyond this 1 MB file, so no flush happens before Dispose.
    options.flushEveryBytes = 1LL << 40;  // only Dispose flushes
    ChunkMappedFileWriter w(dir.File("t"), 1'000'000, kStamp, options);
    w.Start();
    auto record = std::make_shared<ChunkMetadata>();
    // Hold the consumer so queued blocks stay unwritten.
    std::promise<void> gate;
    // The queue has one worker; this task holds it until the gate opens, so every write queues
    // behind it.
    io.Post([f = gate.get_future().share()] { f.wait(); });
    for (int i = 0; i < 10; ++i)
        w.Produce(w.Rent(), i * 1000, 1000, {record, record->Epoch.load(), (i + 1) * 1000});
    EXPECT_EQ(record->Length.load(), 0);
    gate.set_value();
    w.Dispose();
    // 10,000 is the end offset of the last block, and every rented buffer has been returned.
    EXPECT_EQ(record->Length.load(), 10'000);
    EXPECT_EQ(buffers.Outstanding(), 0u);
}

TEST(ChunkMappedFileWriterTest, AResetPartIgnoresLateAcknowledgements) {
    test::TempDir dir;
    WorkQueue io(1);
    ChunkMappedFileWriter::Options options;
    options.io = &io;
    ChunkMappedFileWriter w(dir.File("t"), 100'000, kStamp, options);
    w.Start();
    auto record = std::make_shared<ChunkMetadata>();
    std::promise<void> gate;
    io.Post([f = gate.get_future().share()] { f.wait(); });
    w.Produce(w.Rent(), 0, 5000, {record, record->Epoch.load(), 5000});
    // The 5,000-byte block was queued with the epoch read before ResetPart, so its acknowledgement
    // must be ignored; only the 100-byte block queued afterwards counts.
    w.ResetPart(*record);
    w.Produce(w.Rent(), 0, 100, {record, record->Epoch.load(), 100});
    gate.set_value();
    w.Dispose();
    EXPECT_EQ(record->Length.load(), 100);
}

TEST(ChunkMappedFileWriterTest, AWriteErrorSurfacesAtDisposeAndStopsTakingBlocks) {
    test::TempDir dir;
    const auto path = dir.File("t");
    ChunkMappedFileWriter w(path, 100, kStamp);
    w.Start();
    // A position past what the file system allows makes the write fail.
    w.Produce(w.Rent(), std::numeric_limits<std::int64_t>::max() - 10, 100);
    // Polls for up to 200 × 5 ms = 1 s while the background write fails.
    for (int i = 0; i < 200 && w.IsWorking(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(w.IsWorking());
    EXPECT_THROW(w.Produce(w.Rent(), 0, 1), WriterStoppedError);
    // The stored failure is thrown as OsError from Dispose.
    EXPECT_THROW(w.Dispose(), platform::OsError);
}

TEST(ChunkMappedFileWriterTest, DigestReadsDoNotDisturbWrites) {
    test::TempDir dir;
    const auto path = dir.File("t");
    std::string content(200'000, 'x');
    ChunkMappedFileWriter w(path, 200'000, kStamp);
    w.Start();
    // Ten 20,000-byte blocks, with a digest of part 1 read after each (result discarded); the file
    // must end up all 'x'.
    for (std::int64_t pos = 0; pos < 200'000; pos += 20'000) {
        w.Produce(Block(w, std::string(20'000, 'x')), pos, 20'000);
        (void)w.ChunkDigest(1, 100'000);
    }
    w.Dispose();
    EXPECT_EQ(test::ReadFile(path), content);
}

}  // namespace
}  // namespace veltra::download
