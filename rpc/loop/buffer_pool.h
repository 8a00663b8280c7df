// Buffers for the request messages and answers of one event loop. A call's request and its answer
// each take a buffer about the size of its message, and a burst of calls holds dozens at once:
// more than the C library's per-thread cache keeps, so that each would take its slower paths.
// Freed buffers are kept here, up to a bound, and handed out again. Loop only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/sanitizer.h"

namespace rpc {

class BufferPool {
 public:
  // Larger buffers, and buffers past these bounds, go back to the C library. Under
  // AddressSanitizer none is kept.
  static constexpr std::size_t largestKept = std::size_t{64} * 1024;
  static constexpr std::size_t keptAtMost = underAddressSanitizer ? 0 : 64;
  static constexpr std::size_t keptBytesAtMost = std::size_t{1024} * 1024;

  // An empty buffer, with the room of one kept if there is one.
  [[nodiscard]] std::string take();
  // Keeps `buffer`'s room for a later take(), within the bounds.
  void give(std::string buffer);
  [[nodiscard]] std::size_t kept() const { return kept_.size(); }

 private:
  std::vector<std::string> kept_;
  std::size_t keptBytes_ = 0;
};

}  // namespace rpc
