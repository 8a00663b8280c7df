/*
 * Reads the process's soft descriptor limit and raises it through getrlimit and setrlimit; a
 * failed read changes nothing.
 */
#include <sys/resource.h>

#include "base/open_file_limit.h"

namespace base {

void raiseOpenFileLimit() noexcept {
  rlimit limit{};
  // A soft limit already at the hard one needs no call.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);  // refused: the soft limit stays as it was
}

std::optional<std::size_t> openFileLimit() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace base
