/*
 * Fallbacks that let a sink override only write(): waiting calls go through it, and non-waiting
 * ones are refused.
 */
#include "base/writer.h"

#include "base/write_chain.h"

namespace base {

WriteResult Writer::writeSome(std::string_view bytes) {
  const std::error_code error = write(bytes);
  return {error ? 0 : bytes.size(), error};
}

WriteResult Writer::writeWithoutWaiting(std::string_view) {
  return {0, std::make_error_code(kNotSupported)};
}

RunResult Writer::writeEachWithoutWaiting(std::span<const std::string_view> pieces) {
  RunResult run;
  for (; run.piecesWritten < pieces.size(); ++run.piecesWritten) {
    run.stopped = writeWithoutWaiting(pieces[run.piecesWritten]);
    // Returning before the increment leaves piecesWritten at 2 when the third piece fails.
    if (run.stopped.error) return run;
  }
  // An empty span gets here without an error, even if the sink supports no such writes.
  return run;
}

bool Writer::writesPromptly() const {
  return false;
}

std::unique_ptr<WriteChain> Writer::openChain() {
  return nullptr;
}

}  // namespace base
