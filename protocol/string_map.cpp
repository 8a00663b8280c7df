#include "protocol/string_map.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace protocol {

namespace {

// Up to this many entries a new entry is compared with each one before it, which allocates
// nothing and costs less than sorting.
constexpr std::size_t kScanLimit = 16;

// Folding only pays once a map is this large.
constexpr std::size_t kFoldLimit = 64;

constexpr std::size_t kInitialCapacity = 16;

void removeMarked(StringMap& map, const std::vector<bool>& drop) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (!drop[i]) map[kept++] = map[i];
  }
  map.resize(kept);
}

// A stable sort of positions by key puts every key's occurrences together in wire order, so each
// run's last position is the entry that counts.
void keepLastOfEachKey(StringMap& map) {
  const std::size_t count = map.size();
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return map[a].key < map[b].key; });
  std::vector<bool> drop(count, false);
  bool any = false;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (map[order[i]].key == map[order[i + 1]].key) {
      drop[order[i]] = true;
      any = true;
    }
  }
  if (any) removeMarked(map, drop);
}

}  // namespace

void appendEntry(StringMap& map, MapEntry entry) {
  // Room for a typical header set at once, rather than growing one step at a time.
  if (map.capacity() == 0) map.reserve(kInitialCapacity);
  if (map.size() == map.capacity() && map.size() >= kFoldLimit) {
    // Fold just before the vector would grow. When folding freed little, double the capacity
    // so that at least half as many new entries arrive before the next fold pays again.
    const std::size_t capacity = map.capacity();
    keepLastOfEachKey(map);
    if (map.size() > capacity / 2) map.reserve(capacity * 2);
  }
  // A map below the scan limit holds no repeats: it only ever grew through here, or a fold left
  // it so. So an earlier entry of this key is the only one, and the new entry takes its place at
  // the end.
  if (map.size() < kScanLimit) {
    const auto earlier = std::ranges::find(map, entry.key, &MapEntry::key);
    if (earlier != map.end()) {
      std::shift_left(earlier, map.end(), 1);
      map.back() = entry;
      return;
    }
  }
  map.push_back(entry);
}

void finishMap(StringMap& map) {
  // An entry taken unchecked leaves the map above the scan limit, and only a fold shrinks it.
  if (map.size() > kScanLimit) keepLastOfEachKey(map);
}

}  // namespace protocol
