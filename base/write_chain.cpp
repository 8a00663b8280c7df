#include "base/write_chain.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>

#include "base/io_ring.h"

namespace base {

#ifdef CORVEL_HAVE_IO_URING

namespace {

// Pieces of one chain at most; the caller starts the rest in the next one.
constexpr unsigned kRingEntries = 128;

// What a chain asks of the kernel: completions that a successful request need not post (so that a
// chain that goes whole posts one, and wakes its watcher once), and writes at the file's position,
// which an appending write moves to the file's end as write() does.
constexpr unsigned kNeededFeatures = IORING_FEAT_CQE_SKIP | IORING_FEAT_RW_CUR_POS;

// Each write appends whatever the open file's flags say by then: another holder of it may clear
// O_APPEND, and a write of the ring's at the position would not take the position's lock that
// write() takes, so it could land on another writer's line, or under one.
constexpr int kWriteFlags = RWF_APPEND;

bool appending(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) != 0;
}

class RingChain final : public WriteChain {
 public:
  // Null where the ring cannot be had, or lacks what a chain needs.
  static std::unique_ptr<RingChain> open(int fd) {
    // Every request of a submission is taken even when one of them fails, so that the kernel does
    // not cut a chain short for that. The kernel's workers, which write to a file that cannot take
    // a write without waiting, hand each finished request back to the submitter to free; without
    // COOP_TASKRUN each hand-back interrupts it (an inter-processor interrupt a line, which costs
    // a tool call more than its write), with it the loop frees them on its next way through the
    // kernel. The completion that decides a chain is posted by the worker itself and wakes the
    // watcher. Kernels before 5.19 refuse the flags: their callers keep their threads.
    auto io = IoRing::open(kRingEntries, {IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN});
    if (!io || (io->features() & kNeededFeatures) != kNeededFeatures) return nullptr;
    std::unique_ptr<RingChain> chain(new RingChain(fd, std::move(io)));
    if (!chain->takesWriteFlags()) return nullptr;
    return chain;
  }
  RingChain(const RingChain&) = delete;
  RingChain& operator=(const RingChain&) = delete;
  // Requests still in flight are run to their end or cancelled by the kernel (IoRing): whoever
  // gives up a chain in flight keeps their bytes.
  ~RingChain() override = default;

  [[nodiscard]] int descriptor() const override { return io_->descriptor(); }

  std::size_t start(std::span<const std::string_view> pieces) override {
    if (broken_ || size_ != 0 || pieces.empty()) return 0;
    // A file that no longer appends is written to by write(): with the flag gone, another holder's
    // writes land at the shared position, and only those that take its lock miss each other. One
    // look a chain, whatever its length.
    if (!appending(fd_)) return 0;
    const std::size_t count = std::min<std::size_t>(pieces.size(), kRingEntries);
    ++generation_;
    for (std::size_t i = 0; i < count; ++i) {
      io_uring_sqe* sqe = io_uring_get_sqe(&io_->ring());
      // A longer piece goes in part, which reads as a short write.
      sizes_[i] = static_cast<unsigned>(std::min<std::size_t>(pieces[i].size(), 1U << 30));
      io_uring_prep_write(sqe, fd_, pieces[i].data(), sizes_[i], static_cast<__u64>(-1));
      sqe->rw_flags = kWriteFlags;
      sqe->user_data = (generation_ << 32) | i;
      // Only the last request posts its success; one that fails posts its failure, and the kernel
      // then cancels the rest without a word.
      if (i + 1 < count) sqe->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
    }
    const int submitted = io_uring_submit(&io_->ring());
    if (submitted <= 0) {
      // Nothing went; the requests may still sit in the queue, so the ring is not entered again.
      broken_ = true;
      return 0;
    }
    // Fewer than all: the kernel had no room for the rest, which stay queued and would be sent
    // with the next entry; the ring is not used for another chain. The last request taken does
    // not post its success, so the chain is decided only if one of them fails.
    if (static_cast<std::size_t>(submitted) < count) broken_ = true;
    size_ = static_cast<std::size_t>(submitted);
    return size_;
  }

  std::optional<RunResult> reap() override {
    std::optional<RunResult> outcome;
    io_uring_cqe* cqe = nullptr;
    unsigned seen = 0;
    unsigned head = 0;
    io_uring_for_each_cqe(&io_->ring(), head, cqe) {
      ++seen;
      if (!outcome) outcome = decide(cqe->user_data, cqe->res);
    }
    io_uring_cq_advance(&io_->ring(), seen);
    if (outcome) size_ = 0;
    return outcome;
  }

  std::optional<RunResult> reapWithin(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto outcome = reap()) return outcome;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= decltype(left)::zero()) return std::nullopt;
      const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      __kernel_timespec wait{.tv_sec = nanoseconds / 1'000'000'000,
                             .tv_nsec = nanoseconds % 1'000'000'000};
      io_uring_cqe* cqe = nullptr;
      const int waited = io_uring_wait_cqe_timeout(&io_->ring(), &cqe, &wait);
      if (waited < 0 && waited != -ETIME && waited != -EINTR) {
        std::this_thread::sleep_until(deadline);  // the ring cannot be waited on: do not spin
        return reap();
      }
    }
  }

 private:
  RingChain(int fd, std::unique_ptr<IoRing> io) : fd_(fd), io_(std::move(io)) {}

  // Whether the kernel takes kWriteFlags on the ring's writes, asked with a write of nothing (which
  // a kernel that does not refuses with EINVAL or EOPNOTSUPP). The ring is still empty.
  bool takesWriteFlags() {
    io_uring_sqe* sqe = io_uring_get_sqe(&io_->ring());
    io_uring_prep_write(sqe, fd_, "", 0, static_cast<__u64>(-1));
    sqe->rw_flags = kWriteFlags;
    if (io_uring_submit_and_wait(&io_->ring(), 1) != 1) return false;
    io_uring_cqe* cqe = nullptr;
    int waited = 0;
    while ((waited = io_uring_wait_cqe(&io_->ring(), &cqe)) == -EINTR) {
    }
    if (waited < 0) return false;
    const bool taken = cqe->res >= 0;
    io_uring_cqe_seen(&io_->ring(), cqe);
    return taken;
  }

  // A completion of the chain in flight decides it when it is a failure (a success posts only for
  // the last piece). Those of an earlier chain, and the cancellations some kernels still post,
  // are passed over.
  [[nodiscard]] std::optional<RunResult> decide(std::uint64_t userData, int result) const {
    const std::uint64_t index = userData & 0xffffffffU;
    if ((userData >> 32) != generation_ || index >= size_ || result == -ECANCELED) {
      return std::nullopt;
    }
    const bool whole = result >= 0 && static_cast<unsigned>(result) == sizes_[index];
    const bool last = index + 1 == size_;
    if (whole && !last) return std::nullopt;
    RunResult run{.piecesWritten = index, .stopped = {}};
    if (whole) {
      run.piecesWritten = size_;
    } else if (result >= 0) {
      run.stopped.written = static_cast<std::size_t>(result);
    } else {
      run.stopped.error = {-result, std::generic_category()};
    }
    return run;
  }

  int fd_;
  std::unique_ptr<IoRing> io_;
  std::uint64_t generation_ = 0;
  std::size_t size_ = 0;  // pieces of the chain in flight; 0: none
  std::array<unsigned, kRingEntries> sizes_{};
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<WriteChain> WriteChain::openRing(int fd) {
  return RingChain::open(fd);
}

#else  // Windows, or a system without liburing: the callers keep their threads

std::unique_ptr<WriteChain> WriteChain::openRing(int) {
  return nullptr;
}

#endif

}  // namespace base
