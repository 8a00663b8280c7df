// RecyclingMap: an entry made from a kept node is as new (its value a default one), and entries
// that come and go keep to the nodes made for the most ever held at once.
#include "base/recycling_map.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(RecyclingMap, AnEntryFromAKeptNodeStartsWithADefaultValue) {
  base::RecyclingMap<int, std::string> map;
  map[1] = "first";
  map[3] = "third";
  map.erase(1);
  EXPECT_EQ(map.erase(1), 0u);
  auto [entry, fresh] = map.tryEmplace(5);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(entry->first, 5);
  EXPECT_EQ(entry->second, "") << "nothing of the erased entry's value";
  EXPECT_FALSE(map.tryEmplace(3).second) << "a key held is found, not made again";
  EXPECT_EQ(map.find(3)->second, "third");
  EXPECT_FALSE(map.contains(1));
  EXPECT_EQ(map.size(), 2u);
}

// The entry found last is found again without a look-up: never once erased, and never stale
// after insertions that rehash the map.
TEST(RecyclingMap, TheLastEntryIsFoundOnlyWhileItIsThere) {
  base::RecyclingMap<int, int> map;
  map[7] = 70;
  ASSERT_NE(map.find(7), map.end());
  map.erase(7);
  EXPECT_EQ(map.find(7), map.end());
  EXPECT_FALSE(map.contains(7));
  map[7] = 71;
  for (int key = 100; key < 1100; ++key)
    map[key] = key;  // rehashes, more than once
  ASSERT_NE(map.find(7), map.end());
  EXPECT_EQ(map.find(7)->second, 71);
  EXPECT_EQ(map.find(1099)->second, 1099);
  EXPECT_EQ(map.erase(1099), 1u);
  EXPECT_FALSE(map.contains(1099));
  EXPECT_EQ(std::as_const(map).find(7)->second, 71);
}

TEST(RecyclingMap, ComingAndGoingEntriesReuseTheirNodes) {
  base::RecyclingMap<int, int, 2> map;
  for (int key = 0; key < 100; ++key) {
    map[key] = key;
    const int* value = &map.find(key)->second;
    map.erase(key);
    map[key + 1000] = 0;
    EXPECT_EQ(&map.find(key + 1000)->second, value) << "the node of the entry just erased";
    map.erase(key + 1000);
  }
  EXPECT_TRUE(map.empty());
}

}  // namespace
