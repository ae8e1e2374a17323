/*
 * A token-bucket limiter for download bytes. Reserve charges bytes against a bucket holding at
 * most a quarter second of rate and returns the wait owed. Acquire sleeps that debt off and
 * re-times it when SetRate bumps generation_. A rate of 0 means unlimited. All state sits under
 * changed_'s mutex, and the clock can be injected.
 */
#include "download/bandwidth_limit.h"

#include <algorithm>

namespace veltra::download {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::chrono::nanoseconds SecondsOf(double seconds) {
    // Truncates toward zero, so a wait shorter than a nanosecond becomes 0.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

}  // namespace

BandwidthLimit::BandwidthLimit(std::uint64_t bytesPerSecond, Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return SteadyClock::now(); })),
      rate_(bytesPerSecond),
      last_(clock_()) {
    tokens_ = Capacity();
}

double BandwidthLimit::Capacity() const {
    // At 4,000,000 B/s the bucket holds 1,000,000 bytes; the floor of one byte covers very low
    // rates.
    return std::max(static_cast<double>(rate_) / 4, 1.0);
}

void BandwidthLimit::Refill(SteadyClock::time_point now) {
    // last_ never moves back, so a clock stepping backwards adds nothing. While unlimited, no
    // tokens build up.
    if (now > last_ && rate_ > 0) {
        const double seconds = std::chrono::duration<double>(now - last_).count();
        tokens_ = std::min(Capacity(), tokens_ + seconds * static_cast<double>(rate_));
    }
    last_ = std::max(last_, now);
}

void BandwidthLimit::SetRate(std::uint64_t bytesPerSecond) {
    {
        std::lock_guard lock(changed_.Mutex());
        Refill(clock_());
        const bool wasUnlimited = rate_ == 0;
        rate_ = bytesPerSecond;
        // A new limit starts with a full bucket; a changed one keeps its debt (in bytes).
        if (wasUnlimited) tokens_ = Capacity();
        tokens_ = std::min(tokens_, Capacity());
        ++generation_;
    }
    changed_.NotifyAll();
}

std::uint64_t BandwidthLimit::Rate() const {
    std::lock_guard lock(changed_.Mutex());
    return rate_;
}

std::uint64_t BandwidthLimit::Granted() const {
    std::lock_guard lock(changed_.Mutex());
    return granted_;
}

std::chrono::nanoseconds BandwidthLimit::Reserve(std::uint64_t bytes) {
    std::lock_guard lock(changed_.Mutex());
    granted_ += bytes;
    const auto now = clock_();
    Refill(now);
    if (rate_ == 0) return std::chrono::nanoseconds(0);
    tokens_ -= static_cast<double>(bytes);
    // At 1,000,000 B/s with 250,000 tokens, reserving 500,000 leaves -250,000, which is a 0.25 s
    // wait.
    if (tokens_ >= 0) return std::chrono::nanoseconds(0);
    return SecondsOf(-tokens_ / static_cast<double>(rate_));
}

std::optional<std::chrono::nanoseconds> BandwidthLimit::Acquire(std::uint64_t bytes,
                                                                std::stop_token stop) {
    const auto wait = Reserve(bytes);
    if (wait.count() <= 0) return std::chrono::nanoseconds(0);
    std::unique_lock lock(changed_.Mutex());
    const auto start = clock_();
    auto deadline = start + wait;
    std::uint64_t rate = rate_;
    for (;;) {
        if (rate == 0) return clock_() - start;
        const auto now = clock_();
        if (now >= deadline) return now - start;
        const std::uint64_t seen = generation_;
        changed_.WaitFor(lock, stop, deadline - now, [&] { return generation_ != seen; });
        // On stop, the reserved bytes stay charged to granted_ and the bucket.
        if (stop.stop_requested()) return std::nullopt;
        if (generation_ != seen) {
            // The rate changed: what is left of the wait, in bytes, at the new rate.
            const auto at = clock_();
            // 0.5 s left at 1,000,000 B/s is 500,000 bytes; at a new rate of 2,000,000 the
            // deadline moves to 0.25 s from now.
            const double left =
                std::max(0.0, std::chrono::duration<double>(deadline - at).count()) *
                static_cast<double>(rate);
            rate = rate_;
            if (rate == 0) return at - start;
            deadline = at + SecondsOf(left / static_cast<double>(rate));
        }
    }
}

}  // namespace veltra::download
