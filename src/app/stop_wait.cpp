/*
 * Implements the stop-aware sleep and the periodic ticker on top of StopWait. Periodic's thread
 * waits on ended_ under the wait's mutex, and the destructor sets that flag, wakes the thread and
 * joins it.
 */
#include "app/stop_wait.h"

namespace veltra {

bool SleepFor(std::chrono::nanoseconds delay, std::stop_token stop) {
    // A zero or negative delay returns at once but still reports whether a stop was already
    // requested.
    if (delay.count() <= 0) return !stop.stop_requested();
    StopWait wait;
    std::unique_lock lock(wait.Mutex());
    // Nothing else ends it: the time running out, or the stop.
    wait.WaitFor(lock, stop, delay, [] { return false; });
    return !stop.stop_requested();
}

Periodic::Periodic(std::chrono::milliseconds period, std::function<void()> tick)
    : thread_([this, period, tick = std::move(tick)] {
          std::unique_lock lock(wait_.Mutex());
          for (;;) {
              // A default-constructed token can never be stopped, so the wait ends only when the
              // period runs out or ended_ is set; true means ended_.
              if (wait_.WaitFor(lock, std::stop_token{}, period, [this] { return ended_; })) return;
              // The tick runs unlocked, so the destructor can set ended_ meanwhile; the join then
              // waits for that tick to finish.
              lock.unlock();
              tick();
              lock.lock();
          }
      }) {}

Periodic::~Periodic() {
    {
        std::lock_guard lock(wait_.Mutex());
        ended_ = true;
    }
    wait_.NotifyAll();
    thread_.join();
}

}  // namespace veltra
