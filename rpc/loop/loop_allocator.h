// nghttp2's allocator for the sessions of one event loop. A call makes and frees the same few
// small blocks (its stream, its frames, copies of its header fields; nghttp2 1.52), and a burst of
// calls on a connection makes dozens of each at once: more than the C library's per-thread cache
// holds, so that most of them would take its slower paths. Freed small blocks are kept here by
// size, up to a bound, and handed out again. Not thread-safe: every session that uses it lives on
// the loop, and whoever holds a session holds the allocator too.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>

#include "base/sanitizer.h"

namespace rpc {

class LoopAllocator {
 public:
  // Blocks are kept by what they can hold, in steps of `granule` bytes, up to `largestKept`.
  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kLargestKept = 512;
  // How many free blocks of one size are kept at most; the others go back to the C library.
  // Under AddressSanitizer none: it must see every block freed to catch a use after free.
  static constexpr std::size_t kKeptPerSize = kUnderAddressSanitizer ? 0 : 128;

  LoopAllocator();
  LoopAllocator(const LoopAllocator&) = delete;
  LoopAllocator& operator=(const LoopAllocator&) = delete;
  ~LoopAllocator();

  [[nodiscard]] nghttp2_mem* get() { return &mem_; }

  [[nodiscard]] void* allocate(std::size_t size);
  void release(void* block);
  [[nodiscard]] void* resize(void* block, std::size_t size);
  // Free blocks kept, over all sizes; and of those, the ones that serve a request of `size`.
  [[nodiscard]] std::size_t kept() const;
  [[nodiscard]] std::size_t kept(std::size_t size) const;
  // How many blocks were taken from the C library rather than from those kept.
  [[nodiscard]] std::size_t takenFromSystem() const { return takenFromSystem_; }

 private:
  // Kept blocks, linked through their first bytes: keeping one costs no memory of its own.
  struct FreeList {
    void* first = nullptr;
    std::size_t count = 0;
  };
  std::array<FreeList, kLargestKept / kGranule> free_{};
  std::size_t takenFromSystem_ = 0;
  nghttp2_mem mem_;
};

}  // namespace rpc
