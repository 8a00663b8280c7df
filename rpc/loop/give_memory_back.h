// Giving back to the system what the C library keeps of freed memory.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// After a header of the C library's, which says whether it is glibc.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/sanitizer.h"

namespace rpc {

// The C library keeps freed memory for later use, which after large holdings would stay resident
// for good. Under a sanitizer with a heap of its own the C library's holds nothing to give, and
// trimming it from several threads races its lazy start (glibc then aborts a thread at its exit):
// nothing is done there.
inline void giveMemoryBack() {
#if defined(__GLIBC__)
  if constexpr (!kSanitizerHeap) malloc_trim(0);
#endif
}

// Gives memory back on a thread of its own, started on first use: after a large holding it walks
// hundreds of MiB for tens of milliseconds, which the loop must not wait for. One give-back at a
// time, from whichever thread asks. Callable from any thread.
class MemoryGiveBack {
 public:
  // `giveBack` is what each give-back does.
  explicit MemoryGiveBack(std::function<void()> giveBack = giveMemoryBack)
      : giveBack_(std::move(giveBack)) {}
  MemoryGiveBack(const MemoryGiveBack&) = delete;
  MemoryGiveBack& operator=(const MemoryGiveBack&) = delete;
  // A give-back under way completes; one only asked for is not done (the process is ending).
  ~MemoryGiveBack();

  // Asks for a give-back soon, and returns at once. `freed` (buffers the caller is done with) is
  // freed on the give-back's thread first, so that what it held goes back with the rest. Asks
  // that come while one waits are done with it.
  void request(std::vector<std::string> freed = {});

 private:
  void serve();

  const std::function<void()> giveBack_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> freed_;
  bool asked_ = false;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace rpc
