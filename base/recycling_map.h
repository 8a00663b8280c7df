// An unordered map that keeps the nodes of erased entries and gives them to the next ones: a map
// whose entries come and go at the rate of calls (one per open stream) allocates nothing once it
// has held as many as it ever holds at once. Up to `kKept` spare nodes are kept; the others are
// freed as a std::unordered_map frees them.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base {

template <class Key, class Value, std::size_t kKept = 64>
class RecyclingMap {
  using Map = std::unordered_map<Key, Value>;

 public:
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  // As try_emplace(key): the entry of `key`, and whether it is new, its value then a default one.
  std::pair<iterator, bool> tryEmplace(const Key& key) {
    if (spare_.empty()) return remember(map_.try_emplace(key));
    auto found = find(key);
    if (found != map_.end()) return {found, false};
    auto node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = key;
    return remember({map_.insert(std::move(node)).position, true});
  }
  Value& operator[](const Key& key) { return tryEmplace(key).first->second; }

  // Erases the entry; its node, its value reset to a default one, is kept for a later entry.
  void erase(iterator entry) {
    if (hasLast_ && last_ == entry) hasLast_ = false;
    if (spare_.size() >= kKept) {
      map_.erase(entry);
      return;
    }
    auto node = map_.extract(entry);
    node.mapped() = Value();
    spare_.push_back(std::move(node));
  }
  std::size_t erase(const Key& key) {
    const auto found = find(key);
    if (found == map_.end()) return 0;
    erase(found);
    return 1;
  }

  // The entry made or found last is found without hashing, and so is none in an empty map (the
  // usual case for most of them).
  [[nodiscard]] iterator find(const Key& key) {
    if (hasLast_ && last_->first == key) return last_;
    if (map_.empty()) return map_.end();
    const auto found = map_.find(key);
    if (found != map_.end()) remember({found, false});
    return found;
  }
  [[nodiscard]] const_iterator find(const Key& key) const {
    if (hasLast_ && last_->first == key) return last_;
    return map_.empty() ? map_.end() : map_.find(key);
  }
  [[nodiscard]] bool contains(const Key& key) const { return find(key) != map_.end(); }
  [[nodiscard]] iterator begin() { return map_.begin(); }
  [[nodiscard]] iterator end() { return map_.end(); }
  [[nodiscard]] const_iterator begin() const { return map_.begin(); }
  [[nodiscard]] const_iterator end() const { return map_.end(); }
  [[nodiscard]] bool empty() const { return map_.empty(); }
  [[nodiscard]] std::size_t size() const { return map_.size(); }

 private:
  std::pair<iterator, bool> remember(std::pair<iterator, bool> entry) {
    last_ = entry.first;
    hasLast_ = true;
    return entry;
  }

  Map map_;
  std::vector<typename Map::node_type> spare_;
  // The entry made or found last: a stream's events come together, so the next look-up is most
  // often for it. An iterator stays valid until its entry is erased, or an insertion rehashes the
  // map; every insertion sets it anew.
  iterator last_;
  bool hasLast_ = false;
};

}  // namespace base
