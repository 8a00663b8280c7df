// The shutdown watcher: while serving runs on the calling thread, a thread of the watcher's own
// waits for whichever comes first, a stop request or the end of serving. After a stop request it
// runs the graceful stop and ends when that returns; when serving ends first it ends at once and
// stops nothing. It is the only caller of the graceful stop.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>

namespace base {

class ShutdownWatcher {
 public:
  ShutdownWatcher() = default;
  ShutdownWatcher(const ShutdownWatcher&) = delete;
  ShutdownWatcher& operator=(const ShutdownWatcher&) = delete;
  ~ShutdownWatcher() = default;

  // Asks for the graceful stop. Returns at once; safe from any thread, any number of times, also
  // before serving begins (the request is kept) and after it ended (then it changes nothing).
  void requestStop();

  // Starts the watcher, runs `serving` on this thread and signals serving-finished when it
  // returns or throws; then waits for the watcher to end and returns what `serving` returned (or
  // passes its exception on). `gracefulStop` runs on the watcher at most once and must return once
  // `serving` has returned, whether or not the stop it began could complete. Call once.
  std::error_code serve(const std::function<std::error_code()>& serving,
                        const std::function<void()>& gracefulStop);

 private:
  enum class Wake { none, stopRequested, servingFinished };
  // The first wake-up wins; later ones change nothing.
  void wake(Wake why);

  std::mutex mu_;
  std::condition_variable changed_;
  Wake wake_ = Wake::none;
};

}  // namespace base
