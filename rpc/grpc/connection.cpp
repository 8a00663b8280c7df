#include "rpc/grpc/connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "rpc/grpc/wire_text.h"

namespace rpc {
namespace {

// How many calls that have gone a connection keeps to make new ones from: as many as a host
// keeps in flight on one connection.
constexpr std::size_t kSpareCalls = 64;

// The trailers of every answer that carries a message.
constexpr Field kOkTrailers[]{{"grpc-status", "0"}};

// What the four field names of a trailers-only answer and HPACK's framing of them cost at most,
// beyond the values.
constexpr std::size_t kHeaderBlockOverhead = 128;

// Holds a flag up for the length of a scope.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;
  ~FlagScope() { flag_ = false; }

 private:
  bool& flag_;
};

std::string statusCodeText(StatusCode code) {
  return std::to_string(static_cast<std::uint32_t>(code));
}

}  // namespace

std::shared_ptr<Connection> Connection::create(std::shared_ptr<const MethodTable> methods,
                                               std::shared_ptr<const ServerOptions> options,
                                               std::shared_ptr<const LoopServices> loop,
                                               nghttp2_mem* memory) {
  std::shared_ptr<Connection> connection(
      new Connection(std::move(methods), std::move(options), std::move(loop), memory));
  if (!connection->session_.start()) return nullptr;
  return connection;
}

Connection::Connection(std::shared_ptr<const MethodTable> methods,
                       std::shared_ptr<const ServerOptions> options,
                       std::shared_ptr<const LoopServices> loop, nghttp2_mem* memory)
    : methods_(std::move(methods)),
      loop_(std::move(loop)),
      session_(*this, std::move(options), loop_, memory) {}

Connection::~Connection() = default;

void Connection::receive(std::string_view bytes) {
  const FlagScope receiving(inReceive_);
  session_.receive(bytes);
  dispatchReady();
}

void Connection::dispatchReady() {
  // Both lists keep their storage from turn to turn.
  dispatching_.swap(ready_);
  for (auto& call : dispatching_) {
    if (session_.closed() || call->phase != Call::Phase::ready ||
        findCall(call->streamId) != call.get())
      continue;
    call->phase = Call::Phase::running;
    call->request = call->decoder.takeMessage();
    session_.messageMemory(std::exchange(call->messageMemory, 0), 0);
    call->heldBytes = call->request.bytes().capacity();
    session_.hold(call->heldBytes);
    session_.requestReleased();
    if (call->request.bytes().size() > options().offLoopMessageSize && loop_->offLoop) {
      runOffLoop(call);
      continue;
    }
    try {
      (*call->handler)(call->request.bytes(), Responder(call));
    } catch (const std::bad_alloc&) {
      // Memory ran out in the handler: its Responder, if it was not handed on, ended the call
      // with UNKNOWN on the way out; else the stream is refused. The connection goes on.
      if (call->phase == Call::Phase::running) resetStream(*call, NGHTTP2_INTERNAL_ERROR);
    }
    call->handlerDone.store(true, std::memory_order_relaxed);
    call->releaseRequest();
  }
  dispatching_.clear();
  // Also when the session closed meanwhile: a task may hold what its calls wait for.
  while (!turnEnd_.empty()) {
    endingTurn_.swap(turnEnd_);
    for (auto& task : endingTurn_)
      task();
    endingTurn_.clear();
  }
}

// The handler runs on a thread of the server's; its answer comes back to the loop as an answer
// from any other thread does. An answer that reaches the loop after the handler returned (as most
// do) releases the request there, so that its buffer is kept for the next large one.
void Connection::runOffLoop(const std::shared_ptr<Call>& call) {
  if (!offLoopQueue_) offLoopQueue_ = std::make_shared<WorkerThreads::Queue>();
  loop_->offLoop(
      offLoopQueue_, base::MoveOnlyTask([methods = methods_, loop = loop_, call]() mutable {
        try {
          (*call->handler)(call->request.bytes(), Responder(call));
        } catch (const std::bad_alloc&) {
          // Its Responder, unless handed on, ended the call on the way out.
        } catch (...) {
          // As on the loop: the fault ends serving.
          loop->post([fault = std::current_exception()] { std::rethrow_exception(fault); });
        }
        call->handlerDone.store(true, std::memory_order_release);
      }));
}

std::vector<std::shared_ptr<Call>>::iterator Connection::callPlace(std::int32_t streamId) {
  return std::lower_bound(
      calls_.begin(), calls_.end(), streamId,
      [](const std::shared_ptr<Call>& call, std::int32_t id) { return call->streamId < id; });
}

Call* Connection::findCall(std::int32_t streamId) {
  const auto found = callPlace(streamId);
  return found == calls_.end() || (*found)->streamId != streamId ? nullptr : found->get();
}

void Connection::onRequestBegin(std::int32_t streamId) {
  std::shared_ptr<Call> call;
  if (spareCalls_.empty()) {
    call = std::make_shared<Call>(weak_from_this(), loop_, streamId,
                                  options().maxReceiveMessageSize, session_.receivedAt());
  } else {
    call = std::move(spareCalls_.back());
    spareCalls_.pop_back();
    call->renew(streamId, options().maxReceiveMessageSize, session_.receivedAt());
  }
  inBlock_ = call.get();
  // nghttp2 opens streams by rising id only, so the new call goes last.
  const auto place =
      calls_.empty() || calls_.back()->streamId < streamId ? calls_.end() : callPlace(streamId);
  calls_.insert(place, std::move(call));
  if (head_) {
    head_->clear();
  } else {
    head_ = std::make_unique<RequestHead>();
  }
}

void Connection::onTrailersBegin(std::int32_t streamId) {
  inBlock_ = findCall(streamId);
  if (inBlock_ != nullptr) inBlock_->inTrailers = true;
}

void Connection::onField(std::int32_t streamId, std::string_view name, std::string_view value) {
  Call* call = inBlock_;
  if (call == nullptr || call->streamId != streamId) return;
  if (!call->inTrailers) {
    head_->add(name, value);
  } else if (!RequestHead::validTrailer(name, value)) {
    call->trailersMalformed = true;
  }
}

void Connection::onHeadersEnd(std::int32_t streamId, bool endStream) {
  Call* call = std::exchange(inBlock_, nullptr);
  if (call == nullptr || call->streamId != streamId || call->phase == Call::Phase::discarded)
    return;
  if (!call->inTrailers) return examineHead(*call, endStream);
  // Trailers must be well formed and end the request.
  if (call->trailersMalformed || !endStream) return resetStream(*call, NGHTTP2_PROTOCOL_ERROR);
  endOfRequest(*call);
}

void Connection::examineHead(Call& call, bool endStream) {
  // The clock is read only for a call that has a deadline.
  const auto sinceArrival =
      head_->hasTimeout() ? loop_->now() - call.arrivedAt : std::chrono::nanoseconds::zero();
  auto refusal = head_->check(*methods_, sinceArrival);
  call.handler = head_->handler();
  call.answerContentType = head_->takeAnswerContentType();
  if (refusal) return refuse(call, std::move(*refusal));
  enter(call, Call::Phase::message);
  if (endStream) return endOfRequest(call);
  call.decoder.useBuffer(loop_->lend());
}

void Connection::onData(std::int32_t streamId, std::string_view data) {
  Call* call = findCall(streamId);
  if (call == nullptr || call->phase != Call::Phase::message) return;
  auto refusal = call->decoder.feed(data, session_.roomForRequests());
  // By the memory it takes, which a prefix alone may already have reserved.
  const std::size_t memory = call->decoder.capacity();
  session_.messageMemory(std::exchange(call->messageMemory, memory), memory);
  if (refusal) return finish(*call, Outcome::failure(std::move(*refusal)));
  // Before its prefix is complete a message may lack anything up to the largest length.
  session_.messageProgress(
      streamId, call->decoder.missing().value_or(std::size_t{options().maxReceiveMessageSize} + 1));
}

void Connection::enter(Call& call, Call::Phase phase) {
  if (call.phase == Call::Phase::message) session_.messageEnded(call.streamId);
  call.phase = phase;
}

void Connection::releaseBuffers(Call& call) {
  const std::size_t message = std::exchange(call.messageMemory, 0);
  const std::size_t held = std::exchange(call.heldBytes, 0);
  if (message == 0 && held == 0) return;
  call.decoder = MessageDecoder(0);  // its buffer back to the loop's
  session_.messageMemory(message, 0);
  if (held != 0) {
    session_.release(held);
  } else {
    session_.requestReleased();
  }
}

void Connection::onDataEnd(std::int32_t streamId) {
  if (Call* call = findCall(streamId)) endOfRequest(*call);
}

void Connection::endOfRequest(Call& call) {
  if (call.phase != Call::Phase::message) return;
  if (auto refusal = call.decoder.end()) return finish(call, Outcome::failure(std::move(*refusal)));
  enter(call, Call::Phase::ready);
  ready_.push_back(*callPlace(call.streamId));
}

void Connection::onStreamGone(std::int32_t streamId) {
  // Whatever the call still had pending (a handler not yet run, a Responder elsewhere) is dropped.
  const auto found = callPlace(streamId);
  if (found == calls_.end() || (*found)->streamId != streamId) return;
  std::shared_ptr<Call> call = std::move(*found);
  calls_.erase(found);
  if (inBlock_ == call.get()) inBlock_ = nullptr;
  enter(*call, Call::Phase::discarded);
  releaseBuffers(*call);
  // Unless a Responder, a task or this turn's list of ready calls still holds it.
  if (call.use_count() == 1 && spareCalls_.size() < kSpareCalls) {
    call->request.reset();
    spareCalls_.push_back(std::move(call));
  }
}

void Connection::refuse(Call& call, Refusal refusal) {
  if (refusal.resetStream) return resetStream(call, NGHTTP2_PROTOCOL_ERROR);
  finish(call, Outcome::failure(std::move(refusal.status), refusal.httpStatus));
}

void Connection::resetStream(Call& call, std::uint32_t errorCode) {
  enter(call, Call::Phase::discarded);
  session_.resetStream(call.streamId, errorCode);
}

void Connection::finish(Call& call, Outcome&& outcome) {
  if (session_.closed() || call.phase == Call::Phase::answered ||
      call.phase == Call::Phase::discarded || findCall(call.streamId) != &call)
    return;
  enter(call, Call::Phase::answered);
  answeredACall_ = true;
  call.answerEchoesRequest = outcome.body && outcome.body->keepAlive != nullptr;
  releaseBuffers(call);
  call.releaseRequest();
  // Without the memory to answer, the stream is reset; without the memory for that either, the
  // connection closes. Either way the loop's other connections go on.
  try {
    answer(call, std::move(outcome));
  } catch (const std::bad_alloc&) {
    try {
      resetStream(call, NGHTTP2_INTERNAL_ERROR);
    } catch (const std::bad_alloc&) {
      session_.abort();
    }
  }
  if (!inReceive_ && outputListener_) outputListener_();
}

void Connection::answer(Call& call, Outcome&& outcome) {
  if (outcome.body && outcome.body->size() > options().maxSendMessageSize) {
    outcome = Outcome::failure(
        {StatusCode::RESOURCE_EXHAUSTED, "grpc: trying to send message larger than max (" +
                                             std::to_string(outcome.body->size()) + " vs. " +
                                             std::to_string(options().maxSendMessageSize) + ")"});
  }
  // The usual values are literals, which nghttp2 need not copy.
  const bool ok = outcome.httpStatus == 200;
  const std::string httpStatus = ok ? std::string() : std::to_string(outcome.httpStatus);
  const Field status{":status", ok ? std::string_view("200") : std::string_view(httpStatus), ok};
  const bool grpcContentType = call.answerContentType.empty();
  const Field contentType{
      "content-type", grpcContentType ? kGrpcContentType : std::string_view(call.answerContentType),
      grpcContentType};
  if (outcome.body) {
    const auto length = static_cast<std::uint32_t>(outcome.body->size());
    std::string prefix{'\0', static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)};
    const std::array<Field, 2> headers{{status, contentType}};
    session_.respond(call.streamId, headers, std::move(prefix), std::move(*outcome.body),
                     StaticFields::of<kOkTrailers>());
  } else {
    // Trailers-only: one header block that ends the stream. A message too long for one block is
    // cut to fit; the status stays.
    const std::string code = statusCodeText(outcome.status.code);
    const std::size_t others = status.value.size() + contentType.value.size() + code.size();
    const std::size_t room = options().maxSendHeaderBlock > others + kHeaderBlockOverhead
                                 ? options().maxSendHeaderBlock - others - kHeaderBlockOverhead
                                 : 0;
    const std::string message = percentEncode(outcome.status.message, room);
    const std::array<Field, 4> fields{
        {status, contentType, {"grpc-status", code}, {"grpc-message", message}}};
    session_.respond(call.streamId, std::span(fields).first(message.empty() ? 3 : 4));
  }
}

}  // namespace rpc
