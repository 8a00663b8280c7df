// The time of the event loop's clock, which tests move by hand.
#pragma once

#include <chrono>

namespace rpc {

using TimePoint = std::chrono::steady_clock::time_point;

}  // namespace rpc
