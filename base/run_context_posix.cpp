// Signals through a self-pipe: the handler only writes one byte, and the signal task reads it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include "base/run_context.h"

namespace base {
namespace {

// The handler's view of the context that holds the interest. Lock-free atomics are the only
// shared state a signal handler may touch.
std::atomic<int> handlerWakeFd{-1};
std::atomic<int> handlersRunning{0};
std::atomic<bool> interestHeld{false};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr char kSignalByte = 's';
constexpr char kWakeByte = 'w';

void onSignal(int /*signal*/) {
  handlersRunning.fetch_add(1);
  if (const int fd = handlerWakeFd.load(); fd >= 0) {
    const int savedErrno = errno;
    // The pipe does not block; when it is full the signal task has a byte to read anyway.
    [[maybe_unused]] const ssize_t written = ::write(fd, &kSignalByte, 1);
    errno = savedErrno;
  }
  handlersRunning.fetch_sub(1);
}

std::system_error lastError(const char* what) {
  return {errno, std::generic_category(), what};
}

}  // namespace

void ignoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

struct RunContext::Interest::State {
  int readFd = -1;
  int writeFd = -1;
  bool owner = false;  // this context installed the handlers
  bool installed = false;
  struct sigaction previousInterrupt {};
  struct sigaction previousTermination {};
};

RunContext::Interest::Interest() : state_(std::make_unique<State>()) {
  int fds[2];
  if (::pipe(fds) != 0) {
    throw lastError("pipe");
  }
  state_->readFd = fds[0];
  state_->writeFd = fds[1];
  for (const int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::fcntl(state_->writeFd, F_SETFL, ::fcntl(state_->writeFd, F_GETFL) | O_NONBLOCK);

  if (interestHeld.exchange(true)) {
    return;
  }
  state_->owner = true;
  handlerWakeFd.store(state_->writeFd);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // other threads' system calls go on undisturbed
  ::sigaction(SIGINT, &action, &state_->previousInterrupt);
  ::sigaction(SIGTERM, &action, &state_->previousTermination);
  state_->installed = true;
}

RunContext::Interest::~Interest() {
  release();
  if (state_->owner) {
    // A handler that started before the release may still be about to write to the pipe.
    handlerWakeFd.store(-1);
    while (handlersRunning.load() != 0) {
      std::this_thread::yield();
    }
    interestHeld.store(false);
  }
  ::close(state_->readFd);
  ::close(state_->writeFd);
}

bool RunContext::Interest::waitForSignal() {
  for (;;) {
    char byte = 0;
    const ssize_t got = ::read(state_->readFd, &byte, 1);
    if (got == 1) {
      return byte == kSignalByte;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return false;
  }
}

void RunContext::Interest::wake() noexcept {
  [[maybe_unused]] const ssize_t written = ::write(state_->writeFd, &kWakeByte, 1);
}

void RunContext::Interest::release() noexcept {
  if (!state_->installed) {
    return;
  }
  state_->installed = false;
  ::sigaction(SIGINT, &state_->previousInterrupt, nullptr);
  ::sigaction(SIGTERM, &state_->previousTermination, nullptr);
}

}  // namespace base
