#include "rpc/http2/connection_budget.h"

#include <utility>

namespace rpc {
namespace {

// What an open stream costs in nghttp2's and the call layer's state, about: it counts against the
// process's budget like the bytes a connection holds.
constexpr std::size_t kStreamStateBytes = 1024;

}  // namespace

ConnectionBudget::ConnectionBudget(const ServerOptions& options,
                                   std::shared_ptr<ProcessBudget> budget,
                                   const StreamEvents& events)
    : events_(events),
      maxOpenStreams_(options.maxOpenStreams),
      requestBudget_(options.requestBudget),
      credit_({options.maxHeldAnswerBytes, options.requestBudget, options.requestLimit}) {
  if (budget) share_.emplace(std::move(budget));
}

bool ConnectionBudget::streamOpened() {
  // Past the process's limit a connection over its share is refused new streams too.
  const bool refused = ++openStreams_ > maxOpenStreams_ ||
                       (pressure() == ReceiveCredit::Pressure::overLimit && overShare());
  account();
  return !refused;
}

void ConnectionBudget::streamClosed(std::int32_t streamId) {
  if (openStreams_ > 0) --openStreams_;
  credit_.streamClosed(streamId);
  account();
}

ReceiveCredit::Verdict ConnectionBudget::requestData(std::int32_t streamId, std::size_t length) {
  account();
  const std::size_t buffered = events_.bufferedRequestBytes();
  const auto pressure = this->pressure();
  const bool isFocus =
      credit_.overBudget(buffered, pressure) && streamNearestCompletion() == streamId;
  return credit_.requestData(streamId, length, buffered, isFocus, pressure, overShare());
}

void ConnectionBudget::account() {
  if (share_) {
    share_->set(events_.bufferedRequestBytes() + credit_.heldBytes() +
                openStreams_ * kStreamStateBytes);
  }
}

// The stream nearest completion, kept until its message is complete or gone.
std::int32_t ConnectionBudget::streamNearestCompletion() {
  if (focus_ == 0 || !events_.messageArriving(focus_)) focus_ = events_.nearestCompletion();
  return focus_;
}

}  // namespace rpc
