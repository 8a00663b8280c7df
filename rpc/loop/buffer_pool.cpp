#include "rpc/loop/buffer_pool.h"

#include <new>
#include <utility>

namespace rpc {

void PooledBuffer::giveBack() noexcept {
  if (!pool_) return;
  const auto pool = std::move(pool_);
  if (!BufferPool::worthKeeping(bytes_.capacity()) || !pool->onLoop()) return;
  try {
    pool->give(std::move(bytes_));
  } catch (const std::bad_alloc&) {
    // Not kept: it is freed instead.
  }
}

PooledBuffer BufferPool::lend() {
  if (!onLoop()) return {};
  return {takeKept(), shared_from_this()};
}

std::string BufferPool::takeRoom() {
  return onLoop() ? takeKept() : std::string();
}

std::string BufferPool::takeKept() {
  if (kept_.empty()) return {};
  std::string buffer = std::move(kept_.back());
  kept_.pop_back();
  keptBytes_ -= buffer.capacity();
  return buffer;
}

void BufferPool::give(std::string buffer) {
  if (!worthKeeping(buffer.capacity())) return;
  if (kept_.size() >= kKeptAtMost || keptBytes_ + buffer.capacity() > kKeptBytesAtMost) return;
  buffer.clear();
  keptBytes_ += buffer.capacity();
  kept_.push_back(std::move(buffer));
}

}  // namespace rpc
