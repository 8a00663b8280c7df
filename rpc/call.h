// The server's state of one call (one HTTP/2 stream). Owned by its connection while the stream is
// open; Responders hold it only to find their way back. Every field but the two immutable links is
// touched on the loop only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "rpc/loop_hooks.h"
#include "rpc/service.h"

namespace rpc {

class Connection;

// How a call ends: with an answer message (status OK) or with a status alone (trailers-only).
struct Outcome {
  static Outcome status(std::uint32_t code, std::string message, int httpStatus = 200) {
    Outcome outcome;
    outcome.code = code;
    outcome.message = std::move(message);
    outcome.httpStatus = httpStatus;
    return outcome;
  }
  static Outcome answer(std::string body) {
    Outcome outcome;
    outcome.body = std::move(body);
    return outcome;
  }

  std::uint32_t code = 0;
  std::string message;              // plain text; percent-encoded on the wire
  std::optional<std::string> body;  // the answer message, without its prefix
  int httpStatus = 200;
};

class Call {
 public:
  Call(std::weak_ptr<Connection> connection, std::shared_ptr<const LoopHooks> hooks,
       std::int32_t streamId)
      : connection_(std::move(connection)), hooks_(std::move(hooks)), streamId(streamId) {}

  // From any thread: hands the outcome to the connection on the loop. Does nothing once the
  // stream or the connection is gone.
  static void complete(std::shared_ptr<Call> call, Outcome outcome);

 private:
  const std::weak_ptr<Connection> connection_;
  const std::shared_ptr<const LoopHooks> hooks_;

 public:
  // Loop-only state below.
  enum class Phase { headers, message, ready, running, answered, discarded };

  const std::int32_t streamId;
  Phase phase = Phase::headers;

  // Request header block, as far as the call layer needs it.
  std::uint64_t headerListSize = 0;
  bool inTrailers = false;
  bool malformed = false;
  bool sawRegularField = false;
  bool hasMethod = false, hasPath = false, hasScheme = false, hasAuthority = false;
  std::string method, path, contentType, timeout, encoding;
  bool hasTimeout = false;

  const UnaryHandler* handler = nullptr;
  std::string answerContentType;

  // The one request message: prefix, then body.
  std::array<unsigned char, 5> prefix{};
  std::size_t prefixLength = 0;
  std::uint32_t messageLength = 0;
  bool messageComplete = false;
  std::string message;

  // The answer: its prefix, then the message, handed to nghttp2 as DATA, then the OK trailers.
  // `answerSent` counts over both.
  std::array<char, 5> answerPrefix{};
  std::string answer;
  std::size_t answerSent = 0;
  bool answerQueued = false;  // handed to nghttp2 and not yet all taken
  [[nodiscard]] std::size_t answerSize() const { return answerPrefix.size() + answer.size(); }
  // Set when the client was still sending as the status went out: RST_STREAM(NO_ERROR) follows it.
  bool resetAfterStatus = false;
};

}  // namespace rpc
