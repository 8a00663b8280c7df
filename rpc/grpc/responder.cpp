#include <new>
#include <utility>

#include "rpc/grpc/call.h"
#include "rpc/grpc/connection.h"
#include "rpc/service.h"

namespace rpc {

void Call::complete(std::shared_ptr<Call> call, Outcome outcome) {
  if (call->loop_->onLoop()) {
    if (auto connection = call->connection_.lock()) connection->finish(*call, std::move(outcome));
    return;
  }
  // The connection and the call's state belong to the loop: go there. The loop's services are
  // held here, as the task may run and let go of the call before post() returns.
  const auto loop = call->loop_;
  loop->post([call = std::move(call), outcome = std::move(outcome)]() mutable {
    if (auto connection = call->connection_.lock()) connection->finish(*call, std::move(outcome));
  });
}

bool Call::atTurnEnd(std::function<void()> task) const {
  if (!loop_->onLoop()) return false;  // a handler run off the loop has no turn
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

void Responder::replyEchoing(std::string message, std::span<const EchoedBytes> echoed) {
  if (!call_) return;
  bool allInRequest = true;
  std::size_t at = 0;
  for (const EchoedBytes& piece : echoed) {
    if (piece.at < at || piece.at > message.size())
      return fail({StatusCode::INTERNAL, "the answer's echoed pieces are out of place"});
    at = piece.at;
    allInRequest = allInRequest && call_->inRequest(piece.bytes);
  }
  AnswerMessage answer;
  if (allInRequest) {
    answer.bytes = std::move(message);
    answer.echoed.assign(echoed.begin(), echoed.end());
    // The request's buffer stays as long as the answer does, and counts with it.
    answer.keptBytes = call_->request.bytes().capacity();
    answer.keepAlive = call_;
  } else {
    // Not all of them are the request's, whose holding alone keeps them: copied in.
    std::size_t size = message.size();
    for (const EchoedBytes& piece : echoed)
      size += piece.bytes.size();
    answer.bytes.reserve(size);
    std::size_t from = 0;
    for (const EchoedBytes& piece : echoed) {
      answer.bytes.append(message, from, piece.at - from);
      answer.bytes.append(piece.bytes);
      from = piece.at;
    }
    answer.bytes.append(message, from);
  }
  Call::complete(std::move(call_), Outcome::answer(std::move(answer)));
}

std::string Responder::buffer() const {
  return call_ ? call_->spareRoom() : std::string();
}

bool Responder::atTurnEnd(std::function<void()> task) const {
  return call_ && call_->atTurnEnd(std::move(task));
}

bool Responder::runsOffLoop() const {
  return call_ && call_->offLoop();
}

void Responder::fail(Status status) {
  if (!call_) return;
  Call::complete(std::move(call_), Outcome::failure(std::move(status)));
}

}  // namespace rpc
