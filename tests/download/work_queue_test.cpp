// The engine's bounded pieces: the work queue of the writers and the buffer pool.
#include "download/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "download/buffer_pool.h"
#include "support/latch.h"

namespace veltra::download {
namespace {

using namespace std::chrono_literals;

// Jobs run in the order they were posted on a one-thread queue, and the destructor runs what is
// still queued, including jobs that queued jobs post, before it joins.
TEST(WorkQueueTest, RunsJobsInOrderAndDrainsBeforeItEnds) {
    std::vector<int> order;
    {
        WorkQueue queue(1);
        EXPECT_EQ(queue.ThreadCount(), 1u);
        test::Latch release(1);
        queue.Post([&] { release.wait(); });  // holds the only thread while the rest queue up
        for (int i = 0; i < 100; ++i)
            queue.Post([&, i] {
                order.push_back(i);
                if (i == 99) queue.Post([&] { order.push_back(100); });
            });
        release.count_down();
    }
    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

// However many jobs, never more threads than asked for; all of them are used.
TEST(WorkQueueTest, TwentyThousandJobsRunOnAFixedNumberOfThreads) {
    std::atomic<int> now{0}, peak{0}, done{0};
    {
        WorkQueue queue(3);
        // Three jobs that wait for each other prove three threads run at once.
        test::Latch together(3);
        for (int i = 0; i < 3; ++i) queue.Post([&] { together.arrive_and_wait(); });
        for (int i = 0; i < 20'000; ++i)
            queue.Post([&] {
                const int n = ++now;
                int p = peak.load();
                while (n > p && !peak.compare_exchange_weak(p, n)) {
                }
                --now;
                ++done;
            });
    }
    EXPECT_EQ(done.load(), 20'000);
    EXPECT_LE(peak.load(), 3);
}

// CPU-bound work asks for threads by this bound: at least one, never more than the hardware's.
TEST(WorkQueueTest, ThreadCountsAreBoundedByTheHardware) {
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(BoundedByHardware(0), 1u);
    EXPECT_EQ(BoundedByHardware(1), 1u);
    EXPECT_EQ(BoundedByHardware(hardware), hardware);
    EXPECT_EQ(BoundedByHardware(hardware + 1000), hardware);
}

TEST(BufferPoolTest, BoundsTheBuffersOut) {
    BufferPool buffers(1024, 3);
    std::vector<BufferPool::Buffer> held;
    for (int i = 0; i < 3; ++i) held.push_back(buffers.Rent());
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto b = buffers.Rent();
        got = true;
        buffers.Return(std::move(b));
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(got.load());
    held[0][0] = std::byte{42};
    buffers.Return(std::move(held[0]));
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(buffers.PeakOutstanding(), 3u);
    // A returned buffer comes back cleared.
    auto again = buffers.Rent();
    EXPECT_EQ(again[0], std::byte{0});
    // A cancelled wait gives up (three are out again).
    EXPECT_EQ(buffers.Rent([] { return true; }), nullptr);
}

}  // namespace
}  // namespace veltra::download
