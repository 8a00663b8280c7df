#include "base/one_shot_event.h"

namespace base {

void OneShotEvent::signal() {
  const std::lock_guard lock(mu_);
  set_.store(true, std::memory_order_release);
  // Under the lock: a waiter that returns may destroy the event, and it cannot return before the
  // lock is released, after which nothing here touches the event.
  changed_.notify_all();
}

void OneShotEvent::wait() const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return isSet(); });
}

bool OneShotEvent::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [this] { return isSet(); });
}

}  // namespace base
