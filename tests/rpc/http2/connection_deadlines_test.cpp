// The connection's deadlines as a value: events at given times, and at each check the next
// deadline and what is due.
#include "rpc/http2/connection_deadlines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rpc {
namespace {

using namespace std::chrono_literals;
using Due = ConnectionDeadlines::Due;

enum class Event { received, handshakeDone, pingSent, finalGoaway, check };

struct Step {
  Event event;
  std::chrono::milliseconds at;  // since the connection was accepted
  // check: what is due at `at`, and the next deadline then.
  Due due = Due::nothing;
  std::chrono::milliseconds next = {};
};

Step received(std::chrono::milliseconds at) {
  return {Event::received, at};
}
Step handshakeDone(std::chrono::milliseconds at) {
  return {Event::handshakeDone, at};
}
Step pingSent(std::chrono::milliseconds at) {
  return {Event::pingSent, at};
}
Step finalGoaway(std::chrono::milliseconds at) {
  return {Event::finalGoaway, at};
}
Step check(std::chrono::milliseconds at, Due due, std::chrono::milliseconds next) {
  return {Event::check, at, due, next};
}

struct Case {
  std::string name;
  std::vector<Step> steps;
  ServerOptions options = {.handshakeTimeout = 10s, .keepaliveTime = 60s, .keepaliveTimeout = 5s};
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ConnectionDeadlinesTest : public ::testing::TestWithParam<Case> {};

TEST_P(ConnectionDeadlinesTest, NextAndDue) {
  const TimePoint accepted{std::chrono::hours(1000)};
  ConnectionDeadlines deadlines(GetParam().options, accepted);
  int i = 0;
  for (const auto& [event, at, due, next] : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    switch (event) {
      case Event::received:
        deadlines.received(accepted + at);
        break;
      case Event::handshakeDone:
        deadlines.handshakeDone();
        break;
      case Event::pingSent:
        deadlines.pingSent(accepted + at);
        break;
      case Event::finalGoaway:
        deadlines.finalGoaway(accepted + at);
        break;
      case Event::check:
        EXPECT_EQ(deadlines.due(accepted + at), due);
        EXPECT_EQ(deadlines.next() - accepted, next);
        break;
    }
  }
}

constexpr auto kNothing = Due::nothing;
constexpr auto kPing = Due::ping;
constexpr auto kClose = Due::close;

INSTANTIATE_TEST_SUITE_P(
    Timelines, ConnectionDeadlinesTest,
    ::testing::Values(
        Case{"HandshakeOverdueCloses",
             {check(0s, kNothing, 10s), check(10s - 1ms, kNothing, 10s), check(10s, kClose, 10s)}},
        // Input alone is no handshake: only the client's SETTINGS lifts its deadline.
        Case{"InputBeforeTheHandshakeLeavesItsDeadline", {received(3s), check(10s, kClose, 10s)}},
        Case{"AfterTheHandshakeSilenceGetsAPing",
             {received(1s), handshakeDone(1s), check(10s, kNothing, 61s),
              check(61s - 1ms, kNothing, 61s), check(61s, kPing, 61s)}},
        Case{"InputPutsThePingOff",
             {handshakeDone(0s), received(30s), check(61s, kNothing, 90s), check(90s, kPing, 90s)}},
        // While the PING is out it is not sent again; no answer within the timeout closes.
        Case{"UnansweredPingCloses",
             {handshakeDone(0s), check(60s, kPing, 60s), pingSent(60s), check(61s, kNothing, 65s),
              check(65s - 1ms, kNothing, 65s), check(65s, kClose, 65s)}},
        Case{"AnyInputAnswersThePing",
             {handshakeDone(0s), pingSent(60s), received(62s), check(65s, kNothing, 122s),
              check(122s, kPing, 122s)}},
        // A keepalive shorter than the handshake timeout: the sooner deadline comes first, and
        // the handshake's still closes while a PING is out.
        Case{"KeepaliveSoonerThanTheHandshake",
             {check(0s, kNothing, 5s), check(5s, kPing, 5s), pingSent(5s), check(8s, kNothing, 10s),
              check(10s, kClose, 10s)},
             {.handshakeTimeout = 10s, .keepaliveTime = 5s, .keepaliveTimeout = 20s}},
        Case{"PingAnswerSoonerThanTheHandshake",
             {pingSent(5s), check(6s, kNothing, 8s), check(8s, kClose, 8s)},
             {.handshakeTimeout = 10s, .keepaliveTime = 5s, .keepaliveTimeout = 3s}},
        // Once the final GOAWAY is queued only its deadline counts: not the handshake's, not
        // the PING's, not what arrives.
        Case{"FinalGoawayBeforeTheHandshake",
             {finalGoaway(8s), check(10s, kNothing, 13s), check(13s, kClose, 13s)}},
        Case{"FinalGoawayWhileAPingIsOut",
             {handshakeDone(0s), pingSent(60s), finalGoaway(64s), check(65s, kNothing, 69s),
              received(66s), check(68s, kNothing, 69s), check(69s, kClose, 69s)}},
        Case{"FinalGoawayAfterLongSilence",
             {handshakeDone(0s), finalGoaway(100s), check(100s, kNothing, 105s),
              check(105s, kClose, 105s)}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rpc
