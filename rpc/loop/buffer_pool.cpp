#include "rpc/loop/buffer_pool.h"

#include <utility>

namespace rpc {

std::string BufferPool::take() {
  if (kept_.empty()) return {};
  std::string buffer = std::move(kept_.back());
  kept_.pop_back();
  keptBytes_ -= buffer.capacity();
  return buffer;
}

void BufferPool::give(std::string buffer) {
  // A buffer within the string's own room has nothing to keep.
  if (buffer.capacity() <= std::string().capacity() || buffer.capacity() > largestKept) return;
  if (kept_.size() >= keptAtMost || keptBytes_ + buffer.capacity() > keptBytesAtMost) return;
  buffer.clear();
  keptBytes_ += buffer.capacity();
  kept_.push_back(std::move(buffer));
}

}  // namespace rpc
