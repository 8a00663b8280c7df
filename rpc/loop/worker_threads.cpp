#include "rpc/loop/worker_threads.h"

#include <chrono>
#include <utility>

namespace rpc {

WorkerThreads::~WorkerThreads() {
  {
    const std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_)
    thread.join();
}

void WorkerThreads::post(const std::shared_ptr<Queue>& queue, base::MoveOnlyTask task) {
  {
    const std::lock_guard lock(mutex_);
    queue->tasks_.push_back(std::move(task));
    ++queued_;
    if (!queue->inTurn_) {
      queue->inTurn_ = true;
      turns_.push_back(queue);
    }
    // One more thread while some are busy and the count allows.
    if (threads_.size() < count_ && running_ + queued_ > threads_.size())
      threads_.emplace_back([this] { serve(); });
  }
  wake_.notify_one();
}

void WorkerThreads::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queued_ == 0 && running_ == 0; });
}

// The first queue's first task; the queue goes to the back of the turns if it holds more.
base::MoveOnlyTask WorkerThreads::next() {
  std::shared_ptr<Queue> queue = std::move(turns_.front());
  turns_.pop_front();
  base::MoveOnlyTask task = std::move(queue->tasks_.front());
  queue->tasks_.pop_front();
  --queued_;
  if (queue->tasks_.empty()) {
    queue->inTurn_ = false;
  } else {
    turns_.push_back(std::move(queue));
  }
  return task;
}

namespace {

// How long the threads are idle before what their calls freed goes back to the system: a steady
// stream of large calls reuses it instead.
constexpr std::chrono::seconds kQuietBeforeTrim{1};

}  // namespace

void WorkerThreads::serve() {
  std::unique_lock lock(mutex_);
  while (true) {
    const auto due = [this] { return done_ || queued_ != 0; };
    if (ranSinceQuiet_ && !wake_.wait_for(lock, kQuietBeforeTrim, due)) {
      // Once for all the threads: the first to find them quiet.
      if (ranSinceQuiet_ && running_ == 0) {
        ranSinceQuiet_ = false;
        if (afterQuiet_) {
          lock.unlock();
          afterQuiet_();
          lock.lock();
        }
      }
      continue;
    }
    wake_.wait(lock, due);
    if (queued_ == 0) return;  // done
    base::MoveOnlyTask task = next();
    ++running_;
    ranSinceQuiet_ = true;
    lock.unlock();
    task();
    task = {};  // what it holds goes before the task counts as done
    lock.lock();
    --running_;
    if (queued_ == 0 && running_ == 0) idle_.notify_all();
  }
}

}  // namespace rpc
