#pragma once
// The window's background work. Each owner (a view model) holds one BackgroundWork: its jobs run
// on at most a fixed number of std::jthreads of its own, each job with a std::stop_token the
// owner controls, and each result comes back on the owner's (UI) thread as a queued call, and
// only while the owner's work and the job's receiver still exist. The owner stops its work
// (StopAndWait) at the latest in its destructor, so no thread outlives what its jobs touch.

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace veltra::ui {

// The result of background work: a value, or the error it raised.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

class BackgroundWork {
public:
    // Results are delivered on `owner`'s thread; at most `maxThreads` jobs run at once (the
    // threads start when jobs first need them and stay until StopAndWait).
    BackgroundWork(QObject* owner, std::size_t maxThreads);
    // StopAndWait.
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // Runs `work` on a worker thread with the job's stop token, then `done` with its outcome on
    // the owner's thread, unless StopAndWait came first or `receiver` (default: the owner) is
    // gone by then. Without `done` nobody waits for the job: a failure is logged with the error
    // block and the launcher goes on. Call on the owner's thread.
    template <class T>
    void Run(std::function<T(std::stop_token)> work, std::function<void(Outcome<T>)> done,
             QObject* receiver = nullptr) {
        if (!done) {
            Post([work = std::move(work)](std::stop_token stop) { work(std::move(stop)); });
            return;
        }
        // Made here, on the owner's thread; the worker only passes it on.
        auto delivery = std::make_shared<Delivery<T>>(
            Delivery<T>{QPointer<QObject>(receiver ? receiver : owner_), std::move(done)});
        Post([owner = owner_, alive = alive_, work = std::move(work),
              delivery = std::move(delivery)](std::stop_token stop) {
            auto outcome = std::make_shared<Outcome<T>>();
            try {
                outcome->value.emplace(work(std::move(stop)));
            } catch (...) {
                outcome->error = std::current_exception();
            }
            // The owner outlives every job (its work joins them before it goes).
            QMetaObject::invokeMethod(
                owner,
                [alive, delivery, outcome] {
                    if (*alive && delivery->receiver) delivery->done(std::move(*outcome));
                },
                Qt::QueuedConnection);
        });
    }

    // Fires the stop token of every running and queued job; returns at once. Their results
    // still come back (a stopped job reports how it ended), and later jobs get tokens of their
    // own.
    void RequestStop();
    // Fires every job's stop token, drops the queued ones and joins the threads once the running
    // ones have ended. Nothing runs and no result is delivered afterwards: the owner's exit.
    void StopAndWait();

    // Threads started so far (never more than the maximum; none after StopAndWait).
    std::size_t ThreadCount() const;

private:
    template <class T>
    struct Delivery {
        QPointer<QObject> receiver;
        std::function<void(Outcome<T>)> done;
    };
    struct Job {
        std::function<void(std::stop_token)> run;
        std::stop_source stop;
    };

    void Post(std::function<void(std::stop_token)> run);
    void Loop(std::size_t slot);

    QObject* owner_;
    const std::size_t maxThreads_;
    // Cleared by StopAndWait on the owner's thread, read there by every delivery.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    mutable std::mutex mutex_;
    // A plain condition variable and a flag set under the mutex: the threads wait for a job or
    // for the close.
    std::condition_variable wake_;
    std::deque<Job> queue_;
    // The stop source of the job each thread runs, empty while it waits.
    std::vector<std::optional<std::stop_source>> running_;
    std::size_t idle_ = 0;
    bool closed_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace veltra::ui
