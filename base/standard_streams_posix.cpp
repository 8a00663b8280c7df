#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/standard_streams.h"

namespace base {

void prepareStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free number, which is `fd` since the lower ones are taken.
    const int placeholder = ::open("/dev/null", O_RDONLY);
    if (placeholder != fd && placeholder >= 0) ::close(placeholder);
  }
}

}  // namespace base
