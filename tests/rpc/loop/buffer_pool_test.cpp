#include "rpc/loop/buffer_pool.h"

#include <gtest/gtest.h>

#include <string>

namespace rpc {
namespace {

std::string withRoom(std::size_t room) {
  std::string buffer;
  buffer.reserve(room);
  buffer.assign(10, 'x');
  return buffer;
}

TEST(BufferPool, KeepsRoomWithinItsBounds) {
  if (BufferPool::keptAtMost == 0) GTEST_SKIP() << "nothing is kept under AddressSanitizer";
  struct Case {
    const char* name;
    std::size_t room;
    bool kept;
  };
  for (const auto& [name, room, kept] : {
           Case{"a string's own room", 10, false},
           Case{"one message's room", 1400, true},
           Case{"the largest kept", BufferPool::largestKept, true},
           Case{"larger", BufferPool::largestKept + 1, false},
       }) {
    BufferPool pool;
    pool.give(withRoom(room));
    EXPECT_EQ(pool.kept(), kept ? 1u : 0u) << name;
    const std::string taken = pool.take();
    EXPECT_TRUE(taken.empty()) << name;
    if (kept) {
      EXPECT_GE(taken.capacity(), room) << name;
    }
    EXPECT_EQ(pool.kept(), 0u) << name;
  }
}

TEST(BufferPool, KeepsAtMostItsCountAndItsBytes) {
  if (BufferPool::keptAtMost == 0) GTEST_SKIP() << "nothing is kept under AddressSanitizer";
  BufferPool byCount;
  for (std::size_t i = 0; i < BufferPool::keptAtMost + 5; ++i)
    byCount.give(withRoom(1000));
  EXPECT_EQ(byCount.kept(), BufferPool::keptAtMost);

  BufferPool byBytes;
  const std::size_t fit = BufferPool::keptBytesAtMost / BufferPool::largestKept;
  for (std::size_t i = 0; i < fit + 3; ++i)
    byBytes.give(withRoom(BufferPool::largestKept));
  EXPECT_LE(byBytes.kept(), fit);
  EXPECT_GE(byBytes.kept(), fit - 1);
  // What was taken frees its share of the bound.
  const std::size_t full = byBytes.kept();
  (void)byBytes.take();
  byBytes.give(withRoom(BufferPool::largestKept));
  EXPECT_EQ(byBytes.kept(), full);
}

}  // namespace
}  // namespace rpc
