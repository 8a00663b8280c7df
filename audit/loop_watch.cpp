/*
 * Handlers queued on the loop lock a weak reference to the state before they run the task. Each
 * wait reports once: awaitReadable() has to be called again to hear of later readiness.
 */
#include "audit/loop_watch.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#endif

namespace audit {

struct LoopWatch::State {
  State(asio::io_context& loop, std::function<void()> task) : loop(loop), task(std::move(task)) {}

  asio::io_context& loop;
  std::function<void()> task;
#ifndef _WIN32
  asio::posix::stream_descriptor descriptor{loop};
  bool armed = false;
#endif
};

LoopWatch::LoopWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

LoopWatch::~LoopWatch() = default;

#ifndef _WIN32

std::unique_ptr<LoopWatch> LoopWatch::open(asio::io_context& loop, int fd,
                                           std::function<void()> task) {
  // The stream descriptor closes what it is assigned, so it gets a duplicate and the caller's fd
  // stays open.
  const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return nullptr;
  auto state = std::make_shared<State>(loop, std::move(task));
  std::error_code failed;
  state->descriptor.assign(duplicate, failed);
  if (failed) {
    ::close(duplicate);
    return nullptr;
  }
  return std::unique_ptr<LoopWatch>(new LoopWatch(std::move(state)));
}

void LoopWatch::awaitReadable() {
  if (state_->armed) return;
  state_->armed = true;
  state_->descriptor.async_wait(
      asio::posix::stream_descriptor::wait_read,
      [weak = std::weak_ptr<State>(state_)](const std::error_code& error) {
        if (error == asio::error::operation_aborted) return;  // the watch is gone
        // The locked pointer keeps the state, and the task in it, alive even if the task destroys
        // the watch.
        if (const auto state = weak.lock()) {
          // Cleared before the task runs, so that the task itself can call awaitReadable() again.
          state->armed = false;
          state->task();
        }
      });
}

#else  // Windows: nothing to watch; no caller gets as far as asking

std::unique_ptr<LoopWatch> LoopWatch::open(asio::io_context&, int, std::function<void()>) {
  return nullptr;
}

void LoopWatch::awaitReadable() {}

#endif

void LoopWatch::runSoon() {
  // Leaves armed alone and merges nothing: two calls queue two runs of the task.
  asio::post(state_->loop, [weak = std::weak_ptr<State>(state_)] {
    if (const auto state = weak.lock()) state->task();
  });
}

}  // namespace audit
