// Console control events stand in for the signals. The system calls the handler on a thread of
// its own, so the handler may lock and notify directly.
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
  bool installed = false;
};

// The state of the context that holds the interest, or none. Guarded by activeMutex.
std::mutex activeMutex;
ConsoleState* activeState = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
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
    if (activeState == nullptr) return FALSE;  // released meanwhile: the default action
    const std::lock_guard lock(activeState->mu);
    activeState->signalled = true;
    activeState->changed.notify_all();
  }
  // The system ends the process as soon as a handler of these events returns; holding the
  // handler keeps the process alive for its graceful stop until it exits by itself or the
  // system's time limit runs out.
  if (termination) {
    for (;;)
      ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

struct RunContext::Interest::State : ConsoleState {};

void ignoreBrokenPipe() {}

RunContext::Interest::Interest() : state_(std::make_unique<State>()) {
  const std::lock_guard activeLock(activeMutex);
  if (activeState != nullptr) return;
  if (::SetConsoleCtrlHandler(onConsoleEvent, TRUE) == 0) return;
  activeState = state_.get();
  state_->installed = true;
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
  if (!state_->installed) return;
  state_->installed = false;
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  activeState = nullptr;
}

}  // namespace base
