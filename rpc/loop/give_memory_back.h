// Giving back to the system what the C library keeps of freed memory.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

// One heap for every thread, asked for before the process starts any: the C library would give
// each thread that allocates (the large calls' threads) a heap of its own, whose top it never
// gives back when asked to trim, only the main heap's. After large calls of many small pieces
// (a map of thousands of headers) tens of MiB stayed resident in them for good.
inline void shareOneHeap() {
#if defined(__GLIBC__)
  if constexpr (!kSanitizerHeap) mallopt(M_ARENA_MAX, 1);
#endif
}

// Gives memory back on a thread of its own, started on first use: after a large holding, giving
// back walks hundreds of MiB for tens of milliseconds, which the loop must not wait for. One
// give-back at a time, from whichever thread asks. Callable from any thread.
//
// The walk holds the C library's lock on the heap it trims, which the loop needs whenever its
// own caches do not serve an allocation. So the large buffers the loop lets go of come here
// too, and each gives its pages back before it is freed, without that lock: the walk and the
// C library's own trimming of the heap's top in free() then find little left to do.
class MemoryGiveBack {
 public:
  // `giveBack` is what each give-back does.
  explicit MemoryGiveBack(std::function<void()> giveBack = giveMemoryBack)
      : giveBack_(std::move(giveBack)) {}
  MemoryGiveBack(const MemoryGiveBack&) = delete;
  MemoryGiveBack& operator=(const MemoryGiveBack&) = delete;
  // A give-back under way completes; one only asked for is not done (the process is ending).
  ~MemoryGiveBack();

  // Frees `buffer` on the give-back's thread, its pages given back first; returns at once.
  void release(std::string buffer);
  // Asks for a give-back soon, after the buffers released so far, and returns at once. Asks that
  // come while one waits are done with it.
  void request();

 private:
  void serve();
  void wake(std::unique_lock<std::mutex>& lock);

  const std::function<void()> giveBack_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> released_;
  bool asked_ = false;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace rpc
