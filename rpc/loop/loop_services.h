// What a connection needs from the event loop that runs it; tests supply their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/move_only_task.h"
#include "rpc/loop/buffer_pool.h"
#include "rpc/loop/clock.h"
#include "rpc/loop/process_budget.h"
#include "rpc/loop/rate_limit.h"
#include "rpc/loop/worker_threads.h"

namespace rpc {

struct LoopServices {
  // The loop's clock.
  std::function<TimePoint()> now;
  // Runs `task` on the loop later. Callable from any thread, also after the loop has gone, in
  // which case the task is dropped.
  std::function<void(std::function<void()>)> post;
  // True on the loop's own thread.
  std::function<bool()> onLoop;
  // The loop's spare buffers for messages and answers; none: each is allocated anew.
  std::shared_ptr<BufferPool> buffers;
  // What the loop's connections hold together; none: each connection is bounded alone.
  std::shared_ptr<ProcessBudget> budget;
  // Work that grows with a connection's open streams (a SETTINGS frame may walk all of them),
  // counted in streams: what connections need beyond an allowance of their own comes from here,
  // shared by every connection of the loop; none: no such bound.
  std::shared_ptr<RateLimit> streamWork;
  // Runs a call's work off the loop, on a thread of the server's, after the tasks already in
  // `queue` (the connection's own) and in turn with other connections' work; none: every call
  // runs on the loop.
  std::function<void(const std::shared_ptr<WorkerThreads::Queue>& queue, base::MoveOnlyTask)>
      offLoop;

  // A spare buffer of the loop's, back there once done with on the loop; off the loop, or with
  // no pool, a new one.
  [[nodiscard]] PooledBuffer lend() const { return buffers ? buffers->lend() : PooledBuffer(); }
  // A spare buffer's room for an answer, which comes back through poolBuffer(); off the loop, or
  // with no pool, none.
  [[nodiscard]] std::string spareRoom() const {
    return buffers ? buffers->spareRoom() : std::string();
  }
  // On the loop only: `bytes`, to go to the loop's spare buffers once done with.
  [[nodiscard]] PooledBuffer poolBuffer(std::string bytes) const {
    return buffers ? buffers->adopt(std::move(bytes)) : PooledBuffer(std::move(bytes), nullptr);
  }
};

}  // namespace rpc
