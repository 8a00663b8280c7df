// Several write requests to one file descriptor for the price of one system call (Linux io_uring).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include "base/writer.h"

namespace base {

// One io_uring, used by the thread that made it. Each piece is one write request that never waits
// (RWF_NOWAIT), and the requests are linked, so the kernel runs them one after the other and
// cancels the rest at the first that does not go in full: a later piece can never overtake an
// earlier one, and no call ever waits for the file, since a write that would wait fails instead.
class WriteRing {
 public:
  // Null where io_uring cannot be had (Windows, an old kernel, a seccomp filter, a sysctl that
  // turns it off).
  static std::unique_ptr<WriteRing> open();
  WriteRing(const WriteRing&) = delete;
  WriteRing& operator=(const WriteRing&) = delete;
  ~WriteRing();

  // The thread that opened it; only that thread may call write().
  [[nodiscard]] std::thread::id owner() const { return owner_; }

  // Writes the pieces to `fd` as above. A piece that would have to wait, and one the file cannot
  // take without waiting, both stop the run with `kWouldBlock` and nothing of them written: one
  // plain write request tells the two apart (see FileDescriptorWriter).
  RunResult write(int fd, std::span<const std::string_view> pieces);

 private:
  struct Ring;
  explicit WriteRing(std::unique_ptr<Ring> ring);

  std::unique_ptr<Ring> ring_;
  std::thread::id owner_;
};

}  // namespace base
