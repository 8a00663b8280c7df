// Giving back to the system what the C library keeps of freed memory.
#pragma once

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

}  // namespace rpc
