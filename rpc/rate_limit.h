// A token bucket: a burst, then a steady rate. For frames a client may send now and then but
// that cost the server work each time (SETTINGS).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "rpc/loop_hooks.h"

namespace rpc {

class RateLimit {
 public:
  RateLimit(std::uint32_t burst, std::uint32_t perSecond, TimePoint start)
      : burst_(burst), perSecond_(perSecond), tokens_(burst), refilledAt_(start) {}

  // One more event at `now`: false once the burst and what the rate has added since are spent.
  [[nodiscard]] bool take(TimePoint now) {
    if (now > refilledAt_) {
      const auto elapsed = std::chrono::duration<double>(now - refilledAt_).count();
      tokens_ = std::min<double>(burst_, tokens_ + elapsed * perSecond_);
      refilledAt_ = now;
    }
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  const std::uint32_t burst_;
  const std::uint32_t perSecond_;
  double tokens_;
  TimePoint refilledAt_;
};

}  // namespace rpc
