// What the server makes of a PING from its client, as a pure value: every PING is acknowledged;
// one that comes sooner than the allowed interval after the previous one, with nothing sent by
// the server in between, is a strike, and the third strike ends the connection.
#pragma once

#include <chrono>

#include "rpc/loop/loop_services.h"

namespace rpc {

enum class PingVerdict {
  ack,     // acknowledge
  strike,  // acknowledge; the client came too soon
  goaway,  // acknowledge, then GOAWAY(ENHANCE_YOUR_CALM, "too_many_pings") and close
};

class PingPolicy {
 public:
  PingPolicy(std::chrono::milliseconds minIntervalWithCall,
             std::chrono::milliseconds minIntervalWithoutCall)
      : minIntervalWithCall_(minIntervalWithCall),
        minIntervalWithoutCall_(minIntervalWithoutCall) {}

  // `callOpen`: a call is open on the connection. `sentSincePrevious`: the server sent headers or
  // data since the previous PING, which forgives every strike so far.
  PingVerdict onPing(TimePoint now, bool callOpen, bool sentSincePrevious);

  static constexpr int kMaxStrikes = 3;

 private:
  std::chrono::milliseconds minIntervalWithCall_;
  std::chrono::milliseconds minIntervalWithoutCall_;
  bool seen_ = false;
  TimePoint previous_;
  int strikes_ = 0;
};

}  // namespace rpc
