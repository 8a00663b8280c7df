/*
 * Measures each PING against the one before it and keeps a running strike count.
 */
#include "rpc/http2/ping_policy.h"

namespace rpc {

PingVerdict PingPolicy::onPing(TimePoint now, bool callOpen, bool sentSincePrevious) {
  bool struck = false;
  if (sentSincePrevious) {
    strikes_ = 0;
  } else if (seen_) {
    const auto minInterval = callOpen ? minIntervalWithCall_ : minIntervalWithoutCall_;
    if (now - previous_ < minInterval) {
      ++strikes_;
      struck = true;
    }
  }
  seen_ = true;
  previous_ = now;
  // A well-spaced PING does not lower the count, so strikes need not be consecutive.
  if (strikes_ >= kMaxStrikes) return PingVerdict::goaway;
  return struck ? PingVerdict::strike : PingVerdict::ack;
}

}  // namespace rpc
