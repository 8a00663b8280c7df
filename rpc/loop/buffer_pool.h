// Buffers for the request messages and answers of one event loop. A call's request and its answer
// each take a buffer about the size of its message, and a burst of calls holds dozens at once:
// more than the C library's per-thread cache keeps, so that each would take its slower paths.
// Freed buffers are kept here, up to a bound, and handed out again. A buffer lent out goes back
// by itself when destroyed on the loop; nothing is written by hand to give it back. A few buffers
// for large messages are kept too, so that a steady stream of large calls maps and clears no new
// memory for each.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/sanitizer.h"

namespace rpc {

class BufferPool;

// A buffer of the loop's pool, or of none. Destroyed (or assigned over) on the loop, its room goes
// back to the pool; elsewhere, such as on a worker thread that ran a large call, it is freed.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(std::string bytes, std::shared_ptr<BufferPool> pool) noexcept
      : bytes_(std::move(bytes)), pool_(std::move(pool)) {}
  PooledBuffer(PooledBuffer&& other) noexcept = default;
  PooledBuffer& operator=(PooledBuffer&& other) noexcept {
    if (this != &other) {
      // Its own room goes too: a string moved over from a short one would keep it.
      reset();
      bytes_ = std::move(other.bytes_);
      pool_ = std::move(other.pool_);
    }
    return *this;
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() {
    if (pool_) giveBack();
  }
  // Done with: the room goes back as on destruction, and the buffer is empty.
  void reset() noexcept {
    if (pool_) giveBack();
    std::string().swap(bytes_);
  }

  [[nodiscard]] std::string& bytes() { return bytes_; }
  [[nodiscard]] const std::string& bytes() const { return bytes_; }
  // Room for `size` bytes, what it holds kept: a large buffer the pool keeps, where one fits
  // closely (on the loop), or room of its own of exactly that size (a string left to grow would
  // take twice what it had whenever that is more than asked for).
  void reserve(std::size_t size);

 private:
  void giveBack() noexcept;

  std::string bytes_;
  std::shared_ptr<BufferPool> pool_;
};

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // Larger buffers, and buffers past these bounds, go back to the C library. Under
  // AddressSanitizer none is kept.
  static constexpr std::size_t kLargestKept = std::size_t{64} * 1024;
  static constexpr std::size_t kKeptAtMost = kUnderAddressSanitizer ? 0 : 64;
  static constexpr std::size_t kKeptBytesAtMost = std::size_t{1024} * 1024;
  // Buffers above kLargestKept: a few, up to this many bytes in all (eight of the largest
  // messages) and this large each, given only to reserve() for a message that fits, until
  // dropLarge(). They are a fixed part of the process's bound.
  static constexpr std::size_t kLargeKeptBytesAtMost =
      kUnderAddressSanitizer ? 0 : std::size_t{32} << 20;
  static constexpr std::size_t kLargestLargeKept = std::size_t{8} << 20;
  // A kept large buffer serves a message at most this share of its size larger (a sixteenth):
  // what a message takes is counted against its connection, and a buffer much larger than it
  // asked for would count it past what it needs.
  static constexpr std::size_t kLargeSlackShare = 16;

  // `onLoop` says whether the caller runs on the loop, the only thread that may use the pool.
  // `freeLarge`, if given, frees the buffers above kLargestKept that the pool lets go of, where
  // that does not hold the loop; else they are freed at once.
  explicit BufferPool(std::function<bool()> onLoop, std::function<void(std::string)> freeLarge = {})
      : onLoop_(std::move(onLoop)), freeLarge_(std::move(freeLarge)) {}

  // An empty buffer, with the room of one kept if there is one; off the loop, a buffer of none.
  [[nodiscard]] PooledBuffer lend();
  // The room of one kept buffer, taken for good (an answer's, which comes back through adopt());
  // off the loop, or with none kept, an empty string.
  [[nodiscard]] std::string spareRoom();
  // `bytes`, made elsewhere (an answer), to come back here once done with, if worth keeping.
  [[nodiscard]] PooledBuffer adopt(std::string bytes) {
    if (bytes.capacity() <= std::string().capacity()) return {std::move(bytes), nullptr};
    return {std::move(bytes), shared_from_this()};
  }
  [[nodiscard]] std::size_t kept() const { return kept_.size(); }
  [[nodiscard]] std::size_t keptLarge() const { return large_.size(); }
  // Frees the large buffers kept: the process gives its memory back after large holdings. Those
  // that come back later (the holders' connections torn down one by one) are freed too, until a
  // large message asks for room again.
  void dropLarge();

 private:
  friend class PooledBuffer;
  [[nodiscard]] bool onLoop() const { return onLoop_(); }
  // A buffer within the string's own room has nothing to keep; a larger one than
  // kLargestLargeKept is not kept.
  [[nodiscard]] static bool worthKeeping(std::size_t capacity) {
    return capacity > std::string().capacity() && capacity <= kLargestLargeKept;
  }
  // The last buffer kept, or an empty string.
  [[nodiscard]] std::string takeKept();
  // The kept buffer at `index` of kept_.
  [[nodiscard]] std::string takeKeptAt(std::size_t index);
  // One of the last few buffers kept with room for `size` bytes (the newest first), or an empty
  // string: requests and answers differ in size, and each takes the last one given back.
  [[nodiscard]] std::string takeKeptWithRoom(std::size_t size);
  // The smallest large buffer kept with room for `size` bytes and at most a sixteenth more, or an
  // empty string.
  [[nodiscard]] std::string takeLarge(std::size_t size);
  // Keeps `buffer`'s room for a later lend(), within the bounds.
  void give(std::string buffer);
  // Lets go of `buffer`, which is not kept.
  void drop(std::string buffer);

  std::function<bool()> onLoop_;
  std::function<void(std::string)> freeLarge_;
  std::vector<std::string> kept_;
  std::size_t keptBytes_ = 0;
  std::vector<std::string> large_;
  std::size_t largeBytes_ = 0;
  bool keepLarge_ = true;
};

}  // namespace rpc
