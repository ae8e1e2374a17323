#pragma once
// Work on a worker thread whose result comes back on the UI thread. The continuation is tied to
// a context object: when the context is gone by then, the result is dropped, so a worker never
// touches a view or view model that no longer exists.

#include <QFutureWatcher>
#include <QObject>
#include <QPromise>
#include <QThreadPool>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace veltra::ui {

// The result of background work: a value, or the error it raised.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

// Runs `work` on `pool`, then `done` on `context`'s thread (the UI thread) with its outcome.
template <class T>
void RunAsync(QObject* context, QThreadPool* pool, std::function<T()> work,
              std::function<void(Outcome<T>)> done) {
    auto promise = std::make_shared<QPromise<T>>();
    auto* watcher = new QFutureWatcher<T>(context);
    auto outcome = std::make_shared<Outcome<T>>();
    QObject::connect(watcher, &QFutureWatcherBase::finished, context,
                     [watcher, outcome, done = std::move(done)] {
                         watcher->deleteLater();
                         done(std::move(*outcome));
                     });
    watcher->setFuture(promise->future());
    // The outcome is written before the promise finishes, and read after the watcher saw it.
    pool->start([promise, outcome, work = std::move(work)] {
        promise->start();
        try {
            outcome->value.emplace(work());
        } catch (...) {
            outcome->error = std::current_exception();
        }
        promise->finish();
    });
}

}  // namespace veltra::ui
