// The server's state of one call (one HTTP/2 stream). Owned by its connection while the stream is
// open; Responders hold it only to find their way back. Every field but the immutable links, the
// request and handlerDone is touched on the loop only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rpc/grpc/message_decoder.h"
#include "rpc/http2/answer_store.h"
#include "rpc/loop/loop_services.h"
#include "rpc/service.h"

namespace rpc {

class Connection;

// How a call ends: with an answer message (status OK) or with a status alone (trailers-only).
struct Outcome {
  static Outcome failure(Status status, int httpStatus = 200) {
    return {.status = std::move(status), .body = std::nullopt, .httpStatus = httpStatus};
  }
  static Outcome answer(AnswerMessage body) {
    return {.status = {}, .body = std::move(body), .httpStatus = 200};
  }

  Status status;                      // the message is plain text, percent-encoded on the wire
  std::optional<AnswerMessage> body;  // the answer message, without its prefix
  int httpStatus = 200;
};

class Call {
 public:
  Call(std::weak_ptr<Connection> connection, std::shared_ptr<const LoopServices> loop,
       std::int32_t streamId, std::uint32_t maxMessageLength, TimePoint arrivedAt)
      : connection_(std::move(connection)),
        loop_(std::move(loop)),
        streamId(streamId),
        arrivedAt(arrivedAt),
        decoder(maxMessageLength) {}

  // From any thread: hands the outcome to the connection on the loop. Does nothing once the
  // stream or the connection is gone.
  static void complete(std::shared_ptr<Call> call, Outcome outcome);

  // A spare buffer of the loop's, for the answer; a new one off the loop.
  [[nodiscard]] std::string spareRoom() const { return loop_->spareRoom(); }
  // Whether `bytes` lies within the request the handler was given. From the handler's thread,
  // while its Responder is unused.
  [[nodiscard]] bool inRequest(std::string_view bytes) const {
    const std::string& held = request.bytes();
    return bytes.data() >= held.data() && bytes.size() <= held.size() &&
           bytes.data() - held.data() <= static_cast<std::ptrdiff_t>(held.size() - bytes.size());
  }
  // The request goes back to the loop's spare buffers once nothing may look at it any more: its
  // handler has returned, and the call was answered with nothing sent from the request. On the
  // loop.
  void releaseRequest() {
    if (phase == Phase::answered && !answerEchoesRequest &&
        handlerDone.load(std::memory_order_acquire))
      request.reset();
  }
  // See Responder::atTurnEnd; false off the loop.
  [[nodiscard]] bool atTurnEnd(std::function<void()> task) const;
  [[nodiscard]] bool offLoop() const { return !loop_->onLoop(); }

 private:
  const std::weak_ptr<Connection> connection_;
  const std::shared_ptr<const LoopServices> loop_;

 public:
  // Loop-only state below.
  enum class Phase {
    headers,    // the request's header block is arriving
    message,    // checked: its message is arriving
    ready,      // complete: the handler runs once the current input has been taken
    running,    // the handler has it
    answered,   // the outcome was handed to the session
    discarded,  // reset, or gone: nothing more is done for it
  };

  // Made new (as a call of a connection may be made again from a call that has gone: see
  // Connection::spareCalls_).
  void renew(std::int32_t id, std::uint32_t maxMessageLength, TimePoint arrival) {
    streamId = id;
    arrivedAt = arrival;
    phase = Phase::headers;
    inTrailers = false;
    trailersMalformed = false;
    decoder = MessageDecoder(maxMessageLength);
    handler = nullptr;
    answerContentType.clear();
    messageMemory = 0;
    heldBytes = 0;
    request.reset();
    handlerDone.store(false, std::memory_order_relaxed);
    answerEchoesRequest = false;
  }

  std::int32_t streamId;
  TimePoint arrivedAt;
  Phase phase = Phase::headers;
  bool inTrailers = false;
  bool trailersMalformed = false;
  MessageDecoder decoder;
  const UnaryHandler* handler = nullptr;
  std::string answerContentType;  // empty: "application/grpc"
  // The memory of the message still arriving, as last reported to the session
  // (H2Session::messageMemory()).
  std::size_t messageMemory = 0;
  // While the handler runs, the request's memory is held against what the connection may hold.
  std::size_t heldBytes = 0;
  // The request message, from when its handler is called until releaseRequest(), or until the
  // call goes. The handler's thread reads it, and while the handler may still do so the loop
  // leaves it be.
  PooledBuffer request;
  // Set by the handler's thread once the handler has returned: from then on the request is the
  // loop's. A call answered before that keeps its request until the call goes.
  std::atomic<bool> handlerDone{false};
  // The answer sends pieces of the request, and holds the call until they are out.
  bool answerEchoesRequest = false;
};

}  // namespace rpc
