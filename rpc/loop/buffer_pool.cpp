/*
 * Recycles the heap room of strings on one event loop. A lent buffer returns through giveBack() to
 * give(), which sorts it by capacity into kept_, used as a stack, or large_, searched for a close
 * fit. Each list has a byte total that must change with it, counted in capacity. Nothing here
 * locks: callers check onLoop() first, and off the loop strings are simply allocated and freed.
 */
#include "rpc/loop/buffer_pool.h"

#include <algorithm>
#include <new>
#include <utility>

namespace rpc {

void PooledBuffer::giveBack() noexcept {
  // Moving the pointer out keeps the pool alive through this call and leaves pool_ null, so the
  // destructor after a reset() gives nothing back twice.
  const auto pool = std::move(pool_);
  if (bytes_.capacity() <= std::string().capacity() || !pool->onLoop()) return;
  try {
    pool->give(std::move(bytes_));
  } catch (const std::bad_alloc&) {
    // Not kept: it is freed instead.
  }
}

void PooledBuffer::reserve(std::size_t size) {
  if (bytes_.capacity() >= size) return;
  if (pool_ && pool_->onLoop()) {
    std::string larger =
        size <= BufferPool::kLargestKept ? pool_->takeKeptWithRoom(size) : pool_->takeLarge(size);
    // An empty string means nothing fitted; its capacity is below size, since bytes_ already has
    // at least that much.
    if (larger.capacity() >= size) {
      larger.assign(bytes_);
      pool_->give(std::exchange(bytes_, std::move(larger)));
      return;
    }
  }
  // From a string's own room reserve() takes exactly what it is asked for.
  std::string room;
  room.reserve(size);
  room.assign(bytes_);
  std::string old = std::exchange(bytes_, std::move(room));
  if (pool_ && pool_->onLoop()) pool_->give(std::move(old));
}

PooledBuffer BufferPool::lend() {
  if (!onLoop()) return {};
  return {takeKept(), shared_from_this()};
}

std::string BufferPool::spareRoom() {
  return onLoop() ? takeKept() : std::string();
}

std::string BufferPool::takeKept() {
  return kept_.empty() ? std::string() : takeKeptAt(kept_.size() - 1);
}

std::string BufferPool::takeKeptAt(std::size_t index) {
  std::string buffer = std::move(kept_[index]);
  if (index + 1 == kept_.size()) {
    kept_.pop_back();  // the usual case, the last one given back
  } else {
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  keptBytes_ -= buffer.capacity();
  return buffer;
}

std::string BufferPool::takeKeptWithRoom(std::size_t size) {
  // A bounded look: past it, a new buffer costs less than the search.
  constexpr std::size_t kLookedAt = 8;
  const std::size_t looked = std::min(kept_.size(), kLookedAt);
  // Newest first: with 20 kept, indexes 19 down to 12 are tried.
  for (std::size_t i = kept_.size(); i > kept_.size() - looked; --i) {
    if (kept_[i - 1].capacity() >= size) return takeKeptAt(i - 1);
  }
  return {};
}

std::string BufferPool::takeLarge(std::size_t size) {
  // Set even when nothing fits, so that this message's buffer can be kept after an earlier
  // dropLarge().
  keepLarge_ = true;
  auto best = large_.end();
  for (auto kept = large_.begin(); kept != large_.end(); ++kept) {
    // For 160 KiB, capacities from 160 to 170 KiB qualify. The first test keeps the unsigned
    // subtraction from wrapping.
    if (kept->capacity() >= size && kept->capacity() - size <= size / kLargeSlackShare &&
        (best == large_.end() || kept->capacity() < best->capacity()))
      best = kept;
  }
  if (best == large_.end()) return {};
  std::string buffer = std::move(*best);
  large_.erase(best);
  largeBytes_ -= buffer.capacity();
  return buffer;
}

void BufferPool::dropLarge() {
  for (std::string& buffer : large_)
    drop(std::move(buffer));
  large_.clear();
  largeBytes_ = 0;
  keepLarge_ = false;
}

void BufferPool::drop(std::string buffer) {
  if (buffer.capacity() > kLargestKept && freeLarge_) freeLarge_(std::move(buffer));
}

void BufferPool::give(std::string buffer) {
  if (!worthKeeping(buffer.capacity())) return drop(std::move(buffer));
  if (buffer.capacity() > kLargestKept) {
    if (!keepLarge_ || largeBytes_ + buffer.capacity() > kLargeKeptBytesAtMost)
      return drop(std::move(buffer));
    buffer.clear();
    largeBytes_ += buffer.capacity();
    large_.push_back(std::move(buffer));
    return;
  }
  // Sixteen buffers of 64 KiB reach the byte bound before the count does; a refused one is freed
  // on return.
  if (kept_.size() >= kKeptAtMost || keptBytes_ + buffer.capacity() > kKeptBytesAtMost) return;
  buffer.clear();
  keptBytes_ += buffer.capacity();
  kept_.push_back(std::move(buffer));
}

}  // namespace rpc
