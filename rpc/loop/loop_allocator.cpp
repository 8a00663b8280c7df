#include "rpc/loop/loop_allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

// A C allocator interface: malloc and its kin are the point.
// NOLINTBEGIN(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)

namespace rpc {
namespace {

// What a block from malloc can hold, which may be more than was asked for.
std::size_t usableSize(void* block) {
#if defined(_WIN32)
  return _msize(block);
#else
  return malloc_usable_size(block);
#endif
}

LoopAllocator& self(void* user) {
  return *static_cast<LoopAllocator*>(user);
}

// A kept block holds the link to the next one of its list.
void*& linkOf(void* block) {
  return *static_cast<void**>(block);
}

}  // namespace

LoopAllocator::LoopAllocator()
    : mem_{this, [](std::size_t size, void* user) { return self(user).allocate(size); },
           [](void* block, void* user) { self(user).release(block); },
           [](std::size_t count, std::size_t size, void* user) -> void* {
             if (size != 0 && count > static_cast<std::size_t>(-1) / size) return nullptr;
             void* block = self(user).allocate(count * size);
             if (block != nullptr) std::memset(block, 0, count * size);
             return block;
           },
           [](void* block, std::size_t size, void* user) {
             return self(user).resize(block, size);
           }} {}

LoopAllocator::~LoopAllocator() {
  for (auto& list : free_) {
    while (void* block = list.first) {
      list.first = linkOf(block);
      std::free(block);
    }
  }
}

// Blocks of `granule * n` usable bytes or a little more are kept in free_[n - 1]: each of them
// serves any request of up to `granule * n` bytes.
void* LoopAllocator::allocate(std::size_t size) {
  const std::size_t steps = (size + kGranule - 1) / kGranule;
  if (steps >= 1 && steps <= free_.size()) {
    FreeList& list = free_[steps - 1];
    if (void* block = list.first) {
      list.first = linkOf(block);
      --list.count;
      return block;
    }
    // Asked for in whole steps, so that the block goes back to the list it came from.
    ++takenFromSystem_;
    return std::malloc(steps * kGranule);
  }
  ++takenFromSystem_;
  return std::malloc(size == 0 ? 1 : size);
}

void LoopAllocator::release(void* block) {
  if (block == nullptr) return;
  const std::size_t steps = usableSize(block) / kGranule;
  if (steps >= 1 && steps <= free_.size()) {
    FreeList& list = free_[steps - 1];
    if (list.count < kKeptPerSize) {
      linkOf(block) = list.first;
      list.first = block;
      ++list.count;
      return;
    }
  }
  std::free(block);
}

void* LoopAllocator::resize(void* block, std::size_t size) {
  if (block == nullptr) return allocate(size);
  const std::size_t usable = usableSize(block);
  if (size <= usable) return block;
  void* larger = allocate(size);
  if (larger == nullptr) return nullptr;  // the block stays as it was, as realloc leaves it
  std::memcpy(larger, block, usable);
  release(block);
  return larger;
}

std::size_t LoopAllocator::kept(std::size_t size) const {
  const std::size_t steps = (size + kGranule - 1) / kGranule;
  return steps >= 1 && steps <= free_.size() ? free_[steps - 1].count : 0;
}

std::size_t LoopAllocator::kept() const {
  std::size_t count = 0;
  for (const auto& list : free_)
    count += list.count;
  return count;
}

}  // namespace rpc

// NOLINTEND(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
