// Threads for the calls whose work is too large to run on the event loop (the decoding, handling
// and encoding of a large message): a few, started on first use. Each connection's tasks wait in
// a queue of its own, and the threads take the next task of the queue that has used the least of
// their time, so that one connection's queue of heavy calls delays only its own: a connection
// whose calls are light, or that has had no turn for a while, goes before one that just ran
// heavy ones, whatever their number. A queue that comes back to work starts level with the
// queues at work, never with time saved up. A connection's tasks start in the order they came.
// After a quiet second, the threads ask for what the calls freed to be given back to the system.
// Callable from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/move_only_task.h"

namespace rpc {

class WorkerThreads {
 public:
  // One owner's tasks (a connection's), for one WorkerThreads only. Its tasks still run once the
  // owner has let go of it.
  class Queue {
   private:
    friend class WorkerThreads;
    // All guarded by the WorkerThreads' mutex.
    std::deque<base::MoveOnlyTask> tasks_;
    bool inTurn_ = false;  // waits in the WorkerThreads' turns
    // The threads' time its tasks used, on the scale of the WorkerThreads' `level_`; a task that
    // starts is charged what the queue's last one took, and set right when it ends.
    std::chrono::nanoseconds used_{0};
    std::chrono::nanoseconds lastTook_{0};
  };

  // `afterQuiet` runs on a thread once they all were idle for a second after some work (giving
  // memory back); none: nothing is done then.
  explicit WorkerThreads(std::size_t count, std::function<void()> afterQuiet = {})
      : count_(count == 0 ? 1 : count), afterQuiet_(std::move(afterQuiet)) {}
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  // Runs what is queued, then joins the threads.
  ~WorkerThreads();

  // `task` after the tasks `queue` already holds, taking turns with the other queues.
  void post(const std::shared_ptr<Queue>& queue, base::MoveOnlyTask task);
  // A task of no owner in particular: such tasks share one queue.
  void post(base::MoveOnlyTask task) { post(shared_, std::move(task)); }
  // Returns once nothing is queued or running.
  void drain();

 private:
  void serve();
  struct Started {
    base::MoveOnlyTask task;
    std::shared_ptr<Queue> queue;
  };
  // The next task in turn, charged to its queue; the lock held, some queue waiting.
  Started next();

  const std::size_t count_;
  const std::function<void()> afterQuiet_;
  const std::shared_ptr<Queue> shared_ = std::make_shared<Queue>();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  // The queues that hold tasks, each once, in the order they came to work.
  std::deque<std::shared_ptr<Queue>> turns_;
  // What the queue chosen last had used: where a queue that comes to work starts.
  std::chrono::nanoseconds level_{0};
  std::size_t queued_ = 0;  // tasks in all queues
  std::size_t running_ = 0;
  bool ranSinceQuiet_ = false;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace rpc
