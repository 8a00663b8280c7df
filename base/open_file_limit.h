// The process's limit on open descriptors, which bounds how many connections it can hold.
#pragma once

#include <cstddef>
#include <optional>

namespace base {

// Raises the soft limit on open descriptors to the hard limit, so that idle connections do not
// fill a table that the system would let the process enlarge. Failures are ignored (the soft
// limit then stays). Nothing to do on Windows, which has no such limit for sockets.
void raiseOpenFileLimit() noexcept;

// The soft limit on open descriptors; none where there is no such limit (Windows, or unlimited).
[[nodiscard]] std::optional<std::size_t> openFileLimit() noexcept;

}  // namespace base
