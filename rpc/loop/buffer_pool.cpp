#include "rpc/loop/buffer_pool.h"

#include <new>
#include <utility>

namespace rpc {

void PooledBuffer::giveBack() noexcept {
  if (!pool_) return;
  const auto pool = std::move(pool_);
  if (!pool->onLoop()) return;
  try {
    pool->give(std::move(bytes_));
  } catch (const std::bad_alloc&) {
    // Not kept: it is freed instead.
  }
}

PooledBuffer BufferPool::lend() {
  if (!onLoop()) return {};
  if (kept_.empty()) return {std::string(), shared_from_this()};
  std::string buffer = std::move(kept_.back());
  kept_.pop_back();
  keptBytes_ -= buffer.capacity();
  return {std::move(buffer), shared_from_this()};
}

void BufferPool::give(std::string buffer) {
  // A buffer within the string's own room has nothing to keep.
  if (buffer.capacity() <= std::string().capacity() || buffer.capacity() > kLargestKept) return;
  if (kept_.size() >= kKeptAtMost || keptBytes_ + buffer.capacity() > kKeptBytesAtMost) return;
  buffer.clear();
  keptBytes_ += buffer.capacity();
  kept_.push_back(std::move(buffer));
}

}  // namespace rpc
