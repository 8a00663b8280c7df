// One connection's bounds and its part of the process's budget: what it holds for its client
// (answers not yet taken, requests whose handler runs, refusals queued), the request bytes its
// calls buffer (as the call layer reports them) and its open streams, against ReceiveCredit's
// bounds and the process's pressure; and the stream nearest completion (the focus), which goes on
// when the others wait. It decides
// when request data is credited back, and when a connection that holds answers its client does
// not take is refused new streams and then closed; the session does the crediting and closing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "rpc/http2/receive_credit.h"
#include "rpc/http2/request_messages.h"
#include "rpc/loop/clock.h"
#include "rpc/loop/process_budget.h"
#include "rpc/server_options.h"

namespace rpc {

class ConnectionBudget {
 public:
  // Without `budget` the connection is bounded alone; without `now` it is never closed for what
  // it holds.
  ConnectionBudget(const ServerOptions& options, std::shared_ptr<ProcessBudget> budget,
                   std::function<TimePoint()> now = {});

  // A request opened a stream: false when it is refused (one past the open streams allowed, a
  // connection whose answers hold more than its bound while none of them is moving, or, with the
  // process past its limit, a connection over its share). Counted until it closes, refused ones
  // too (they close once their reset is out).
  [[nodiscard]] bool streamOpened(bool answersMoving = false);
  void streamClosed(std::int32_t streamId);
  [[nodiscard]] std::size_t openStreams() const { return openStreams_; }

  // Bytes held for the client outside nghttp2's windows, and released; payOwedCredit() then pays
  // what the release allows.
  void hold(std::size_t length) {
    credit_.hold(length);
    updateShare();
  }
  void release(std::size_t length) { credit_.release(length); }
  // An answer with a message was queued, holding `memory` until it goes; or it went (all sent, or
  // cut short): what it held is released as by release().
  void holdAnswer(std::size_t memory);
  void answerGone(std::size_t memory) {
    answers_ -= std::min(memory, answers_);
    ++answersGone_;
    credit_.release(memory);
  }
  // When the connection must have seen one of its answers taken whole, while they hold more than
  // its share (or, alone, its bound); none otherwise.
  [[nodiscard]] std::optional<TimePoint> holdingDeadline() const { return holdingCheck_; }
  // Whether the answers held are more than the connection's bound.
  [[nodiscard]] bool answersOverBound() const { return answers_ > maxHeld_; }
  // At that deadline: true when the connection is to close, its answers holding more than its
  // bound (or, with the process past its limit, its share) and none of them taken whole since the
  // deadline was set. Otherwise the next deadline is set, or none.
  [[nodiscard]] bool holdingTooLong(TimePoint now);
  // Pays what is owed as far as the bounds now allow.
  template <class CreditStream, class CreditConnection>
  void payOwedCredit(CreditStream&& creditStream, CreditConnection&& creditConnection) {
    updateShare();
    if (!credit_.owesCredit()) return;  // the usual case: every byte read was credited at once
    const std::size_t buffered = messages_.buffered();
    const auto pressure = this->pressure();
    credit_.payOwedCredit(buffered,
                          credit_.overBudget(buffered, pressure) ? streamNearestCompletion() : 0,
                          std::forward<CreditStream>(creditStream),
                          std::forward<CreditConnection>(creditConnection), pressure);
  }
  // `length` bytes of request data arrived on `streamId` (and the layer above has them).
  [[nodiscard]] ReceiveCredit::Verdict requestData(std::int32_t streamId, std::size_t length);

  // With the process past its limit, a connection over its share in what drains without the
  // client's window (of what it holds, all but `answerBytes`) reads no more until that has gone.
  [[nodiscard]] bool readingPaused(std::size_t answerBytes) const {
    return overShare() && pressure() == ReceiveCredit::Pressure::overLimit &&
           credit_.heldBytes() - answerBytes > share_->budget().limits().share;
  }
  // Brings the connection's part of the process's budget up to date.
  void updateShare();

  // The call layer's request messages, reported as they change (see RequestMessages). Their
  // memory counts against the process at the next updateShare().
  void messageMemory(std::size_t was, std::size_t now) { messages_.memory(was, now); }
  void messageProgress(std::int32_t streamId, std::size_t missing) {
    messages_.progress(streamId, missing);
  }
  void messageEnded(std::int32_t streamId) {
    messages_.ended(streamId);
    if (streamId == focus_) focus_ = 0;
  }
  // The request bytes that may come on top of those buffered with no bound near: room a message
  // may take at once, all of it when its first byte comes, rather than as its bytes arrive.
  [[nodiscard]] std::size_t roomForRequests() const {
    const std::size_t buffered = messages_.buffered();
    std::size_t room = buffered < requestBudget_ ? requestBudget_ - buffered : 0;
    if (share_) {
      // Up to where the process's pressure begins.
      const ProcessBudget& process = share_->budget();
      const std::size_t calm = process.limits().budget / 4 * 3;
      room = std::min(room, process.held() < calm ? calm - process.held() : 0);
    }
    return room;
  }

 private:
  [[nodiscard]] ReceiveCredit::Pressure pressure() const {
    return share_ ? share_->budget().pressure() : ReceiveCredit::Pressure::none;
  }
  [[nodiscard]] bool overShare() const { return share_ && share_->overShare(); }
  [[nodiscard]] std::int32_t streamNearestCompletion();
  // What answers may hold before the connection has to show that its client takes them.
  [[nodiscard]] std::size_t answersWatchedPast() const {
    return share_ ? std::min(share_->budget().limits().share, maxHeld_) : maxHeld_;
  }

  const std::size_t maxOpenStreams_;
  const std::size_t requestBudget_;
  const std::size_t maxHeld_;
  const std::chrono::milliseconds heldAnswersTimeout_;
  const std::function<TimePoint()> now_;
  ReceiveCredit credit_;
  RequestMessages messages_;
  // This connection's part of what the process holds; none without a process budget.
  std::optional<ProcessBudget::Share> share_;
  std::size_t openStreams_ = 0;
  std::int32_t focus_ = 0;  // the stream nearest completion, kept until its message ends
  // The memory of the answers held, and how many went: a client that takes answers keeps it
  // moving.
  std::size_t answers_ = 0;
  std::uint64_t answersGone_ = 0;
  std::optional<TimePoint> holdingCheck_;
  std::uint64_t goneAtCheck_ = 0;
};

}  // namespace rpc
