#include "rpc/loop/give_memory_back.h"

#include <iterator>
#include <utility>

namespace rpc {

MemoryGiveBack::~MemoryGiveBack() {
  {
    const std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void MemoryGiveBack::request(std::vector<std::string> freed) {
  {
    const std::lock_guard lock(mutex_);
    if (done_) return;
    freed_.insert(freed_.end(), std::make_move_iterator(freed.begin()),
                  std::make_move_iterator(freed.end()));
    asked_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
  }
  wake_.notify_one();
}

void MemoryGiveBack::serve() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return done_ || asked_; });
    if (done_) return;
    asked_ = false;
    std::vector<std::string> freed = std::move(freed_);
    freed_.clear();
    lock.unlock();
    freed.clear();
    giveBack_();
    lock.lock();
  }
}

}  // namespace rpc
