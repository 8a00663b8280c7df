#include "rpc/loop/loop_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace rpc {
namespace {

TEST(LoopAllocator, HandsFreedBlocksOutAgainBySize) {
  if (LoopAllocator::kKeptPerSize == 0) GTEST_SKIP() << "nothing is kept under AddressSanitizer";
  LoopAllocator allocator;
  nghttp2_mem* mem = allocator.get();
  void* small = mem->malloc(100, mem->mem_user_data);
  void* large = mem->malloc(200, mem->mem_user_data);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  mem->free(small, mem->mem_user_data);
  mem->free(large, mem->mem_user_data);
  EXPECT_EQ(allocator.kept(), 2U);
  // Same rounded size: the same block; another size: not that one.
  EXPECT_EQ(mem->malloc(200, mem->mem_user_data), large);
  EXPECT_EQ(mem->malloc(97, mem->mem_user_data), small);
  void* other = mem->malloc(300, mem->mem_user_data);
  EXPECT_NE(other, small);
  EXPECT_NE(other, large);
  for (void* block : {small, large, other})
    mem->free(block, mem->mem_user_data);
  mem->free(nullptr, mem->mem_user_data);
  EXPECT_EQ(allocator.kept(), 3U);
}

// A kept block goes to one holder at a time: blocks of one size that live together are different
// blocks, and writing one leaves the others as they were.
TEST(LoopAllocator, LiveBlocksOfOneSizeAreDifferentBlocks) {
  LoopAllocator allocator;
  nghttp2_mem* mem = allocator.get();
  constexpr std::size_t kSize = 48;
  mem->free(mem->malloc(kSize, mem->mem_user_data), mem->mem_user_data);  // kept (but under ASan)
  std::array<unsigned char*, 4> live{};
  for (auto& block : live) {
    block = static_cast<unsigned char*>(mem->malloc(kSize, mem->mem_user_data));
    ASSERT_NE(block, nullptr);
  }
  std::array<unsigned char*, 4> distinct = live;
  std::sort(distinct.begin(), distinct.end());
  const auto end = std::unique(distinct.begin(), distinct.end());
  EXPECT_EQ(static_cast<std::size_t>(end - distinct.begin()), live.size())
      << "a block was handed out while still held";
  for (std::size_t i = 0; i < live.size(); ++i)
    std::memset(live[i], static_cast<int>('a' + i), kSize);
  for (std::size_t i = 0; i < live.size(); ++i) {
    const auto fill = static_cast<unsigned char>('a' + i);
    EXPECT_TRUE(std::all_of(live[i], live[i] + kSize, [&](unsigned char c) { return c == fill; }))
        << "block " << i << " was written through another";
  }
  for (auto block = distinct.begin(); block != end; ++block)
    mem->free(*block, mem->mem_user_data);
}

TEST(LoopAllocator, KeepsABoundedNumberAndNoLargeBlocks) {
  if (LoopAllocator::kKeptPerSize == 0) GTEST_SKIP() << "nothing is kept under AddressSanitizer";
  LoopAllocator allocator;
  nghttp2_mem* mem = allocator.get();
  // Well past the bound: the C library may hand out a few blocks of another usable size (from
  // chunks freed earlier in the process), which are kept by that size.
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < LoopAllocator::kKeptPerSize + 100; ++i)
    blocks.push_back(mem->malloc(64, mem->mem_user_data));
  for (void* block : blocks)
    mem->free(block, mem->mem_user_data);
  EXPECT_EQ(allocator.kept(64), LoopAllocator::kKeptPerSize);
  const std::size_t kept = allocator.kept();
  mem->free(mem->malloc(2 * LoopAllocator::kLargestKept, mem->mem_user_data), mem->mem_user_data);
  EXPECT_EQ(allocator.kept(), kept);
}

TEST(LoopAllocator, ZeroesAndResizesAsTheCLibraryDoes) {
  LoopAllocator allocator;
  nghttp2_mem* mem = allocator.get();
  // A kept block comes back zeroed from calloc.
  auto* dirty = static_cast<unsigned char*>(mem->malloc(48, mem->mem_user_data));
  std::memset(dirty, 0xAB, 48);
  mem->free(dirty, mem->mem_user_data);
  auto* zeroed = static_cast<unsigned char*>(mem->calloc(6, 8, mem->mem_user_data));
  ASSERT_NE(zeroed, nullptr);
  if (LoopAllocator::kKeptPerSize != 0) {
    EXPECT_EQ(zeroed, dirty);
  }
  for (int i = 0; i < 48; ++i)
    EXPECT_EQ(zeroed[i], 0) << i;
  EXPECT_EQ(mem->calloc(static_cast<std::size_t>(-1) / 2, 4, mem->mem_user_data), nullptr);

  // Growing keeps the bytes, within the rounded size and past it.
  const std::string_view digits = "0123456789";
  std::copy(digits.begin(), digits.end(), zeroed);
  auto* same = static_cast<char*>(mem->realloc(zeroed, 40, mem->mem_user_data));
  EXPECT_EQ(static_cast<void*>(same), static_cast<void*>(zeroed));
  auto* grown = static_cast<char*>(mem->realloc(same, 5000, mem->mem_user_data));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::string(grown, 10), "0123456789");
  mem->free(grown, mem->mem_user_data);
  auto* fresh = static_cast<char*>(mem->realloc(nullptr, 10, mem->mem_user_data));
  ASSERT_NE(fresh, nullptr);
  mem->free(fresh, mem->mem_user_data);
}

}  // namespace
}  // namespace rpc
