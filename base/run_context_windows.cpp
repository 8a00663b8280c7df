// Console control events stand in for the signals. The system calls the handler on a thread of
// its own, so the handler may lock and notify directly.
//
// The handler is registered once for the process and never removed: removing a handler waits for
// every running one to return, and the handler of close, logoff and shutdown does not return
// while the interest is held. Releasing the interest only detaches the context, after which the
// handler declines every event and the system's default handling (ending the process) applies.
//
// The system holds a console lock of its own while it calls the handler, so no lock that the
// handler takes may be held across a call into the console API; none is.
#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "base/run_context.h"

namespace base {
namespace {

struct ConsoleState {
  std::mutex mu;
  std::condition_variable changed;
  bool signalled = false;
  bool woken = false;
};

// The state of the context that holds the interest, or none. The handler reaches a context only
// through it, under activeMutex, so a context that has left it is never touched again.
std::mutex activeMutex;
ConsoleState* activeState = nullptr;

bool registerHandlerOnce() {
  // The first call registers; the initialisation guard is a lock of the C++ runtime's that the
  // handler never takes.
  static const bool registered = ::SetConsoleCtrlHandler(handleConsoleEvent, TRUE) != 0;
  return registered;
}

}  // namespace

BOOL WINAPI handleConsoleEvent(DWORD event) noexcept {
  bool termination = false;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      termination = true;
      break;
    default:
      return FALSE;
  }
  {
    const std::lock_guard activeLock(activeMutex);
    if (activeState == nullptr) return FALSE;  // no interest: the default handling
    const std::lock_guard lock(activeState->mu);
    activeState->signalled = true;
    activeState->changed.notify_all();
  }
  // The system ends the process as soon as a handler of these events returns. Not returning keeps
  // the process alive for its graceful stop, until it exits by itself or the system's time limit
  // runs out. Nothing is held here.
  if (termination) {
    for (;;)
      ::Sleep(INFINITE);
  }
  return TRUE;
}

struct RunContext::Interest::State : ConsoleState {};

void ignoreBrokenPipe() {}

RunContext::Interest::Interest() : state_(std::make_unique<State>()) {
  if (!registerHandlerOnce()) return;
  const std::lock_guard activeLock(activeMutex);
  if (activeState == nullptr) activeState = state_.get();
}

RunContext::Interest::~Interest() {
  release();
}

bool RunContext::Interest::waitForSignal() {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [this] { return state_->signalled || state_->woken; });
  return state_->signalled;
}

void RunContext::Interest::wake() noexcept {
  const std::lock_guard lock(state_->mu);
  state_->woken = true;
  state_->changed.notify_all();
}

void RunContext::Interest::release() noexcept {
  const std::lock_guard activeLock(activeMutex);
  if (activeState == state_.get()) activeState = nullptr;
}

}  // namespace base
