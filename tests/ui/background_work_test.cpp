// The window's background work: a bounded number of std::jthreads per owner, results on the UI
// thread, and one stop (the jobs' stop tokens) that the owner requests and joins.
#include "ViewModels/background_work.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "ui_fixture.h"

namespace veltra::ui::test {
namespace {

// Waits on the job's stop token with no time limit: only a stop ends it.
int WaitForStop(std::stop_token stop) {
    std::promise<void> stopped;
    const std::stop_callback onStop(stop, [&] { stopped.set_value(); });
    stopped.get_future().wait();
    return -1;
}

// Runs the UI thread's queued calls, as the event loop would.
void DeliverPending() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// Results and errors come back on the owner's thread, in the order the one thread ran the jobs.
TEST(BackgroundWork, ResultsAndErrorsArriveOnTheUiThreadInOrder) {
    QObject owner;
    BackgroundWork work(&owner, 1);
    std::vector<int> values;
    std::vector<std::string> errors;
    int offUiThread = 0, delivered = 0;
    for (int i = 0; i < 20; ++i)
        work.Run<int>(
            [i](std::stop_token) {
                if (i == 7) throw std::runtime_error("seven");
                return i;
            },
            [&](Outcome<int> outcome) {
                ++delivered;
                if (QThread::currentThread() != QCoreApplication::instance()->thread())
                    ++offUiThread;
                if (outcome.error) {
                    try {
                        std::rethrow_exception(outcome.error);
                    } catch (const std::exception& e) {
                        errors.emplace_back(e.what());
                    }
                } else {
                    values.push_back(*outcome.value);
                }
            });
    ASSERT_TRUE(Eventually([&] { return delivered == 20; }, kGuardMs));
    EXPECT_EQ(offUiThread, 0);
    EXPECT_EQ(errors, std::vector<std::string>{"seven"});
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i)
        if (i != 7) expected.push_back(i);
    EXPECT_EQ(values, expected);
    EXPECT_EQ(work.ThreadCount(), 1u);
}

// However many jobs are queued, no more threads than the owner's maximum ever exist, and all of
// them are used.
TEST(BackgroundWork, ManyQueuedJobsRunOnAtMostTheOwnersThreads) {
    QObject owner;
    BackgroundWork work(&owner, 3);
    std::latch started(3);
    std::promise<void> gate;
    const std::shared_future<void> open = gate.get_future().share();
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0};
    int delivered = 0;
    for (int i = 0; i < 50; ++i)
        work.Run<bool>(
            [&, i](std::stop_token) {
                {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                ++running;
                // The first three hold their threads until the test has looked.
                if (i < 3) {
                    started.count_down();
                    open.wait();
                }
                --running;
                return true;
            },
            [&](Outcome<bool>) { ++delivered; });
    started.wait();
    // Three jobs hold the three threads; the other 47 wait in the queue, with no thread of
    // their own.
    EXPECT_EQ(work.ThreadCount(), 3u);
    EXPECT_EQ(running.load(), 3);
    gate.set_value();
    ASSERT_TRUE(Eventually([&] { return delivered == 50; }, kGuardMs));
    EXPECT_EQ(work.ThreadCount(), 3u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(threads.size(), 3u);
}

// RequestStop fires the running job's token (the page's pause): the job ends and its result
// still comes back; a later job has a token of its own.
TEST(BackgroundWork, RequestStopEndsTheRunningJobAndItsResultStillArrives) {
    QObject owner;
    BackgroundWork work(&owner, 1);
    std::latch started(1);
    std::optional<int> stopped;
    work.Run<int>(
        [&](std::stop_token stop) {
            started.count_down();
            return WaitForStop(stop);
        },
        [&](Outcome<int> outcome) { stopped = outcome.value; });
    started.wait();
    work.RequestStop();
    ASSERT_TRUE(Eventually([&] { return stopped.has_value(); }, kGuardMs));
    EXPECT_EQ(stopped, -1);
    std::optional<bool> laterStopped;
    work.Run<bool>([](std::stop_token stop) { return stop.stop_requested(); },
                   [&](Outcome<bool> outcome) { laterStopped = outcome.value; });
    ASSERT_TRUE(Eventually([&] { return laterStopped.has_value(); }, kGuardMs));
    EXPECT_EQ(laterStopped, false);
}

// An owner as the view models are: its work is a member, stopped and joined when it goes.
class Owner : public QObject {
public:
    Owner() : work(this, 1) {}
    ~Owner() override { work.StopAndWait(); }
    int results = 0;  // only a living owner may count
    BackgroundWork work;
};

// Destroying the owner while its job waits on its token returns: the job saw the stop and ended
// before the destructor did, a queued job never starts, and no result reaches the dead owner.
TEST(BackgroundWork, DestroyingTheOwnerStopsItsWaitingWorkAndDeliversNothing) {
    auto owner = std::make_unique<Owner>();
    std::latch started(1);
    std::atomic<bool> sawStop{false}, queuedRan{false};
    int delivered = 0;
    Owner* self = owner.get();
    owner->work.Run<int>(
        [&](std::stop_token stop) {
            started.count_down();
            const int r = WaitForStop(stop);
            sawStop = stop.stop_requested();
            return r;
        },
        [&, self](Outcome<int>) {
            ++delivered;
            ++self->results;
        });
    owner->work.Run<int>(
        [&](std::stop_token) {
            queuedRan = true;
            return 0;
        },
        [&, self](Outcome<int>) {
            ++delivered;
            ++self->results;
        });
    started.wait();
    owner.reset();
    EXPECT_TRUE(sawStop.load()) << "joined, not merely asked";
    DeliverPending();
    EXPECT_FALSE(queuedRan.load());
    EXPECT_EQ(delivered, 0);
}

// A job's result is for its receiver: when that is gone (a view rebuilt meanwhile), the result
// is dropped while the owner's work goes on.
TEST(BackgroundWork, AResultForAReceiverThatIsGoneIsDropped) {
    QObject owner;
    BackgroundWork work(&owner, 1);
    auto receiver = std::make_unique<QObject>();
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    int forGone = 0;
    std::optional<int> next;
    work.Run<int>(
        [open](std::stop_token) {
            open.wait();
            return 1;
        },
        [&](Outcome<int>) { ++forGone; }, receiver.get());
    work.Run<int>([](std::stop_token) { return 2; },
                  [&](Outcome<int> outcome) { next = outcome.value; });
    receiver.reset();
    gate.set_value();
    // One thread, delivered in order: once the second result is in, the first was handled.
    ASSERT_TRUE(Eventually([&] { return next.has_value(); }, kGuardMs));
    EXPECT_EQ(next, 2);
    EXPECT_EQ(forGone, 0);
}

}  // namespace
}  // namespace veltra::ui::test
