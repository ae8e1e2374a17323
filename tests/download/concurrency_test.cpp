/*
 * Tests the download concurrency helpers. AsyncSemaphore hands out slots and queues callback
 * waiters first in, first out. WithMaxConcurrency runs a body for each item on a WorkerPool and
 * gives back one Task per item; the tests check that at most the free slots run at once and that
 * every slot is back in the semaphore at the end. WhenAll runs a continuation once the given tasks
 * have finished, PostAfter runs work after a delay, and BufferPool limits how many buffers are out
 * at once.
 */
#include "download/concurrency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace veltra::download {
namespace {

using namespace std::chrono_literals;

// Counts bodies running at once and remembers the peak.
struct Gauge {
    std::atomic<int> now{0};
    std::atomic<int> peak{0};
    void Enter() {
        // compare_exchange_weak reloads p when it fails, so the loop ends once peak holds n or a
        // larger value stored by another thread.
        const int n = ++now;
        int p = peak.load();
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
    }
    void Leave() { --now; }
};

TEST(ConcurrencyTest, NoItemsLeaveTheSemaphoreUntouched) {
    WorkerPool pool(2);
    AsyncSemaphore semaphore(0);
    const auto tasks =
        WithMaxConcurrency(std::vector<int>{}, semaphore, pool, [](int) { return true; });
    EXPECT_TRUE(tasks.empty());
    EXPECT_EQ(semaphore.CurrentCount(), 0u);
}

TEST(ConcurrencyTest, AtMostTheFreeSlotsRunAndAllFinish) {
    WorkerPool pool(8);
    AsyncSemaphore semaphore(4);
    Gauge gauge;
    std::vector<int> items(10);
    // There are ten items, four slots and eight threads, so the slots and not the threads are the
    // limit: the peak must be exactly 4.
    const auto tasks = WithMaxConcurrency(items, semaphore, pool, [&](int) {
        gauge.Enter();
        std::this_thread::sleep_for(20ms);
        gauge.Leave();
        return true;
    });
    for (const auto& t : tasks) EXPECT_TRUE(t.Get());
    EXPECT_EQ(gauge.peak.load(), 4);
    EXPECT_EQ(semaphore.CurrentCount(), 4u);
}

TEST(ConcurrencyTest, AFailingBodyReturnsItsSlot) {
    WorkerPool pool(2);
    AsyncSemaphore semaphore(1);
    std::atomic<int> ran{0};
    // Item 0 throws; its Task rethrows from Get, and the single slot still comes back so that
    // items 1 and 2 run.
    const auto tasks = WithMaxConcurrency(std::vector<int>{0, 1, 2}, semaphore, pool, [&](int i) {
        ++ran;
        if (i == 0) throw std::runtime_error("first fails");
        return i == 2;
    });
    EXPECT_THROW(tasks[0].Get(), std::runtime_error);
    EXPECT_FALSE(tasks[1].Get());
    EXPECT_TRUE(tasks[2].Get());
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(semaphore.CurrentCount(), 1u);
}

TEST(ConcurrencyTest, WaitersAreServedFirstInFirstOut) {
    AsyncSemaphore semaphore(0);
    std::mutex m;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i)
        semaphore.WaitAsync([&, i] {
            std::lock_guard lock(m);
            order.push_back(i);
        });
    EXPECT_TRUE(order.empty());
    // Each Release runs the oldest queued callback before it returns, so the order is complete as
    // soon as the loop ends.
    for (int i = 0; i < 5; ++i) semaphore.Release();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // A newcomer never overtakes a waiter: with one waiter queued, a free slot goes to it.
    AsyncSemaphore s2(0);
    bool first = false, second = false;
    s2.WaitAsync([&] { first = true; });
    s2.Release();
    // The one released slot already went to the first waiter, so this newcomer queues.
    s2.WaitAsync([&] { second = true; });
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
}

TEST(ConcurrencyTest, ZeroSlotsWaitForAnotherUser) {
    WorkerPool pool(2);
    AsyncSemaphore semaphore(0);
    std::atomic<int> ran{0};
    const auto tasks = WithMaxConcurrency(std::vector<int>{1, 2}, semaphore, pool, [&](int) {
        ++ran;
        return true;
    });
    // With zero slots nothing may start within 30 ms; a single Release then lets both items run
    // one after the other.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ran.load(), 0);
    semaphore.Release();
    for (const auto& t : tasks) EXPECT_TRUE(t.Get());
    EXPECT_EQ(ran.load(), 2);
}

TEST(ConcurrencyTest, TwentyThousandItemsOnAFixedPoolWithWaitingParents) {
    // Parents that wait for children must not hold slots or threads: each parent starts its
    // children and finishes in a continuation.
    WorkerPool pool(4);
    AsyncSemaphore slots(4);
    Gauge gauge;
    std::atomic<int> done{0};
    // Copies of a Task share one result: the copy captured below sets the value that Get on
    // parents[i] returns.
    std::vector<Task<bool>> parents(20'000);
    for (int i = 0; i < 20'000; ++i) {
        pool.Post([&, i] {
            auto children = WithMaxConcurrency(std::vector<int>{1, 2}, slots, pool, [&](int) {
                gauge.Enter();
                ++done;
                gauge.Leave();
                return true;
            });
            auto parent = parents[static_cast<std::size_t>(i)];
            // The continuation completes the parent, so no pool thread blocks in Get while the
            // children wait for slots on only four threads.
            WhenAll(children, [parent, children]() mutable {
                parent.SetValue(children[0].Get() && children[1].Get());
            });
        });
    }
    for (const auto& p : parents) EXPECT_TRUE(p.Get());
    EXPECT_EQ(done.load(), 40'000);
    EXPECT_LE(gauge.peak.load(), 4);
    EXPECT_EQ(pool.ThreadCount(), 4u);
}

TEST(ConcurrencyTest, DelayedTasksRunAfterTheirDelay) {
    WorkerPool pool(1);
    Task<bool> task;
    const auto start = std::chrono::steady_clock::now();
    // The lambda is mutable because SetValue is called on the captured copy of the Task.
    pool.PostAfter(40ms, [task]() mutable { task.SetValue(true); });
    EXPECT_TRUE(task.Get());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

TEST(ConcurrencyTest, BufferPoolBoundsTheBuffersOut) {
    // Buffers of 1024 bytes, at most three out at once: the fourth Rent blocks until one is
    // returned.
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
    // The byte is written before the return so that the zero read back at the next Rent shows the
    // buffer was cleared.
    held[0][0] = std::byte{42};
    buffers.Return(std::move(held[0]));
    waiter.join();
    EXPECT_TRUE(got.load());
    // Four rents happened, but never more than three at once.
    EXPECT_EQ(buffers.PeakOutstanding(), 3u);
    // A returned buffer comes back cleared.
    auto again = buffers.Rent();
    EXPECT_EQ(again[0], std::byte{0});
    // A cancelled wait gives up (three are out again).
    EXPECT_EQ(buffers.Rent([] { return true; }), nullptr);
}

}  // namespace
}  // namespace veltra::download
