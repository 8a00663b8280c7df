// The one io_uring set-up of base/'s writers (WriteRing, WriteChain): liburing where it can be
// had, and a ring opened with the first set of flags the kernel takes. For base/'s own sources,
// whose library has liburing's headers; nothing outside base/ includes this.
#pragma once

#if __has_include(<liburing.h>)
#include <liburing.h>
#define CORVEL_HAVE_IO_URING 1
#endif

#ifdef CORVEL_HAVE_IO_URING

#include <initializer_list>
#include <memory>

namespace base {

// An io_uring, closed when it goes: requests still in flight are then run to their end or
// cancelled by the kernel, which may still read their bytes, so whoever gives up a ring with
// requests in flight keeps those.
class IoRing {
 public:
  // A ring of `entries` submission entries, set up with the first of `setups` (io_uring_params
  // flags) the kernel takes: older kernels refuse newer flags. Null when it takes none (an old
  // kernel, a seccomp filter, a sysctl that turns io_uring off).
  static std::unique_ptr<IoRing> open(unsigned entries, std::initializer_list<unsigned> setups);
  IoRing(const IoRing&) = delete;
  IoRing& operator=(const IoRing&) = delete;
  ~IoRing();

  [[nodiscard]] io_uring& ring() { return ring_; }
  [[nodiscard]] int descriptor() const { return ring_.ring_fd; }
  // What the kernel said the ring has (IORING_FEAT_*).
  [[nodiscard]] unsigned features() const { return features_; }

 private:
  IoRing() = default;

  io_uring ring_{};
  bool open_ = false;  // made: a ring that failed to be made has no descriptor of its own to close
  unsigned features_ = 0;
};

}  // namespace base

#endif
