// The token bucket: a burst, then a steady rate, and idle time never buys more than the burst.
#include "rpc/rate_limit.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

using namespace std::chrono_literals;

// How many of `count` events at `now` pass.
int passing(RateLimit& limit, TimePoint now, int count) {
  int passed = 0;
  for (int i = 0; i < count; ++i)
    passed += limit.take(now) ? 1 : 0;
  return passed;
}

TEST(RateLimit, RefillStopsAtTheBurst) {
  const TimePoint start{std::chrono::hours(1000)};
  RateLimit limit(100, 10, start);
  EXPECT_EQ(passing(limit, start, 101), 100);
  EXPECT_EQ(passing(limit, start + 1s, 11), 10);
  // An hour idle would make 36000 at the rate: the burst is all it keeps.
  const TimePoint later = start + 1s + 1h;
  EXPECT_EQ(passing(limit, later, 100), 100);
  EXPECT_FALSE(limit.take(later));
}

}  // namespace
}  // namespace rpc
