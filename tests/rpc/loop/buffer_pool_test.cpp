#include "rpc/loop/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rpc {
namespace {

// The ten bytes fit in the room reserved, so the capacity stays, and a buffer that was lent
// without being cleared would show them.
std::string withRoom(std::size_t room) {
  std::string buffer;
  buffer.reserve(room);
  buffer.assign(10, 'x');
  return buffer;
}

// A pool used by one thread only.
bool onOneThread() {
  return true;
}

// Gives `buffer` back as a buffer lent by `pool` does when it is done with.
void giveBack(const std::shared_ptr<BufferPool>& pool, std::string buffer) {
  (void)pool->adopt(std::move(buffer));
}

TEST(BufferPool, KeepsRoomWithinItsBounds) {
  if (BufferPool::kKeptAtMost == 0) GTEST_SKIP() << "nothing is kept under AddressSanitizer";
  struct Case {
    const char* name;
    std::size_t room;
    bool kept;
  };
  for (const auto& [name, room, kept] : {
           Case{"a string's own room", 10, false},
           Case{"one message's room", 1400, true},
           Case{"the largest kept", BufferPool::kLargestKept, true},
           Case{"larger", BufferPool::kLargestKept + 1, false},
       }) {
    // A pool of its own for each case, so the count can only be 0 or 1.
    const auto pool = std::make_shared<BufferPool>(onOneThread);
    giveBack(pool, withRoom(room));
    EXPECT_EQ(pool->kept(), kept ? 1u : 0u) << name;
    const PooledBuffer taken = pool->lend();
    EXPECT_TRUE(taken.bytes().empty()) << name;
    if (kept) {
      // At least, not exactly: reserve() may give a string more room than was asked for.
      EXPECT_GE(taken.bytes().capacity(), room) << name;
    }
    EXPECT_EQ(pool->kept(), 0u) << name;
  }
}

TEST(BufferPool, KeepsAtMostItsCountAndItsBytes) {
  if (BufferPool::kKeptAtMost == 0) GTEST_SKIP() << "nothing is kept under AddressSanitizer";
  const auto byCount = std::make_shared<BufferPool>(onOneThread);
  for (std::size_t i = 0; i < BufferPool::kKeptAtMost + 5; ++i)
    giveBack(byCount, withRoom(1000));
  EXPECT_EQ(byCount->kept(), BufferPool::kKeptAtMost);

  const auto byBytes = std::make_shared<BufferPool>(onOneThread);
  const std::size_t fit = BufferPool::kKeptBytesAtMost / BufferPool::kLargestKept;
  for (std::size_t i = 0; i < fit + 3; ++i)
    giveBack(byBytes, withRoom(BufferPool::kLargestKept));
  EXPECT_LE(byBytes->kept(), fit);
  EXPECT_GE(byBytes->kept(), fit - 1);
  // What was taken frees its share of the bound.
  const std::size_t full = byBytes->kept();
  {
    PooledBuffer lent = byBytes->lend();
    const std::string taken = std::move(lent.bytes());
  }
  giveBack(byBytes, withRoom(BufferPool::kLargestKept));
  EXPECT_EQ(byBytes->kept(), full);
}

// A lent buffer goes back by itself when it is destroyed or assigned over on the loop, and only
// there; one whose bytes were moved out, or one destroyed off the loop, is freed.
TEST(BufferPool, ALentBufferGoesBackOnlyWhenDoneWithOnTheLoop) {
  if (BufferPool::kKeptAtMost == 0) GTEST_SKIP() << "nothing is kept under AddressSanitizer";
  bool onLoop = true;
  const auto pool = std::make_shared<BufferPool>([&onLoop] { return onLoop; });
  const auto lentWithRoom = [&pool] {
    PooledBuffer buffer = pool->lend();
    buffer.bytes() = withRoom(1000);
    return buffer;
  };
  { const PooledBuffer destroyed = lentWithRoom(); }
  EXPECT_EQ(pool->kept(), 1u) << "destroyed on the loop";
  {
    PooledBuffer assigned = lentWithRoom();  // takes the one kept
    EXPECT_EQ(pool->kept(), 0u);
    assigned = PooledBuffer();
    EXPECT_EQ(pool->kept(), 1u) << "assigned over on the loop";
    PooledBuffer moved = lentWithRoom();
    PooledBuffer to = std::move(moved);
    EXPECT_EQ(pool->kept(), 0u) << "moved: still lent";
  }
  EXPECT_EQ(pool->kept(), 1u) << "a moved buffer goes back once";
  {
    PooledBuffer lent = lentWithRoom();
    const std::string taken = std::move(lent.bytes());
  }
  EXPECT_EQ(pool->kept(), 0u) << "its bytes moved out for good";
  {
    PooledBuffer lent = lentWithRoom();
    onLoop = false;
  }
  EXPECT_EQ(pool->kept(), 0u) << "destroyed off the loop";
  onLoop = true;
  { const PooledBuffer destroyed = lentWithRoom(); }
  onLoop = false;
  { const PooledBuffer offLoop = pool->lend(); }
  EXPECT_EQ(pool->kept(), 1u) << "off the loop, nothing is lent from the pool";
}

// A request's buffer too small for its message takes a kept one that has the room, where the last
// few given back hold one, rather than a new one: requests and answers of different sizes take
// turns in the pool.
TEST(BufferPool, ReserveTakesAKeptBufferWithRoom) {
  if (BufferPool::kKeptAtMost == 0) GTEST_SKIP() << "nothing is kept under AddressSanitizer";
  const auto pool = std::make_shared<BufferPool>([] { return true; });
  giveBack(pool, withRoom(2000));
  giveBack(pool, withRoom(100));  // the last given back: lent first
  PooledBuffer buffer = pool->lend();
  ASSERT_LT(buffer.bytes().capacity(), 1000u);
  buffer.bytes() = "kept bytes";
  buffer.reserve(1000);
  EXPECT_GE(buffer.bytes().capacity(), 2000u) << "a new one would have room for 1000 exactly";
  EXPECT_EQ(buffer.bytes(), "kept bytes");
  EXPECT_EQ(pool->kept(), 1u) << "the small one went back";
}

// Assigned over by an empty one, a buffer gives up its room, also one of no pool and one whose
// pool cannot take it back: a long-lived owner (a call made new) must not keep its last message.
TEST(BufferPool, ABufferAssignedOverGivesUpItsRoom) {
  for (const bool pooledOffLoop : {false, true}) {
    SCOPED_TRACE(pooledOffLoop ? "of a pool, off the loop" : "of no pool");
    const auto pool = std::make_shared<BufferPool>([] { return false; });
    PooledBuffer buffer(withRoom(1000), pooledOffLoop ? pool : nullptr);
    buffer = PooledBuffer();
    EXPECT_LT(buffer.bytes().capacity(), 1000u);
  }
}

}  // namespace
}  // namespace rpc

namespace rpc {
namespace {

// Large buffers come back for reserve() only, the smallest that fits first, within their bound.
TEST(BufferPool, KeepsLargeBuffersForMessagesThatFit) {
  if (BufferPool::kKeptAtMost == 0) GTEST_SKIP() << "nothing is kept under AddressSanitizer";
  constexpr std::size_t kMib = std::size_t{1} << 20;
  const auto pool = std::make_shared<BufferPool>(onOneThread);
  // The larger goes in first, so taking the first that fits would pick 4 MiB below and not 1 MiB.
  giveBack(pool, withRoom(4 * kMib));
  giveBack(pool, withRoom(1 * kMib));
  EXPECT_EQ(pool->keptLarge(), 2u);
  EXPECT_EQ(pool->kept(), 0u);
  EXPECT_EQ(pool->lend().bytes().capacity(), std::string().capacity()) << "not lent as a small one";

  PooledBuffer buffer = pool->lend();
  buffer.bytes() = "held";
  // Both kept buffers fit. The 1 MiB one is taken whole, with its full capacity, and the bytes
  // already written move over to it.
  buffer.reserve(kMib - 100);
  EXPECT_EQ(buffer.bytes().capacity(), kMib) << "the smallest that fits";
  EXPECT_EQ(buffer.bytes(), "held");
  EXPECT_EQ(pool->keptLarge(), 1u);
  // The address alone, to tell the same memory again.
  const auto room = reinterpret_cast<std::uintptr_t>(buffer.bytes().data());
  buffer = PooledBuffer();
  EXPECT_EQ(pool->keptLarge(), 2u) << "back when done with";
  PooledBuffer again = pool->lend();
  again.reserve(kMib);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again.bytes().data()), room)
      << "the same memory, mapped and cleared once";

  PooledBuffer larger = pool->lend();
  // `again` holds the 1 MiB buffer, so only 4 MiB is kept, too small for 5; it stays in the pool.
  larger.reserve(5 * kMib);
  EXPECT_GE(larger.bytes().capacity(), 5 * kMib) << "none fits: room of its own";
  EXPECT_EQ(pool->keptLarge(), 1u);

  const auto bounded = std::make_shared<BufferPool>(onOneThread);
  // Offers more than the bound on bytes allows; the surplus is freed.
  for (int i = 0; i < 10; ++i)
    giveBack(bounded, withRoom(BufferPool::kLargestLargeKept));
  EXPECT_EQ(bounded->keptLarge(),
            BufferPool::kLargeKeptBytesAtMost / BufferPool::kLargestLargeKept);
  // One byte over the largest size is refused whatever space is left.
  giveBack(bounded, withRoom(BufferPool::kLargestLargeKept + 1));
  EXPECT_EQ(bounded->keptLarge(),
            BufferPool::kLargeKeptBytesAtMost / BufferPool::kLargestLargeKept);
  // Also stops the keeping of large buffers, until reserve() next asks for more than kLargestKept.
  bounded->dropLarge();
  EXPECT_EQ(bounded->keptLarge(), 0u) << "given back with the process's memory";
  giveBack(bounded, withRoom(BufferPool::kLargestLargeKept));
  EXPECT_EQ(bounded->keptLarge(), 0u) << "and those that come back after";
  PooledBuffer asking = bounded->lend();
  // The smallest request that counts as large. Nothing is kept to serve it, but it turns the
  // keeping on again.
  asking.reserve(BufferPool::kLargestKept + 1);
  giveBack(bounded, withRoom(BufferPool::kLargestLargeKept));
  EXPECT_EQ(bounded->keptLarge(), 1u) << "until a large message asks for room again";
}

// A large buffer taken frees its share of the bound: taken and given back again and again, the
// pool keeps as many as before.
TEST(BufferPool, ALargeBufferTakenFreesItsShareOfTheBound) {
  if (BufferPool::kKeptAtMost == 0) GTEST_SKIP() << "nothing is kept under AddressSanitizer";
  const auto pool = std::make_shared<BufferPool>(onOneThread);
  for (int i = 0; i < 4; ++i)
    giveBack(pool, withRoom(BufferPool::kLargestLargeKept));
  ASSERT_EQ(pool->keptLarge(), 4u);
  for (int round = 0; round < 3; ++round) {
    PooledBuffer buffer = pool->lend();
    buffer.reserve(BufferPool::kLargestLargeKept);
    EXPECT_EQ(pool->keptLarge(), 3u) << round;
  }
  EXPECT_EQ(pool->keptLarge(), 4u);
}

// Large buffers the pool lets go of (too large to keep, past its bounds, dropped with the
// process's memory) are freed where it is told, which is not the loop; small ones at once.
TEST(BufferPool, LargeBuffersItLetsGoOfAreFreedWhereItIsTold) {
  std::vector<std::size_t> freed;
  const auto pool = std::make_shared<BufferPool>(
      onOneThread, [&freed](const std::string& buffer) { freed.push_back(buffer.capacity()); });
  giveBack(pool, withRoom(BufferPool::kLargestLargeKept + 1));
  giveBack(pool, withRoom(BufferPool::kLargestKept + 1));
  giveBack(pool, withRoom(BufferPool::kLargestKept));
  if (BufferPool::kLargeKeptBytesAtMost != 0) {
    ASSERT_EQ(freed.size(), 1u) << "the one too large to keep";
    EXPECT_GT(freed[0], BufferPool::kLargestLargeKept);
  }
  pool->dropLarge();
  ASSERT_EQ(freed.size(), 2u) << "and the large one kept, once dropped; the small one is not";
  EXPECT_GT(freed[1], BufferPool::kLargestKept);
  EXPECT_LE(freed[1], BufferPool::kLargestLargeKept);
  giveBack(pool, withRoom(BufferPool::kLargestKept + 1));
  EXPECT_EQ(freed.size(), 3u) << "one that comes back after the drop";
}

// Off the loop the pool is not touched: reserve() takes room of its own.
TEST(BufferPool, ReserveOffTheLoopTakesNothingKept) {
  if (BufferPool::kKeptAtMost == 0) GTEST_SKIP() << "nothing is kept under AddressSanitizer";
  bool onLoop = true;
  const auto pool = std::make_shared<BufferPool>([&onLoop] { return onLoop; });
  giveBack(pool, withRoom(std::size_t{1} << 20));
  PooledBuffer buffer = pool->lend();
  onLoop = false;
  // The kept buffer would fit exactly, so a count still at 1 shows that it was left alone.
  buffer.reserve(std::size_t{1} << 20);
  EXPECT_EQ(pool->keptLarge(), 1u);
  // Back on the loop before `buffer` is destroyed at the end of the test, as its destructor asks
  // the callback again.
  onLoop = true;
}

}  // namespace
}  // namespace rpc
