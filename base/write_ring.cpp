#include "base/write_ring.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/io_ring.h"

namespace base {

#ifdef CORVEL_HAVE_IO_URING

namespace {

// Requests submitted together; a longer run goes in several submissions, one after the other.
constexpr unsigned kRingEntries = 64;

// Results that mean "the file would have had to wait, or cannot say": nothing of the piece went.
bool refusal(int result) {
  return result == -EAGAIN || result == -EOPNOTSUPP || result == -EINVAL || result == -EINTR ||
         result == -ECANCELED;
}

}  // namespace

struct WriteRing::Ring {
  std::unique_ptr<IoRing> io;
  bool broken = false;  // a submission went wrong: the ring is not used again
};

std::unique_ptr<WriteRing> WriteRing::open() {
  // One issuer whose completions are run only when it asks for them: the cheapest way through the
  // kernel, since the linked requests then run in the submitter's own system call. Older kernels
  // refuse the flags; they get a plain ring.
  auto io =
      IoRing::open(kRingEntries, {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN, 0});
  if (!io) return nullptr;
  return std::unique_ptr<WriteRing>(new WriteRing(std::make_unique<Ring>(Ring{std::move(io)})));
}

RunResult WriteRing::write(int fd, std::span<const std::string_view> pieces) {
  RunResult run;
  io_uring& ring = ring_->io->ring();
  while (run.piecesWritten < pieces.size()) {
    if (ring_->broken) {
      run.stopped.error = std::make_error_code(kWouldBlock);
      return run;
    }
    const auto part =
        pieces.subspan(run.piecesWritten)
            .first(std::min<std::size_t>(kRingEntries, pieces.size() - run.piecesWritten));
    for (std::size_t i = 0; i < part.size(); ++i) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      // A longer piece goes in part, which reads as a short write.
      const auto size = static_cast<unsigned>(std::min<std::size_t>(part[i].size(), 1U << 30));
      io_uring_prep_write(sqe, fd, part[i].data(), size, static_cast<__u64>(-1));
      sqe->rw_flags = RWF_NOWAIT;
      sqe->user_data = i;
      if (i + 1 < part.size()) sqe->flags |= IOSQE_IO_LINK;
    }
    const int submitted = io_uring_submit_and_wait(&ring, static_cast<unsigned>(part.size()));
    // A failed submission took none of them; fewer than all leaves the rest in the queue, never
    // to go, since the ring is not used again.
    if (submitted < 0 || static_cast<std::size_t>(submitted) < part.size()) ring_->broken = true;
    const std::size_t expected = submitted < 0 ? 0 : static_cast<std::size_t>(submitted);

    std::array<int, kRingEntries> results{};
    results.fill(-ECANCELED);
    for (std::size_t seen = 0; seen < expected;) {
      io_uring_cqe* cqe = nullptr;
      const int waited = io_uring_wait_cqe(&ring, &cqe);
      if (waited == -EINTR) continue;
      if (waited < 0) {
        ring_->broken = true;
        break;
      }
      if (cqe->user_data < part.size()) results[cqe->user_data] = cqe->res;
      io_uring_cqe_seen(&ring, cqe);
      ++seen;
    }

    for (std::size_t i = 0; i < part.size(); ++i, ++run.piecesWritten) {
      const int result = results[i];
      if (result >= 0 && static_cast<std::size_t>(result) == part[i].size()) continue;
      if (result >= 0) {
        run.stopped = {static_cast<std::size_t>(result), std::make_error_code(kWouldBlock)};
      } else if (refusal(result)) {
        run.stopped = {0, std::make_error_code(kWouldBlock)};
      } else {
        run.stopped = {0, {-result, std::generic_category()}};
      }
      return run;
    }
  }
  return run;
}

#else  // Windows, or a system without liburing: every run goes piece by piece

struct WriteRing::Ring {};

std::unique_ptr<WriteRing> WriteRing::open() {
  return nullptr;
}

RunResult WriteRing::write(int, std::span<const std::string_view>) {
  return {.piecesWritten = 0, .stopped = {0, std::make_error_code(kWouldBlock)}};
}

#endif

WriteRing::WriteRing(std::unique_ptr<Ring> ring)
    : ring_(std::move(ring)), owner_(std::this_thread::get_id()) {}

WriteRing::~WriteRing() = default;

}  // namespace base
