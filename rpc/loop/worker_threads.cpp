#include "rpc/loop/worker_threads.h"

#include <algorithm>
#include <chrono>
#include <iterator>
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
      queue->used_ = std::max(queue->used_, level_);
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

// The first task of the queue that used the least, the first to come of those level; the queue
// leaves the turns once it holds no more. The queues with work are few (connections with large
// calls waiting), so a walk finds it.
WorkerThreads::Started WorkerThreads::next() {
  auto least = turns_.begin();
  for (auto it = std::next(least); it != turns_.end(); ++it) {
    if ((*it)->used_ < (*least)->used_) least = it;
  }
  std::shared_ptr<Queue> queue = *least;
  level_ = queue->used_;
  queue->used_ += queue->lastTook_;
  base::MoveOnlyTask task = std::move(queue->tasks_.front());
  queue->tasks_.pop_front();
  --queued_;
  if (queue->tasks_.empty()) {
    queue->inTurn_ = false;
    turns_.erase(least);
  }
  return {std::move(task), std::move(queue)};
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
    Started started = next();
    ++running_;
    ranSinceQuiet_ = true;
    lock.unlock();
    const auto begin = std::chrono::steady_clock::now();
    started.task();
    started.task = {};  // what it holds goes before the task counts as done
    const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - begin;
    lock.lock();
    Queue& queue = *started.queue;
    queue.used_ += took - queue.lastTook_;
    queue.lastTook_ = took;
    started.queue.reset();
    --running_;
    if (queued_ == 0 && running_ == 0) idle_.notify_all();
  }
}

}  // namespace rpc
