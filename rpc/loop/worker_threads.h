// Threads for the calls whose work is too large to run on the event loop (the decoding, handling
// and encoding of a large message): a few, started on first use, each taking tasks in the order
// they came; after a quiet second, what the calls freed is given back to the system. Callable
// from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/move_only_task.h"

namespace rpc {

class WorkerThreads {
 public:
  explicit WorkerThreads(std::size_t count) : count_(count == 0 ? 1 : count) {}
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  // Runs what is queued, then joins the threads.
  ~WorkerThreads();

  void post(base::MoveOnlyTask task);
  // Returns once nothing is queued or running.
  void drain();

 private:
  void serve();

  const std::size_t count_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<base::MoveOnlyTask> tasks_;
  std::size_t running_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace rpc
