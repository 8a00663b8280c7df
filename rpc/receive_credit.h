// When received request data is credited back to the peer (WINDOW_UPDATE), so that what one
// connection holds stays bounded whatever its client sends, and a client that behaves never
// waits for ever:
// - held bytes (answers waiting for the client's window, requests whose handler still runs,
//   refusals queued) past their bound: nothing is credited until they drain;
// - buffered request bytes (messages still arriving) past the budget: the stream nearest
//   completion (the focus) is credited in full, the others only at the connection level, so the
//   focus can always proceed while the others run out of stream window;
// - past the hard limit, data on a stream other than the focus refuses that stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace rpc {

class ReceiveCredit {
 public:
  struct Limits {
    std::size_t maxHeld;
    std::size_t requestBudget;
    std::size_t requestLimit;
  };
  enum class Verdict {
    credit,            // both the stream and the connection
    creditConnection,  // the connection only; the stream's share is owed
    withhold,          // neither; both are owed
    refuse,            // the stream is refused (its share of the connection is credited)
  };

  explicit ReceiveCredit(Limits limits) : limits_(limits) {}

  // `length` bytes arrived on `streamId`, after which the connection buffers `buffered` bytes of
  // request messages; `focus`: `streamId` is the stream nearest completion.
  [[nodiscard]] Verdict requestData(std::int32_t streamId, std::size_t length, std::size_t buffered,
                                    bool focus) {
    if (held_ > limits_.maxHeld) {
      owedStreams_.emplace_back(streamId, length);
      owedConnection_ += length;
      return Verdict::withhold;
    }
    if (buffered <= limits_.requestBudget || focus) return Verdict::credit;
    if (buffered > limits_.requestLimit) return Verdict::refuse;
    owedStreams_.emplace_back(streamId, length);
    return Verdict::creditConnection;
  }

  void hold(std::size_t length) { held_ += length; }
  void release(std::size_t length) { held_ -= std::min(length, held_); }
  [[nodiscard]] bool overHeld() const { return held_ > limits_.maxHeld; }
  [[nodiscard]] bool overBudget(std::size_t buffered) const {
    return buffered > limits_.requestBudget;
  }
  [[nodiscard]] std::size_t heldBytes() const { return held_; }

  // Pays what is owed as far as the bounds now allow: everything once within them; with the
  // request budget still exceeded, the connection's share and the focus stream's.
  template <class CreditStream, class CreditConnection>
  void settle(std::size_t buffered, std::int32_t focus, CreditStream&& creditStream,
              CreditConnection&& creditConnection) {
    if (held_ > limits_.maxHeld) return;
    if (owedConnection_ != 0) creditConnection(std::exchange(owedConnection_, 0));
    if (buffered <= limits_.requestBudget) {
      for (const auto& [streamId, length] : owedStreams_)
        creditStream(streamId, length);
      owedStreams_.clear();
      return;
    }
    if (focus == 0) return;
    std::erase_if(owedStreams_, [&](const auto& owed) {
      if (owed.first != focus) return false;
      creditStream(owed.first, owed.second);
      return true;
    });
  }

 private:
  const Limits limits_;
  std::size_t held_ = 0;
  std::vector<std::pair<std::int32_t, std::size_t>> owedStreams_;
  std::size_t owedConnection_ = 0;
};

}  // namespace rpc
