#include <new>
#include <utility>

#include "rpc/grpc/call.h"
#include "rpc/grpc/connection.h"
#include "rpc/service.h"

namespace rpc {

void Call::complete(std::shared_ptr<Call> call, Outcome outcome) {
  const auto hooks = call->hooks_;
  if (hooks->onLoop()) {
    if (auto connection = call->connection_.lock()) connection->finish(*call, std::move(outcome));
    return;
  }
  // The connection and the call's state belong to the loop: go there.
  hooks->post([call = std::move(call), outcome = std::move(outcome)]() mutable {
    if (auto connection = call->connection_.lock()) connection->finish(*call, std::move(outcome));
  });
}

bool Call::atTurnEnd(std::function<void()> task) const {
  if (!hooks_->onLoop()) return false;  // a handler run off the loop has no turn
  const auto connection = connection_.lock();
  if (!connection) return false;
  connection->atTurnEnd(std::move(task));
  return true;
}

Responder::Responder(std::shared_ptr<Call> call) : call_(std::move(call)) {}

Responder::Responder(Responder&&) noexcept = default;

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (call_) fail({StatusCode::UNKNOWN, "the call ended without an answer"});
    call_ = std::move(other.call_);
  }
  return *this;
}

Responder::~Responder() {
  if (!call_) return;
  // Also on the way out of a handler that ran out of memory: the call is then reset instead.
  try {
    fail({StatusCode::UNKNOWN, "the call ended without an answer"});
  } catch (const std::bad_alloc&) {
  }
}

void Responder::reply(std::string message) {
  if (!call_) return;
  Call::complete(std::move(call_), Outcome::answer({.bytes = std::move(message)}));
}

std::string Responder::buffer() const {
  return call_ ? call_->takeBuffer() : std::string();
}

bool Responder::atTurnEnd(std::function<void()> task) const {
  return call_ && call_->atTurnEnd(std::move(task));
}

void Responder::fail(Status status) {
  if (!call_) return;
  Call::complete(std::move(call_), Outcome::failure(std::move(status)));
}

}  // namespace rpc
