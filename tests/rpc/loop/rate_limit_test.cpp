// The SETTINGS rate limit's bucket on a hand-moved clock: a burst, then the rate, exactly, and a
// client below the rate is not refused for the server's lateness in judging it.
#include "rpc/loop/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// `count` events from `at` on, `every` apart.
struct Events {
  std::chrono::nanoseconds at;
  int count;
  std::chrono::nanoseconds every{0};
};

struct Case {
  std::string name;
  std::vector<Events> runs;
  std::optional<int> firstRefused;  // counted over all the runs' events, from 0
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class RateLimitTest : public ::testing::TestWithParam<Case> {};

// A burst of 4, then 2 a second: an event costs 500 ms.
TEST_P(RateLimitTest, RefusesTheFirstEventAWholeEventBeyondTheBurstAndTheRate) {
  const rpc::TimePoint start{std::chrono::hours(1000)};
  rpc::RateLimit limit(4, 2, start);
  std::optional<int> refused;
  int event = 0;
  for (const Events& run : GetParam().runs) {
    for (int i = 0; i < run.count && !refused; ++i, ++event) {
      if (!limit.take(start + run.at + i * run.every)) refused = event;
    }
  }
  EXPECT_EQ(refused, GetParam().firstRefused);
}

INSTANTIATE_TEST_SUITE_P(
    BurstOfFourThenTwoASecond, RateLimitTest,
    ::testing::Values(
        Case{"TheBurstAtOnce", {{0s, 5}}, 4}, Case{"TheRateAfterTheBurst", {{0s, 4}, {1s, 3}}, 6},
        // Exactly at the rate for an hour: the bucket holds just the one event each time, and no
        // rounding ever refuses it.
        Case{"AtTheRateForAnHour", {{0s, 4}, {500ms, 7200, 500ms}}, std::nullopt},
        // One event in five over the rate: the fifth after the burst is a whole event beyond.
        Case{"OverTheRate", {{0s, 4}, {400ms, 100, 400ms}}, 8},
        // A pause refills the burst, no more.
        Case{"AnIdleHourRefillsTheBurstOnly", {{0s, 4}, {1h, 5}}, 8},
        // At 750 ms the rate has added one and a half: the second is less than one beyond.
        Case{"LessThanAWholeEventBeyondIsLetThrough", {{0s, 4}, {750ms, 3}}, 6},
        // The client sent its burst at 0 and then one each 600 ms; the burst was judged at 500 ms
        // (it waited for the server), the others on time: closer to the burst than they came.
        Case{"BelowTheRateWithTheBurstJudgedLate",
             {{500ms, 4}, {600ms, 1000, 600ms}},
             std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Work worth many events at once is judged as the last of them.
TEST(RateLimit, ManyAtOnce) {
  const rpc::TimePoint start{std::chrono::hours(1000)};
  rpc::RateLimit fresh(10, 10, start);
  EXPECT_FALSE(fresh.take(start, 11)) << "more than the burst";
  rpc::RateLimit limit(10, 10, start);
  EXPECT_TRUE(limit.take(start, 10));
  EXPECT_FALSE(limit.take(start, 1));
  EXPECT_TRUE(limit.take(start + 500ms, 5));
  EXPECT_FALSE(limit.take(start + 500ms, 1));
  EXPECT_TRUE(limit.take(start + 500ms, 0)) << "nothing to do costs nothing";
}

// How many of `count` events at `now` pass.
int passing(rpc::RateLimit& limit, rpc::TimePoint now, int count) {
  int passed = 0;
  for (int i = 0; i < count; ++i)
    passed += limit.take(now) ? 1 : 0;
  return passed;
}

TEST(RateLimit, RefillStopsAtTheBurst) {
  const rpc::TimePoint start{std::chrono::hours(1000)};
  rpc::RateLimit limit(100, 10, start);
  EXPECT_EQ(passing(limit, start, 101), 100);
  EXPECT_EQ(passing(limit, start + 1s, 11), 10);
  // An hour idle would make 36000 at the rate: the burst is all it keeps.
  const rpc::TimePoint later = start + 1s + 1h;
  EXPECT_EQ(passing(limit, later, 100), 100);
  EXPECT_FALSE(limit.take(later));
}

// A connection's own bucket goes first and no other connection can drain it; the shared one pays
// only for what a connection needs beyond its own, each walk whole from one or the other.
TEST(ConnectionAllowance, OwnFirstThenTheSharedOne) {
  const rpc::TimePoint start{std::chrono::hours(1000)};
  auto shared = std::make_shared<rpc::RateLimit>(10, 10, start);
  rpc::ConnectionAllowance host(rpc::RateLimit(5, 5, start), shared);
  rpc::ConnectionAllowance other(rpc::RateLimit(5, 5, start), shared);
  EXPECT_TRUE(other.take(start, 5)) << "its own";
  EXPECT_TRUE(other.take(start, 10)) << "the shared one";
  EXPECT_FALSE(other.take(start, 1)) << "both spent";
  EXPECT_TRUE(host.take(start, 5)) << "its own, though the others drained the shared one";
  EXPECT_FALSE(host.take(start, 1));

  const rpc::TimePoint later = start + 1s;  // both full again
  EXPECT_TRUE(host.take(later, 2));
  EXPECT_TRUE(host.take(later, 10)) << "more than its own has left: the shared one, whole";
  EXPECT_TRUE(host.take(later, 3)) << "what its own had left is still there";
  EXPECT_FALSE(other.take(later, 6)) << "beyond its own, with the shared one spent";
  EXPECT_TRUE(other.take(later, 5));

  rpc::ConnectionAllowance alone(rpc::RateLimit(5, 5, start), nullptr);
  EXPECT_TRUE(alone.take(start, 5));
  EXPECT_FALSE(alone.take(start, 1)) << "with no shared bucket, its own only";
}

}  // namespace
