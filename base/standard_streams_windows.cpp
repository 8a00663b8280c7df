#include "base/standard_streams.h"

namespace base {

// The C runtime does not hand a closed standard stream's number to sockets on Windows.
void reserveStandardStreams() {}

}  // namespace base
