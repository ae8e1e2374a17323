#include "app/stop_wait.h"

namespace veltra {

bool SleepFor(std::chrono::nanoseconds delay, std::stop_token stop) {
    if (delay.count() <= 0) return !stop.stop_requested();
    StopWait wait;
    std::unique_lock lock(wait.Mutex());
    // Nothing else ends it: the time running out, or the stop.
    wait.WaitFor(lock, stop, delay, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace veltra
