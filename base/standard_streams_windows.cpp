#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdlib>

#include "base/standard_streams.h"

namespace base {
namespace {

// The C runtime's default answer to a call on a descriptor that is not open (a process started
// without one of its standard handles) is to end the process. Returning from the handler makes
// the call fail with EBADF instead, as a write to a closed stream fails on POSIX.
void ignoreInvalidParameter(const wchar_t* /*expression*/, const wchar_t* /*function*/,
                            const wchar_t* /*file*/, unsigned int /*line*/,
                            std::uintptr_t /*reserved*/) {}

}  // namespace

void prepareStandardStreams() {
  ::_set_invalid_parameter_handler(ignoreInvalidParameter);
  for (int fd = 0; fd <= 2; ++fd) {
    // Fails only for a stream that is not open; writes to it fail later as they should.
    (void)::_setmode(fd, _O_BINARY);
  }
}

}  // namespace base
