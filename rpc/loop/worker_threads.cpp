#include "rpc/loop/worker_threads.h"

#include <chrono>
#include <utility>

#include "rpc/loop/give_memory_back.h"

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

namespace {

// How long the threads are idle before what their calls freed goes back to the system: a steady
// stream of large calls reuses it instead.
constexpr std::chrono::seconds kQuietBeforeTrim{1};

}  // namespace

void WorkerThreads::serve() {
  std::unique_lock lock(mutex_);
  bool ranSinceTrim = false;
  while (true) {
    const auto due = [this] { return done_ || !tasks_.empty(); };
    if (ranSinceTrim && !wake_.wait_for(lock, kQuietBeforeTrim, due)) {
      ranSinceTrim = false;
      lock.unlock();
      giveMemoryBack();
      lock.lock();
      continue;
    }
    wake_.wait(lock, due);
    if (tasks_.empty()) return;  // done
    base::MoveOnlyTask task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    ranSinceTrim = true;
    lock.unlock();
    task();
    task = {};  // what it holds goes before the task counts as done
    lock.lock();
    --running_;
    if (tasks_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace rpc
