#include "rpc/http2/connection_budget.h"

#include <utility>

namespace rpc {
namespace {

// What an open stream costs in nghttp2's (1.52) and the call layer's state, about: it counts
// against the process's budget like the bytes a connection holds.
constexpr std::size_t kStreamStateBytes = 1024;

}  // namespace

ConnectionBudget::ConnectionBudget(const ServerOptions& options,
                                   std::shared_ptr<ProcessBudget> budget,
                                   std::function<TimePoint()> now)
    : maxOpenStreams_(options.maxOpenStreams),
      requestBudget_(options.requestBudget),
      maxHeld_(options.maxHeldAnswerBytes),
      heldAnswersTimeout_(options.heldAnswersTimeout),
      now_(std::move(now)),
      credit_({options.maxHeldAnswerBytes, options.requestBudget, options.requestLimit}) {
  if (budget) share_.emplace(std::move(budget));
}

bool ConnectionBudget::streamOpened(bool answersMoving) {
  // So is one whose answers hold more than its bound and do not move: it is to show first that
  // its client takes them. A client reading many large answers at once keeps opening streams.
  // Past the process's limit a connection over its share is refused new streams too.
  const bool refused = ++openStreams_ > maxOpenStreams_ || (answersOverBound() && !answersMoving) ||
                       (pressure() == ReceiveCredit::Pressure::overLimit && overShare());
  updateShare();
  return !refused;
}

void ConnectionBudget::streamClosed(std::int32_t streamId) {
  if (openStreams_ > 0) --openStreams_;
  credit_.streamClosed(streamId);
  updateShare();
}

ReceiveCredit::Verdict ConnectionBudget::requestData(std::int32_t streamId, std::size_t length) {
  updateShare();
  const std::size_t buffered = messages_.buffered();
  const auto pressure = this->pressure();
  const bool isFocus =
      credit_.overBudget(buffered, pressure) && streamNearestCompletion() == streamId;
  return credit_.requestData(streamId, length, buffered, isFocus, pressure, overShare());
}

void ConnectionBudget::holdAnswer(std::size_t memory) {
  answers_ += memory;
  credit_.hold(memory);
  updateShare();
  if (!holdingCheck_ && now_ && answers_ > answersWatchedPast()) {
    holdingCheck_ = now_() + heldAnswersTimeout_;
    goneAtCheck_ = answersGone_;
  }
}

bool ConnectionBudget::holdingTooLong(TimePoint now) {
  if (!holdingCheck_ || now < *holdingCheck_) return false;
  const bool moved = answersGone_ != goneAtCheck_;
  holdingCheck_.reset();
  if (answers_ <= answersWatchedPast()) return false;
  updateShare();
  const bool tooMuch =
      answersOverBound() || (pressure() == ReceiveCredit::Pressure::overLimit && overShare());
  if (!moved && tooMuch) return true;
  holdingCheck_ = now + heldAnswersTimeout_;
  goneAtCheck_ = answersGone_;
  return false;
}

void ConnectionBudget::updateShare() {
  if (share_) {
    share_->set(messages_.buffered() + credit_.heldBytes() + openStreams_ * kStreamStateBytes);
  }
}

// The stream nearest completion, kept until its message is complete or gone.
std::int32_t ConnectionBudget::streamNearestCompletion() {
  if (focus_ == 0) focus_ = messages_.nearest();
  return focus_;
}

}  // namespace rpc
