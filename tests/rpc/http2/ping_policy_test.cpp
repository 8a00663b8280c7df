// The ping policy as a value: sequences of PINGs and what each one gets.
#include "rpc/http2/ping_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rpc {
namespace {

using namespace std::chrono_literals;

// Each row is one PING fed to a single policy that lives for the whole case, so a row's verdict
// depends on the rows before it and their order matters.
struct Ping {
  std::chrono::milliseconds after;  // since the previous PING
  bool callOpen = false;
  // When true, earlier strikes are wiped and this PING is acked even 0ms after the last; in
  // DataInBetween it then takes three more early PINGs to reach goaway.
  bool sentSincePrevious = false;
  PingVerdict verdict;
};

struct Case {
  // Also becomes the suffix of the generated test's name, so it must be unique here and hold only
  // letters, digits and underscores.
  std::string name;
  std::vector<Ping> pings;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class PingPolicyTest : public ::testing::TestWithParam<Case> {};

TEST_P(PingPolicyTest, Verdicts) {
  // The shortest gaps allowed: 5min while a call is open, 2h without one. A gap of exactly that
  // length is still acked.
  PingPolicy policy(5min, 2h);
  // Time is only computed, never read from a clock, so gaps of hours cost the test no waiting.
  TimePoint now{std::chrono::hours(1000)};
  int i = 0;
  for (const Ping& ping : GetParam().pings) {
    // Gaps add up from the previous PING, struck or not. In JustUnderTwoHours the third PING comes
    // 4h - 2ms after the last acked one, yet is a strike, because only 2h - 1ms passed since the
    // second.
    now += ping.after;
    // A mismatch does not stop the loop, so later failures in a case may follow from the first;
    // the index printed counts from 0.
    EXPECT_EQ(policy.onPing(now, ping.callOpen, ping.sentSincePrevious), ping.verdict)
        << "ping " << i;
    ++i;
  }
}

constexpr auto kAck = PingVerdict::ack;
constexpr auto kStrike = PingVerdict::strike;
// The verdict of the third strike itself, in place of another kStrike.
constexpr auto kGoaway = PingVerdict::goaway;

INSTANTIATE_TEST_SUITE_P(Sequences, PingPolicyTest,
                         ::testing::Values(
                             // The first PING is never a strike; then three strikes end it.
                             Case{"FourBackToBack",
                                  {{0ms, false, false, kAck},
                                   {0ms, false, false, kStrike},
                                   {0ms, false, false, kStrike},
                                   {0ms, false, false, kGoaway}}},
                             Case{"TwoHoursApartWithoutACall",
                                  {{0ms, false, false, kAck},
                                   {2h, false, false, kAck},
                                   {2h, false, false, kAck},
                                   {2h, false, false, kAck}}},
                             Case{"JustUnderTwoHours",
                                  {{0ms, false, false, kAck},
                                   {2h - 1ms, false, false, kStrike},
                                   {2h - 1ms, false, false, kStrike},
                                   {2h - 1ms, false, false, kGoaway}}},
                             Case{"FiveMinutesApartWithACall",
                                  {{0ms, true, false, kAck},
                                   {5min, true, false, kAck},
                                   {5min, true, false, kAck},
                                   {5min, true, false, kAck}}},
                             Case{"FourMinutesApartWithACall",
                                  {{0ms, true, false, kAck},
                                   {4min, true, false, kStrike},
                                   {4min, true, false, kStrike},
                                   {4min, true, false, kGoaway}}},
                             // Data sent by the server forgives the strikes so far.
                             Case{"DataInBetween",
                                  {{0ms, false, false, kAck},
                                   {0ms, false, false, kStrike},
                                   {0ms, false, false, kStrike},
                                   {0ms, false, true, kAck},
                                   {0ms, false, false, kStrike},
                                   {0ms, false, false, kStrike},
                                   {0ms, false, false, kGoaway}}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rpc
