// A token bucket: a burst, then a steady rate. For frames a client may send now and then but
// that cost the server work each time (SETTINGS).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "rpc/loop/clock.h"

namespace rpc {

// Kept as the time at which the bucket is full again (every event taken so far paid for at the
// rate), in whole nanoseconds: exact however long it runs, with no rounding at the boundary.
//
// Events are judged by the times the server gives them, which can be later than they came: the
// opening of a connection waits for its accept behind the others, bytes wait for their turn. The
// earlier of two events judged late brings them closer together than the client sent them, and a
// client that spent its burst is only as far ahead of the limit as its own pace is below the
// rate. So an event is refused only once it is a whole event beyond what the burst and the rate
// allow: what is less than that is lateness of the server's (up to 1 / perSecond of it, and more
// for a client below the rate), not a flood.
class RateLimit {
 public:
  RateLimit(std::uint32_t burst, std::uint32_t perSecond, TimePoint start)
      : interval_(std::chrono::nanoseconds(std::chrono::seconds(1)) / perSecond),
        window_(interval_ * burst),
        fullAt_(start) {}

  // One more event at `now`: false once it is a whole event beyond the burst and what the rate
  // has added since. A long pause refills the burst, no more.
  [[nodiscard]] bool take(TimePoint now) { return take(now, 1); }
  // `count` events at once (a piece of work worth that many), judged as the last of them.
  [[nodiscard]] bool take(TimePoint now, std::uint64_t count) {
    if (count == 0) return true;
    const TimePoint from = std::max(fullAt_, now);
    const auto cost = interval_ * static_cast<std::int64_t>(count);
    if (from - now + cost - interval_ >= window_) return false;
    fullAt_ = from + cost;
    return true;
  }

 private:
  const std::chrono::nanoseconds interval_;  // what one event costs
  const std::chrono::nanoseconds window_;    // the burst's worth
  TimePoint fullAt_;
};

// One connection's allowance of work that the server bounds as a whole: its own bucket first,
// which no other connection can drain, then the bucket every connection shares, for what it needs
// beyond its own. So many connections together take at most their own buckets and the shared
// one, and a connection within its own is never refused for what the others took.
class ConnectionAllowance {
 public:
  ConnectionAllowance(RateLimit own, std::shared_ptr<RateLimit> shared)
      : own_(std::move(own)), shared_(std::move(shared)) {}

  // Whole from one bucket or the other: a walk is not split between them.
  [[nodiscard]] bool take(TimePoint now, std::uint64_t count) {
    return own_.take(now, count) || (shared_ && shared_->take(now, count));
  }

 private:
  RateLimit own_;
  std::shared_ptr<RateLimit> shared_;
};

}  // namespace rpc
