// When received request data is credited back to the peer (WINDOW_UPDATE). At once, as long as
// the answers waiting for the peer to take them stay within a bound; past it, the credit is
// withheld until they drain, so a client that never reads soon cannot send either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace rpc {

class ReceiveCredit {
 public:
  explicit ReceiveCredit(std::size_t maxHeldAnswerBytes) : maxHeld_(maxHeldAnswerBytes) {}

  // `length` bytes of request data arrived on `streamId`: true to credit them now; otherwise they
  // are credited by a later answerTaken().
  [[nodiscard]] bool requestData(std::int32_t streamId, std::size_t length) {
    if (held_ <= maxHeld_) return true;
    withheld_.emplace_back(streamId, length);
    return false;
  }

  void answerQueued(std::size_t length) { held_ += length; }

  // `length` answer bytes were taken by the peer's window (or dropped with their stream). Once
  // back within the bound, `credit(streamId, length)` is called for everything withheld.
  template <class Credit>
  void answerTaken(std::size_t length, Credit&& credit) {
    held_ -= length;
    if (held_ > maxHeld_ || withheld_.empty()) return;
    for (const auto& [streamId, bytes] : withheld_)
      credit(streamId, bytes);
    withheld_.clear();
  }

  [[nodiscard]] std::size_t heldAnswerBytes() const { return held_; }

 private:
  const std::size_t maxHeld_;
  std::size_t held_ = 0;
  std::vector<std::pair<std::int32_t, std::size_t>> withheld_;
};

}  // namespace rpc
