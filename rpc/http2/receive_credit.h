// When received request data is credited back to the peer (WINDOW_UPDATE), so that what one
// connection holds stays bounded whatever its client sends, and a client that behaves never
// waits for ever:
// - held bytes (answers waiting for the client's window, requests whose handler still runs,
//   refusals queued) past their bound: nothing is credited until they drain;
// - buffered request bytes (messages still arriving) past the budget, or the process as a whole
//   past its own budget: the stream nearest completion (the focus) is credited in full, the
//   others only at the connection level, so the focus can always proceed while the others run
//   out of stream window;
// - past the hard limit, data on a stream other than the focus refuses that stream; with the
//   process past its limit, data on any stream of a connection holding more than its share.
// What is owed is kept per stream, one entry at most for each, whatever the number of frames.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "rpc/loop/process_budget.h"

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
  using Pressure = ProcessBudget::Pressure;

  explicit ReceiveCredit(Limits limits) : limits_(limits) {}

  // `length` bytes arrived on `streamId`, after which the connection buffers `buffered` bytes of
  // request messages; `focus`: `streamId` is the stream nearest completion; `overShare`: the
  // connection holds more than the share of the process's budget it is always allowed.
  [[nodiscard]] Verdict requestData(std::int32_t streamId, std::size_t length, std::size_t buffered,
                                    bool focus, Pressure pressure = Pressure::none,
                                    bool overShare = false) {
    if (held_ > limits_.maxHeld) {
      owedStreams_[streamId] += length;
      owedConnection_ += length;
      return Verdict::withhold;
    }
    if (pressure == Pressure::overLimit && overShare) return Verdict::refuse;
    if (!overBudget(buffered, pressure) || focus) return Verdict::credit;
    if (buffered > limits_.requestLimit) return Verdict::refuse;
    owedStreams_[streamId] += length;
    return Verdict::creditConnection;
  }

  void hold(std::size_t length) { held_ += length; }
  void release(std::size_t length) { held_ -= std::min(length, held_); }
  // Nothing more is owed to a stream that is gone.
  void streamClosed(std::int32_t streamId) {
    if (!owedStreams_.empty()) owedStreams_.erase(streamId);
  }
  [[nodiscard]] bool overHeld() const { return held_ > limits_.maxHeld; }
  [[nodiscard]] bool overBudget(std::size_t buffered, Pressure pressure = Pressure::none) const {
    return buffered > limits_.requestBudget || pressure != Pressure::none;
  }
  [[nodiscard]] std::size_t heldBytes() const { return held_; }
  [[nodiscard]] std::size_t streamsOwed() const { return owedStreams_.size(); }
  // Whether any credit is owed at all.
  [[nodiscard]] bool owesCredit() const { return owedConnection_ != 0 || !owedStreams_.empty(); }

  // Pays what is owed as far as the bounds now allow: everything once within them; with the
  // request budget still exceeded, the connection's share and the focus stream's. The work is
  // one credit per stream owed, however many frames it was owed for.
  template <class CreditStream, class CreditConnection>
  void payOwedCredit(std::size_t buffered, std::int32_t focus, CreditStream&& creditStream,
                     CreditConnection&& creditConnection, Pressure pressure = Pressure::none) {
    if (held_ > limits_.maxHeld) return;
    if (owedConnection_ != 0) creditConnection(std::exchange(owedConnection_, 0));
    if (owedStreams_.empty()) return;
    if (!overBudget(buffered, pressure)) {
      for (const auto& [streamId, length] : std::exchange(owedStreams_, {}))
        creditStream(streamId, length);
      return;
    }
    if (focus == 0) return;
    const auto found = owedStreams_.find(focus);
    if (found == owedStreams_.end()) return;
    const std::size_t length = found->second;
    owedStreams_.erase(found);
    creditStream(focus, length);
  }

 private:
  const Limits limits_;
  std::size_t held_ = 0;
  std::map<std::int32_t, std::size_t> owedStreams_;  // by stream id: paid in that order
  std::size_t owedConnection_ = 0;
};

}  // namespace rpc
