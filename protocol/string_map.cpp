#include "protocol/string_map.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace protocol {

namespace {

// Up to this many entries (typical header maps) a pairwise scan beats sorting and allocates
// nothing.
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

}  // namespace

void keepLastOfEachKey(StringMap& map) {
  const std::size_t count = map.size();
  if (count < 2) return;
  if (count <= kScanLimit) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      bool later = false;
      for (std::size_t j = i + 1; j < count && !later; ++j)
        later = map[j].key == map[i].key;
      if (!later) map[kept++] = map[i];
    }
    map.resize(kept);
    return;
  }
  // A stable sort of positions by key puts every key's occurrences together in wire order, so
  // each run's last position is the entry that counts.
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
  map.push_back(entry);
}

}  // namespace protocol
