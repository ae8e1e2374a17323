// The progress tracker on a clock the test moves by hand.
#include "download/progress_tracker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace veltra::download::test {
namespace {

using namespace std::chrono_literals;

// Gives the tracker a clock that reads now through a captured this pointer, so one Advance moves
// every clock handed out by Get and the FakeClock must outlive any tracker built from it.
class FakeClock {
public:
    ProgressTracker::Clock Get() {
        return [this] { return now; };
    }
    void Advance(std::chrono::milliseconds d) { now += d; }
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

class ProgressTrackerTest : public ::testing::Test {
protected:
    FakeClock clock;
    // Declared after clock, which it reads through Get, so the clock is built before it and
    // destroyed after it. The tests below expect the time left to survive two silent seconds and
    // vanish at the third.
    ProgressTracker tracker{clock.Get(), {5'000ms, 3'000ms}};
};

// Bytes takes a running total per chunk, not a delta: the first report of 4,000 counts as done but
// carries no elapsed time, so neither speed nor time left exists yet.
TEST_F(ProgressTrackerTest, ResumedBytesCountAsDoneButNotAsSpeed) {
    tracker.Begin(RunPhase::Downloading, 10'000, 1);
    tracker.FileQueued("data/a.bin", 10'000);
    tracker.Bytes("data/a.bin", "a.bin", 4'000);  // held from an earlier run
    auto s = tracker.Snapshot();
    EXPECT_EQ(s.bytesDone, 4'000u);
    EXPECT_EQ(s.bytesPerSecond, 0);
    EXPECT_FALSE(s.timeLeft);
    for (int i = 1; i <= 4; ++i) {
        clock.Advance(1'000ms);
        tracker.Bytes("data/a.bin", "a.bin", 4'000 + 1'000 * static_cast<std::uint64_t>(i));
    }
    s = tracker.Snapshot();
    EXPECT_EQ(s.bytesDone, 8'000u);
    EXPECT_EQ(s.bytesTotal, 10'000u);
    // The first arrival after the resume opens the window; three seconds of 1,000 B/s follow.
    EXPECT_DOUBLE_EQ(s.bytesPerSecond, 1'000);
    ASSERT_TRUE(s.timeLeft);
    // 10,000 total minus 8,000 done leaves 2,000 bytes, which at 1,000 B/s is two seconds.
    EXPECT_EQ(*s.timeLeft, 2s);
    ASSERT_EQ(s.active.size(), 1u);
    EXPECT_EQ(s.active[0].path, "data/a.bin");
    EXPECT_EQ(s.active[0].stage, FileStage::Transferring);
    EXPECT_EQ(s.active[0].done, 8'000u);
    EXPECT_EQ(s.currentFile, "data/a.bin");
}

TEST_F(ProgressTrackerTest, SpeedFollowsAMovingWindow) {
    tracker.Begin(RunPhase::Downloading, 1'000'000, 1);
    // Bytes is accepted for a path never passed to FileQueued; the later totals are measured from
    // this zero.
    tracker.Bytes("f", "f", 0);
    std::uint64_t held = 0;
    // Ten seconds at 10 KB/s, then ten at 2 KB/s: after those, only the slow ones count.
    for (int i = 0; i < 10; ++i) {
        clock.Advance(1'000ms);
        tracker.Bytes("f", "f", held += 10'000);
    }
    EXPECT_NEAR(tracker.Snapshot().bytesPerSecond, 10'000, 1);
    for (int i = 0; i < 10; ++i) {
        clock.Advance(1'000ms);
        tracker.Bytes("f", "f", held += 2'000);
    }
    EXPECT_NEAR(tracker.Snapshot().bytesPerSecond, 2'000, 1);
}

TEST_F(ProgressTrackerTest, TimeLeftHoldsDuringAShortSilenceAndEmptiesWhenNothingMoves) {
    tracker.Begin(RunPhase::Downloading, 100'000, 1);
    tracker.Bytes("f", "f", 0);
    std::uint64_t held = 0;
    for (int i = 0; i < 5; ++i) {
        clock.Advance(1'000ms);
        tracker.Bytes("f", "f", held += 5'000);
    }
    const auto before = tracker.Snapshot();
    ASSERT_TRUE(before.timeLeft);
    // Five arrivals of 5,000 bytes a second reach 25,000; the remaining 75,000 at 5,000 B/s take
    // 15 seconds.
    EXPECT_EQ(*before.timeLeft, 15s);
    // Two silent seconds leave the estimate where it was, neither raised nor cleared.
    clock.Advance(2'000ms);
    const auto silent = tracker.Snapshot();
    ASSERT_TRUE(silent.timeLeft);
    EXPECT_EQ(*silent.timeLeft, *before.timeLeft) << "the time left climbed while nothing moved";
    // At the third silent second the speed falls to zero and the time left is withdrawn.
    clock.Advance(1'000ms);
    const auto stalled = tracker.Snapshot();
    EXPECT_FALSE(stalled.timeLeft);
    EXPECT_EQ(stalled.bytesPerSecond, 0);
    // Moving again: the silence is not averaged in.
    clock.Advance(60'000ms);
    tracker.Bytes("f", "f", held += 5'000);
    clock.Advance(1'000ms);
    tracker.Bytes("f", "f", held += 5'000);
    // Only the two arrivals one second apart count: 5,000 bytes in one second, not 10,000 spread
    // over the sixty-one seconds since the stall.
    EXPECT_NEAR(tracker.Snapshot().bytesPerSecond, 5'000, 1);
}

// big.pak travels as two chunks named part_1 and part_2, and the file's done count is the sum of
// their running totals.
TEST_F(ProgressTrackerTest, RetryingShowsTheAttemptUntilBytesFlowAgain) {
    tracker.Begin(RunPhase::Downloading, 300, 2);
    tracker.FileQueued("big.pak", 200);
    tracker.FileQueued("b.bin", 100);
    tracker.Attempt("big.pak", "big.pak.part_1", 1, 12);
    tracker.Bytes("big.pak", "big.pak.part_1", 0);
    tracker.Attempt("big.pak", "big.pak.part_2", 1, 12);
    tracker.Bytes("big.pak", "big.pak.part_2", 0);
    clock.Advance(100ms);
    tracker.Bytes("big.pak", "big.pak.part_1", 50);
    // Only part_2 waits for attempt 2 of 12 while part_1 keeps delivering, yet the file's stage
    // and the snapshot report the retry.
    tracker.Retrying("big.pak", "big.pak.part_2", 2, 12);
    clock.Advance(100ms);
    tracker.Bytes("big.pak", "big.pak.part_1", 60);
    auto s = tracker.Snapshot();
    EXPECT_EQ(s.retryAttempt, 2);
    EXPECT_EQ(s.retryAttempts, 12);
    EXPECT_FALSE(s.timeLeft) << "every active file waits to retry";
    ASSERT_EQ(s.active.size(), 1u) << "a queued file is not active";
    EXPECT_EQ(s.active[0].stage, FileStage::Retrying);
    EXPECT_EQ(s.active[0].attempt, 2);
    // The new attempt has started but nothing arrived yet: still retrying.
    tracker.Attempt("big.pak", "big.pak.part_2", 2, 12);
    tracker.Bytes("big.pak", "big.pak.part_2", 0);
    EXPECT_EQ(tracker.Snapshot().retryAttempt, 2);
    clock.Advance(100ms);
    tracker.Bytes("big.pak", "big.pak.part_2", 10);
    s = tracker.Snapshot();
    EXPECT_EQ(s.retryAttempt, 0);
    EXPECT_EQ(s.retryAttempts, 0);
    EXPECT_EQ(s.active[0].stage, FileStage::Transferring);
    // part_1's 60 plus part_2's 10.
    EXPECT_EQ(s.active[0].done, 70u);
    EXPECT_TRUE(s.timeLeft);
}

TEST_F(ProgressTrackerTest, ARestartedTransferGivesBackItsBytes) {
    tracker.Begin(RunPhase::Downloading, 1'000, 1);
    tracker.Bytes("f", "f", 0);
    tracker.Bytes("f", "f", 700);
    tracker.Bytes("f", "f", 0);  // 200 instead of 206: from byte 0 again
    auto s = tracker.Snapshot();
    // Dropping back to zero for the same chunk replaces its 700 rather than adding to it, so done
    // falls to 0.
    EXPECT_EQ(s.bytesDone, 0u);
    EXPECT_EQ(s.active[0].done, 0u);
    // After a full 1,000, FileDone takes the file out of the active list, clears the current file
    // and counts it in filesDone.
    tracker.Bytes("f", "f", 1'000);
    tracker.FileVerifying("f");
    s = tracker.Snapshot();
    EXPECT_EQ(s.active[0].stage, FileStage::Verifying);
    tracker.FileDone("f");
    s = tracker.Snapshot();
    EXPECT_EQ(s.bytesDone, 1'000u);
    EXPECT_EQ(s.filesDone, 1u);
    EXPECT_TRUE(s.active.empty());
    EXPECT_TRUE(s.currentFile.empty());
}

// Each file is queued at 100 bytes and sends 10; the active list keeps start order c, a, b, and
// the current file is its first entry.
TEST_F(ProgressTrackerTest, DoneAndFailedFilesLeaveTheActiveListInStartOrder) {
    tracker.Begin(RunPhase::Downloading, 300, 3);
    for (const char* name : {"c", "a", "b"}) {
        tracker.FileQueued(name, 100);
        tracker.Bytes(name, name, 10);
    }
    auto s = tracker.Snapshot();
    ASSERT_EQ(s.active.size(), 3u);
    EXPECT_EQ(s.active[0].path, "c");
    EXPECT_EQ(s.active[1].path, "a");
    EXPECT_EQ(s.active[2].path, "b");
    EXPECT_EQ(s.currentFile, "c");
    tracker.FileDone("c");
    tracker.FileFailed("a");
    // bytesDone is 120: FileDone credits c at its queued 100 though only 10 arrived, a's 10 stay
    // after failing, and b has 10.
    s = tracker.Snapshot();
    ASSERT_EQ(s.active.size(), 1u);
    EXPECT_EQ(s.currentFile, "b");
    EXPECT_EQ(s.filesDone, 1u);
    // A failed file's bytes are kept for the next run: still counted.
    EXPECT_EQ(s.bytesDone, 100u + 10 + 10);
}

TEST_F(ProgressTrackerTest, ARateLimitWaitEmptiesTheTimeLeft) {
    tracker.Begin(RunPhase::Downloading, 1'000, 1);
    tracker.Bytes("f", "f", 0);
    clock.Advance(1'000ms);
    tracker.Bytes("f", "f", 100);
    clock.Advance(1'000ms);
    tracker.Bytes("f", "f", 200);
    ASSERT_TRUE(tracker.Snapshot().timeLeft);
    // The reset time is wall-clock time from system_clock, independent of the tracker's fake
    // steady clock, and the snapshot hands it back unchanged.
    const auto reset = std::chrono::system_clock::now() + 30min;
    tracker.RateLimitWait(reset);
    auto s = tracker.Snapshot();
    EXPECT_FALSE(s.timeLeft);
    EXPECT_EQ(s.waitingForRateLimitUntil, reset);
    // Ending the wait brings the time left back: the fake clock has not moved, so the two earlier
    // arrivals still give a speed.
    tracker.RateLimitWait(std::nullopt);
    s = tracker.Snapshot();
    EXPECT_FALSE(s.waitingForRateLimitUntil);
    EXPECT_TRUE(s.timeLeft);
}

// Begin starts a new phase with fresh totals: the two files counted while validating do not carry
// into downloading.
TEST_F(ProgressTrackerTest, BeginForgetsThePreviousPhase) {
    tracker.Begin(RunPhase::Validating, 0, 3);
    tracker.Counted(2, 0);
    auto s = tracker.Snapshot();
    EXPECT_EQ(s.phase, RunPhase::Validating);
    EXPECT_EQ(s.filesDone, 2u);
    EXPECT_EQ(s.filesTotal, 3u);
    tracker.Begin(RunPhase::Downloading, 500, 1);
    tracker.Bytes("f", "f", 20);
    s = tracker.Snapshot();
    EXPECT_EQ(s.phase, RunPhase::Downloading);
    EXPECT_EQ(s.filesDone, 0u);
    EXPECT_EQ(s.bytesDone, 20u);
    tracker.SetPhase(RunPhase::Failed);
    EXPECT_EQ(tracker.Snapshot().phase, RunPhase::Failed);
}

// Writers on several threads and a reader: the sums agree at the end (run under TSan too).
TEST_F(ProgressTrackerTest, ConcurrentWritersAddUp) {
    ProgressTracker shared;  // the real clock: nothing here depends on time
    constexpr int kThreads = 4;
    constexpr std::uint64_t kSteps = 2'000;
    shared.Begin(RunPhase::Downloading, kThreads * kSteps, kThreads);
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&shared, t] {
            const std::string path = "file" + std::to_string(t);
            shared.FileQueued(path, kSteps);
            // Each writer reports running totals 0 to 2,000 for its own file, so the finished sum
            // is exact whatever the interleaving.
            for (std::uint64_t i = 0; i <= kSteps; ++i) shared.Bytes(path, path, i);
            shared.FileDone(path);
        });
    // Reads snapshots while the writers run; bytesDone must never pass bytesTotal in any of them.
    std::jthread reader([&shared](std::stop_token stop) {
        while (!stop.stop_requested()) {
            const auto s = shared.Snapshot();
            ASSERT_LE(s.bytesDone, s.bytesTotal);
        }
    });
    // Destroying each jthread joins it, so every writer has finished before the reader is stopped.
    writers.clear();
    reader.request_stop();
    reader.join();
    const auto s = shared.Snapshot();
    EXPECT_EQ(s.bytesDone, kThreads * kSteps);
    EXPECT_EQ(s.filesDone, static_cast<std::size_t>(kThreads));
    EXPECT_TRUE(s.active.empty());
}

}  // namespace
}  // namespace veltra::download::test
