#include "base/writer.h"

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace base {

std::error_code FileDescriptorWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    constexpr std::size_t maxChunk = 1U << 30;
    const int written =
        ::_write(fd_, bytes.data(),
                 static_cast<unsigned>(bytes.size() < maxChunk ? bytes.size() : maxChunk));
#else
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
#endif
    if (written < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace base
