#pragma once
// The player's bandwidth limit: one token bucket that every transfer of a run draws from, so the
// limit holds for all of them together. The rate may change at any time (the window's setting
// while a download runs); 0 is unlimited.
//
// Bytes are granted on credit: a block larger than what the bucket holds is granted at once and
// the bucket goes into debt, which the next takers wait out. So the long-run rate is the limit,
// whatever the block sizes, and no taker waits for a bucket to fill beyond its size.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "app/stop_wait.h"

namespace veltra::download {

class BandwidthLimit {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `bytesPerSecond` 0: unlimited. `clock` defaults to std::chrono::steady_clock.
    explicit BandwidthLimit(std::uint64_t bytesPerSecond = 0, Clock clock = {});
    BandwidthLimit(const BandwidthLimit&) = delete;
    BandwidthLimit& operator=(const BandwidthLimit&) = delete;

    // Changes the rate from any thread; takers waiting now recompute their wait (at once when
    // the limit is lifted).
    void SetRate(std::uint64_t bytesPerSecond);
    std::uint64_t Rate() const;

    // Takes `bytes` from the bucket and says how long the taker must wait before using them
    // (zero when they are there). Never blocks: the clock decides.
    std::chrono::nanoseconds Reserve(std::uint64_t bytes);
    // Reserve, then waits out the debt. Returns how long it waited, or nullopt when `stop` fired
    // first.
    std::optional<std::chrono::nanoseconds> Acquire(std::uint64_t bytes, std::stop_token stop);

    // Bytes granted to all takers together since the limit was made.
    std::uint64_t Granted() const;

private:
    void Refill(std::chrono::steady_clock::time_point now);  // under mutex_
    // The bucket's size at the current rate: a quarter second of it.
    double Capacity() const;  // under mutex_

    Clock clock_;
    // Its mutex guards the bucket; rate changes wake the takers waiting on it.
    mutable StopWait changed_;
    std::uint64_t rate_;
    std::uint64_t generation_ = 0;  // counts rate changes
    double tokens_ = 0;             // below 0: debt
    std::chrono::steady_clock::time_point last_;
    std::uint64_t granted_ = 0;
};

}  // namespace veltra::download
