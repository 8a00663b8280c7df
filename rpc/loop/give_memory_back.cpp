#include "rpc/loop/give_memory_back.h"

#include <cstdint>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace rpc {
namespace {

// The whole pages inside `buffer` go back to the system now; they read as zeros if touched again,
// and the C library's own bookkeeping, outside them or written after, is not disturbed.
void givePagesBack(std::string& buffer) {
#if defined(__linux__)
  if constexpr (!kSanitizerHeap) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + buffer.capacity()) & ~(page - 1);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the buffer's own pages
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
#else
  (void)buffer;
#endif
}

}  // namespace

MemoryGiveBack::~MemoryGiveBack() {
  {
    const std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void MemoryGiveBack::release(std::string buffer) {
  std::unique_lock lock(mutex_);
  if (done_) return;  // freed here, on the way out
  released_.push_back(std::move(buffer));
  wake(lock);
}

void MemoryGiveBack::request() {
  std::unique_lock lock(mutex_);
  if (done_) return;
  asked_ = true;
  wake(lock);
}

void MemoryGiveBack::wake(std::unique_lock<std::mutex>& lock) {
  if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
  lock.unlock();
  wake_.notify_one();
}

void MemoryGiveBack::serve() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return done_ || asked_ || !released_.empty(); });
    if (done_) return;
    std::vector<std::string> released = std::exchange(released_, {});
    const bool asked = std::exchange(asked_, false);
    lock.unlock();
    for (std::string& buffer : released) {
      givePagesBack(buffer);
      std::string().swap(buffer);
    }
    released = {};
    if (asked) giveBack_();
    lock.lock();
  }
}

}  // namespace rpc
