// Makes the standard streams safe to write as this program does: raw bytes, and never into a
// socket that took the place of a closed stream.
#pragma once

namespace base {

// Call first thing in main.
//
// POSIX: if a standard stream is closed at start, a socket opened later would take its number and
// receive what is meant for that stream. Each closed one is held by a read-only /dev/null, so
// writes to it still fail as they would on a closed stream.
//
// Windows: the C runtime opens the three streams in text mode, which turns every line feed into
// CR LF; they are switched to binary mode so that the bytes written are the bytes meant. (The C
// runtime does not hand a closed stream's number to sockets there.)
void prepareStandardStreams();

}  // namespace base
