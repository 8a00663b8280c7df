// A connection's input taken in turns, so that one busy client does not hold the loop's other
// connections up: a turn ends once its share of header work (decoded header bytes, header blocks
// begun) is spent, and the input it leaves waits for the next turn, which takes it up where this
// one stopped, so that what waits is never copied again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace rpc {

class InputTurns {
 public:
  InputTurns(std::size_t headerBytesPerTurn, std::size_t headerBlocksPerTurn)
      : headerBytesPerTurn_(headerBytesPerTurn), headerBlocksPerTurn_(headerBlocksPerTurn) {}

  // One turn over the input that waits followed by `bytes` (which may be none): `process` is
  // handed all of it and returns how many of its last bytes it left for the next turn.
  template <class Process>
  void take(std::string_view bytes, Process&& process) {
    headerBytes_ = 0;
    headerBlocks_ = 0;
    if (pending_.empty()) {
      const std::size_t left = process(bytes);
      if (left != 0) pending_.assign(bytes.substr(bytes.size() - left));
      return;
    }
    if (!bytes.empty()) {
      pending_.erase(0, std::exchange(pendingFrom_, 0));
      pending_.append(bytes);
    }
    const std::size_t left = process(std::string_view(pending_).substr(pendingFrom_));
    if (left != 0) {
      pendingFrom_ = pending_.size() - left;
    } else {
      std::string().swap(pending_);
      pendingFrom_ = 0;
    }
  }
  [[nodiscard]] bool pending() const { return !pending_.empty(); }

  // Header work done in this turn.
  void headerBlock() { ++headerBlocks_; }
  void headerField(std::size_t bytes) { headerBytes_ += bytes; }
  // This turn's share of header work is spent: the rest waits for the next turn.
  [[nodiscard]] bool spent() const {
    return headerBytes_ >= headerBytesPerTurn_ || headerBlocks_ > headerBlocksPerTurn_;
  }

 private:
  const std::size_t headerBytesPerTurn_;
  const std::size_t headerBlocksPerTurn_;
  std::size_t headerBytes_ = 0;
  std::size_t headerBlocks_ = 0;
  std::string pending_;
  std::size_t pendingFrom_ = 0;  // where the next turn starts in `pending_`
};

}  // namespace rpc
