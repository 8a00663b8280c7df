#include "base/open_file_limit.h"

namespace base {

// Sockets are handles, not C runtime descriptors: no table to enlarge.
void raiseOpenFileLimit() noexcept {}

std::optional<std::size_t> openFileLimit() noexcept {
  return std::nullopt;
}

}  // namespace base
