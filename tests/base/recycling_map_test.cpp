// RecyclingMap: an entry made from a kept node is as new (its value a default one), and entries
// that come and go keep to the nodes made for the most ever held at once.
#include "base/recycling_map.h"

#include <gtest/gtest.h>

#include <string>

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
