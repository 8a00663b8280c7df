// A descriptor of the system watched by the event loop, for code that must have work run there
// once the descriptor has news (the audit lines' io_uring).
#pragma once

#include <functional>
#include <memory>

namespace asio {
class io_context;
}

namespace audit {

// Runs one task on the loop when asked: once the descriptor is readable, or soon. The task runs
// only while the watch exists; one whose watch went first is dropped. Used on the loop's thread,
// or while the loop does not run, except runSoon().
class LoopWatch {
 public:
  // Watches a duplicate of `fd`, which stays its owner's. Null where the loop cannot watch it
  // (Windows, or no duplicate to be had).
  static std::unique_ptr<LoopWatch> open(asio::io_context& loop, int fd,
                                         std::function<void()> task);
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;
  ~LoopWatch();

  // Runs the task once the descriptor is readable, or the wait failed. Asking again while a wait
  // is armed changes nothing.
  void awaitReadable();
  // Runs the task on the loop soon; from any thread.
  void runSoon();

 private:
  struct State;
  explicit LoopWatch(std::shared_ptr<State> state);

  // Shared with the loop's pending handlers, which hold it weakly.
  std::shared_ptr<State> state_;
};

}  // namespace audit
