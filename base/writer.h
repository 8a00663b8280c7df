// A byte sink that takes each piece in one write request and completes short writes itself.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

namespace base {

// How much of a piece went, and what stopped the rest (nothing when all of it went). A piece can
// go in part and then fail (a pipe whose reader left, a full disk): `written` counts the part.
struct WriteResult {
  std::size_t written = 0;
  std::error_code error;
};

// What became of a run of pieces: the first `piecesWritten` went in full, in order; the next one
// stopped the run as `stopped` says (nothing after it was written). With every piece written in
// full, `stopped` holds no error.
struct RunResult {
  std::size_t piecesWritten = 0;
  WriteResult stopped;
};

class WriteChain;

class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  virtual ~Writer() = default;

  // Writes all of `bytes`, waiting as long as the sink needs, or reports the error that stopped it
  // (the rest is dropped).
  virtual std::error_code write(std::string_view bytes) = 0;

  // One write request for `bytes`, waiting until the sink takes some: how much it took (perhaps
  // not all), and the error that stopped it, if one did. By default one write() of the whole
  // piece, which counts as nothing written when it fails.
  virtual WriteResult writeSome(std::string_view bytes);

  // One write request for `bytes` that never waits, for callers that must not be held up:
  // `would_block` when the sink has no room now (what went is counted), `not_supported` when
  // the sink cannot promise not to wait (nothing went, and it never will), any other error
  // when the write failed. By default not supported.
  virtual WriteResult writeWithoutWaiting(std::string_view bytes);

  // writeWithoutWaiting for each piece in turn, one write request each, up to the first that does
  // not go whole; sinks may take the requests of a run for less than one system call each.
  virtual RunResult writeEachWithoutWaiting(std::span<const std::string_view> pieces);

  // Whether a write that may wait returns about at once all the same, so that a caller that must
  // not be held up may make it: a regular file on a local disk file system, whose buffered writes
  // go to the page cache (and fail at once when the disk is full). Asks the system each time.
  // False by default.
  [[nodiscard]] virtual bool writesPromptly() const;

  // Writes that may wait, for a caller that must not (see WriteChain), where the sink has them: to
  // the same sink as this writer's own writes, so the caller lets only one of the two write at a
  // time. None by default.
  virtual std::unique_ptr<WriteChain> openChain();
};

inline constexpr std::errc kWouldBlock = std::errc::resource_unavailable_try_again;
inline constexpr std::errc kNotSupported = std::errc::operation_not_supported;

}  // namespace base
