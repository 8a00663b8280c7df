// Keeps descriptors 0, 1 and 2 from being reused while the standard streams are closed.
#pragma once

namespace base {

// If a standard stream is closed at start, a socket opened later would take its number and
// receive what is meant for that stream. Each closed one is held by a read-only /dev/null, so
// writes to it still fail as they would on a closed stream. Call first thing in main.
void reserveStandardStreams();

}  // namespace base
