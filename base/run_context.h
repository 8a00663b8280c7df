// The run context: ends, once and for good, on the interrupt or termination signal or on the stop
// action. From its creation until the stop action, the process holds interest in the two signals,
// so that they end the context instead of the process.
//
// Interrupt is SIGINT, termination SIGTERM; on Windows the console events Ctrl+C and Ctrl+Break
// stand for the interrupt and close, logoff and shutdown for termination. The handler of the
// latter three never returns, since the system ends the process as soon as it does: the process
// keeps running for its graceful stop until it exits or the system's time limit ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/one_shot_event.h"

namespace base {

// Makes writes to a broken pipe or socket fail with an error instead of ending the process.
// Process-wide; nothing to do on Windows.
void ignoreBrokenPipe();

#ifdef _WIN32
// The console control handler (a PHANDLER_ROUTINE: BOOL WINAPI (DWORD)), registered for the
// process by the first context and never removed. Nonzero when it took the event for the context
// that holds the interest; zero for every event once no context holds it, so that the system's
// default handling applies. Tests call it as the system does, from threads of their own.
int __stdcall handleConsoleEvent(unsigned long event) noexcept;
#endif

class RunContext {
 public:
  // Takes interest in the two signals and starts the signal task. `onEnd` runs exactly once, when
  // the context ends, on the thread that ends it (the signal task, or a caller of stop()), so it
  // must be quick and must not wait for the context. At most one context holds the signal
  // interest at a time; a context created while another one exists works without it.
  // Throws std::system_error if the platform gives no pipe or thread.
  explicit RunContext(std::function<void()> onEnd = {});
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;
  // Invokes the stop action (so `onEnd` runs here if the context had not ended), waits for another
  // thread's onEnd and release of the interest to finish, and joins the signal task.
  ~RunContext();

  // The stop action: ends the context if it has not ended, then releases the signal interest so
  // that the signals' earlier disposition (ordinarily the default action) applies again. Returns
  // at once, with ended() true; safe from any thread, concurrently; only the first call releases
  // the interest, after the context has ended.
  void stop() noexcept;

  // True from the moment the context ends (possibly while `onEnd` is still running).
  [[nodiscard]] bool ended() const noexcept { return endClaimed_.load(std::memory_order_acquire); }
  // Return once the context has ended and `onEnd` has returned.
  void wait() const { endDone_.wait(); }
  [[nodiscard]] bool waitFor(std::chrono::milliseconds timeout) const {
    return endDone_.waitFor(timeout);
  }

 private:
  // The platform's side (run_context_posix.cpp, run_context_windows.cpp): the signal handlers
  // and the wake-up of the signal task.
  class Interest {
   public:
    // Takes interest in the two signals unless another context holds it.
    Interest();
    Interest(const Interest&) = delete;
    Interest& operator=(const Interest&) = delete;
    // Releases the interest if still held; afterwards no handler touches this object.
    ~Interest();

    // Blocks until a signal arrives (true) or wake() was called (false).
    bool waitForSignal();
    void wake() noexcept;
    // Gives the signals back their earlier disposition; called once.
    void release() noexcept;

   private:
    struct State;
    std::unique_ptr<State> state_;
  };

  void end() noexcept;

  std::function<void()> onEnd_;
  std::atomic<bool> endClaimed_{false};
  std::atomic<bool> stopClaimed_{false};
  OneShotEvent endDone_;
  OneShotEvent stopDone_;  // the first stop() has returned
  std::unique_ptr<Interest> interest_;
  std::thread signalTask_;
};

}  // namespace base
