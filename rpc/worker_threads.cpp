#include "rpc/worker_threads.h"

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

void WorkerThreads::post(base::MoveOnlyTask task) {
  {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // One more thread while some are busy and the count allows.
    if (threads_.size() < count_ && running_ + tasks_.size() > threads_.size())
      threads_.emplace_back([this] { serve(); });
  }
  wake_.notify_one();
}

void WorkerThreads::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return tasks_.empty() && running_ == 0; });
}

void WorkerThreads::serve() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return done_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // done
    base::MoveOnlyTask task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = {};  // what it holds goes before the task counts as done
    lock.lock();
    --running_;
    if (tasks_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace rpc
