// Write requests that may wait, started by a caller that must not (an event loop) and completed by
// the kernel on its own (Linux io_uring).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/writer.h"

namespace base {

// One chain at a time: its pieces go in order, one write request each, and each starts only once
// the one before it went in full, so the first that does not stops the chain and nothing after it
// is written. Starting never waits for the file; the kernel writes the pieces itself or in
// workers of its own, and the chain's descriptor turns readable once there is news of it.
class WriteChain {
 public:
  WriteChain() = default;
  WriteChain(const WriteChain&) = delete;
  WriteChain& operator=(const WriteChain&) = delete;
  virtual ~WriteChain() = default;

  // Readable (poll, epoll) once the chain in flight may be decided; for an event loop to watch.
  [[nodiscard]] virtual int descriptor() const = 0;

  // Starts a chain of the first pieces, as many as it takes at once, and tells how many: 0 when it
  // could not start one, and then nothing went. Only while no chain is in flight; the pieces'
  // bytes must stay as they are until reap() has given this chain's outcome.
  [[nodiscard]] virtual std::size_t start(std::span<const std::string_view> pieces) = 0;

  // The outcome of the chain in flight once it is decided, nothing before; never waits. The first
  // `piecesWritten` went in full; with fewer than all, the next one stopped the chain: an error
  // says why, and `stopped.written` how much of that piece went (with no error a short write,
  // whose rest may go in a request of its own).
  [[nodiscard]] virtual std::optional<RunResult> reap() = 0;

  // As reap(), waiting up to `timeout` for the chain to be decided.
  [[nodiscard]] virtual std::optional<RunResult> reapWithin(std::chrono::milliseconds timeout) = 0;

  // A chain on an io_uring of its own that appends to `fd`, a regular file opened for appending,
  // each write at the file's end even should another holder of the open file clear O_APPEND while
  // the chain is in flight; once the flag is seen gone, no chain starts. Null where io_uring, or
  // what the chain needs of it (appending writes among them), cannot be had (Windows, an old
  // kernel, a seccomp filter, qemu-user). `fd` must outlive the chain.
  static std::unique_ptr<WriteChain> openRing(int fd);
};

}  // namespace base
