// An event that is signalled once and stays signalled; any number of threads may wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

class OneShotEvent {
 public:
  OneShotEvent() = default;
  OneShotEvent(const OneShotEvent&) = delete;
  OneShotEvent& operator=(const OneShotEvent&) = delete;

  // Sets the event and wakes every waiter; later calls change nothing. Not for signal handlers.
  void signal();
  [[nodiscard]] bool isSet() const noexcept { return set_.load(std::memory_order_acquire); }
  // Returns once the event is set.
  void wait() const;
  // Returns whether the event was set within `timeout`.
  [[nodiscard]] bool waitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::atomic<bool> set_{false};
};

}  // namespace base
