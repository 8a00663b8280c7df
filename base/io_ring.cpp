/*
 * Tries the flag sets in order on one ring object, so an earlier set wins over a later one.
 */
#include "base/io_ring.h"

#ifdef CORVEL_HAVE_IO_URING

namespace base {

std::unique_ptr<IoRing> IoRing::open(unsigned entries, std::initializer_list<unsigned> setups) {
  std::unique_ptr<IoRing> ring(new IoRing());
  for (const unsigned flags : setups) {
    // Fresh for each try, since the kernel writes its answers into it.
    io_uring_params params{};
    params.flags = flags;
    if (io_uring_queue_init_params(entries, &ring->ring_, &params) >= 0) {
      ring->open_ = true;
      ring->features_ = params.features;
      return ring;
    }
  }
  return nullptr;
}

IoRing::~IoRing() {
  if (open_) io_uring_queue_exit(&ring_);
}

}  // namespace base

#endif
