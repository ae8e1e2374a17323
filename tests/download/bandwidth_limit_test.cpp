// The bandwidth limit's token bucket on a clock the test moves by hand.
#include "download/bandwidth_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace veltra::download::test {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
    std::atomic<std::chrono::steady_clock::rep> ticks{0};
    BandwidthLimit::Clock Get() {
        return [this] {
            return std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(ticks));
        };
    }
    void Advance(std::chrono::nanoseconds d) {
        ticks += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
    }
};

TEST(BandwidthLimit, GrantsAQuarterSecondAtOnceThenMakesTakersWaitTheirDebt) {
    FakeClock clock;
    BandwidthLimit limit(1'000, clock.Get());
    EXPECT_EQ(limit.Reserve(250), 0ns) << "a full bucket holds a quarter second";
    EXPECT_EQ(limit.Reserve(500), 500ms);
    // A second taker queues behind the first one's debt.
    EXPECT_EQ(limit.Reserve(100), 600ms);
    clock.Advance(600ms);
    EXPECT_EQ(limit.Reserve(100), 100ms);
    // An idle bucket fills up to its size, no further.
    clock.Advance(10s);
    EXPECT_EQ(limit.Reserve(250), 0ns);
    EXPECT_EQ(limit.Reserve(1), 1ms);
    EXPECT_EQ(limit.Granted(), 250u + 500 + 100 + 100 + 250 + 1);
}

// Over any span the bytes granted without waiting stay within the rate plus the bucket.
TEST(BandwidthLimit, TheLongRunRateIsTheLimitWhateverTheBlockSizes) {
    FakeClock clock;
    BandwidthLimit limit(64 * 1024, clock.Get());
    std::chrono::nanoseconds waited{0};
    const std::uint64_t blocks[] = {16'384, 1, 262'144, 7'000, 65'536};
    std::uint64_t taken = 0;
    for (int i = 0; i < 200; ++i) {
        const auto n = blocks[i % 5];
        const auto wait = limit.Reserve(n);
        taken += n;
        clock.Advance(wait);  // the taker sleeps its wait out
        waited += wait;
    }
    const double seconds = std::chrono::duration<double>(waited).count();
    const double capacity = 64 * 1024 / 4.0;
    EXPECT_NEAR(static_cast<double>(taken), capacity + seconds * 64 * 1024, 1.0);
}

TEST(BandwidthLimit, UnlimitedNeverWaitsAndARateChangeWakesWaitingTakers) {
    FakeClock clock;
    BandwidthLimit limit(0, clock.Get());
    EXPECT_EQ(limit.Reserve(1'000'000'000), 0ns);
    limit.SetRate(1);
    EXPECT_EQ(limit.Rate(), 1u);
    // A day of debt: only lifting the limit lets this taker go (the fake clock stands still).
    std::optional<std::chrono::nanoseconds> result;
    std::jthread taker([&] { result = limit.Acquire(86'400, {}); });
    limit.SetRate(0);
    taker.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(limit.Reserve(5'000'000), 0ns);
}

TEST(BandwidthLimit, AStopEndsTheWait) {
    FakeClock clock;
    BandwidthLimit limit(1, clock.Get());
    std::stop_source stop;
    std::optional<std::chrono::nanoseconds> result = 0ns;
    std::jthread taker([&] { result = limit.Acquire(86'400, stop.get_token()); });
    stop.request_stop();
    taker.join();
    EXPECT_FALSE(result);
}

}  // namespace
}  // namespace veltra::download::test
