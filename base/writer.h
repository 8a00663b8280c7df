// A byte sink that takes each piece in one write request and completes short writes itself.
#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

namespace base {

// How much of a piece went, and what stopped the rest (nothing when all of it went).
struct WriteResult {
  std::size_t written = 0;
  std::error_code error;
};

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
  // not all), or the error that stopped it. By default one write() of the whole piece.
  virtual WriteResult writeSome(std::string_view bytes);

  // One write request for `bytes` that never waits, for callers that must not be held up:
  // `would_block` when the sink has no room now (what went is counted), `not_supported` when
  // the sink cannot promise not to wait (nothing went, and it never will), any other error
  // when the write failed. By default not supported.
  virtual WriteResult writeWithoutWaiting(std::string_view bytes);
};

inline constexpr std::errc wouldBlock = std::errc::resource_unavailable_try_again;
inline constexpr std::errc notSupported = std::errc::operation_not_supported;

// Writes to a file descriptor the writer does not own (standard output, standard error).
// Another holder may have made the descriptor non-blocking: a full pipe then means waiting for
// room, as it does for a blocking one, never a lost write. No member is read after a write
// request returns, so a write may outlive the object it was called on (a thread left stuck in
// it at exit).
class FileDescriptorWriter final : public Writer {
 public:
  explicit FileDescriptorWriter(int fd) : fd_(fd) {}
  std::error_code write(std::string_view bytes) override;
  WriteResult writeSome(std::string_view bytes) override;
  WriteResult writeWithoutWaiting(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace base
