/*
 * Runs serving on the calling thread beside a watcher thread; the two meet in wake_, set under mu_
 * and announced through changed_, which the watcher reads once to choose between gracefulStop and
 * leaving.
 */
#include "base/shutdown_watcher.h"

#include <thread>

namespace base {

void ShutdownWatcher::requestStop() {
  wake(Wake::stopRequested);
}

void ShutdownWatcher::wake(Wake why) {
  const std::lock_guard lock(mu_);
  if (wake_ == Wake::none) wake_ = why;
  changed_.notify_all();
}

std::error_code ShutdownWatcher::serve(const std::function<std::error_code()>& serving,
                                       const std::function<void()>& gracefulStop) {
  std::thread watcher([this, &gracefulStop] {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return wake_ != Wake::none; });
    if (wake_ != Wake::stopRequested) return;
    // Unlocked first because wake() takes mu_: a further stop request would otherwise block until
    // gracefulStop returned.
    lock.unlock();
    gracefulStop();
  });
  // However serving ends, the watcher is released and joined before anything it uses goes away.
  const auto servingFinished = [&] {
    wake(Wake::servingFinished);
    watcher.join();
  };
  std::error_code result;
  try {
    result = serving();
  } catch (...) {
    servingFinished();
    throw;
  }
  servingFinished();
  return result;
}

}  // namespace base
