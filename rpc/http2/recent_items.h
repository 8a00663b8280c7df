// The most recent items of a stream of them, at most a fixed number: once full, each new item
// takes the place of the oldest. It allocates nothing until the first item comes.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace rpc {

template <class T, std::size_t capacity>
class RecentItems {
 public:
  // Keeps `item`; returns the oldest one it replaced, if the items were at capacity.
  std::optional<T> push(T item) {
    if (items_.size() < capacity) {
      items_.push_back(std::move(item));
      return std::nullopt;
    }
    T oldest = std::exchange(items_[oldest_], std::move(item));
    oldest_ = (oldest_ + 1) % capacity;
    return oldest;
  }

  // In no particular order.
  [[nodiscard]] auto begin() const { return items_.begin(); }
  [[nodiscard]] auto end() const { return items_.end(); }

 private:
  std::vector<T> items_;
  std::size_t oldest_ = 0;  // once full, where the oldest item is
};

}  // namespace rpc
