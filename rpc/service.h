// A table of unary gRPC methods: bytes in, bytes out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rpc {

// gRPC status codes used by the server.
enum class StatusCode : std::uint32_t {
  OK = 0,
  UNKNOWN = 2,
  DEADLINE_EXCEEDED = 4,
  RESOURCE_EXHAUSTED = 8,
  UNIMPLEMENTED = 12,
  INTERNAL = 13,
};

struct Status {
  StatusCode code = StatusCode::OK;
  std::string message;  // plain text; the server percent-encodes it for "grpc-message"
};

class Call;  // the server's state of one call; opaque to handlers

// Bytes of the request that an answer echoes, sent from the request itself rather than copied
// into the answer: they go in at offset `at` of the answer's own bytes.
struct EchoedBytes {
  std::size_t at = 0;
  std::string_view bytes;  // a view into the request the handler was given
};

// Completes one call, exactly once. Move-only; it may be moved to another thread and used there.
// A Responder destroyed unused ends its call with UNKNOWN, so a call is never left hanging. After
// the client reset the stream or the connection closed, completing it does nothing.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<Call> call);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Answers with status OK and `message`, the encoded answer (without the 5-byte prefix).
  void reply(std::string message);
  // The same, with bytes of the request put in among the message's own, each at its place (in
  // order of `at`, none past the message's end): those that are views into the request the
  // handler was given are sent from the request itself, which is held until they are out, so
  // that a long field echoed back is never copied into the answer; others are copied in. Pieces
  // out of place end the call with INTERNAL.
  void reply(std::string message, std::span<const EchoedBytes> echoed) {
    if (echoed.empty()) return reply(std::move(message));
    replyEchoing(std::move(message), echoed);
  }
  // Ends the call with a failure status and no message.
  void fail(Status status);
  // An empty buffer to encode the answer into, with the room of an earlier call's where one is
  // spare (on the event loop). While the handler runs.
  [[nodiscard]] std::string buffer() const;
  // Runs `task` on the loop once the handlers of all the calls that the same input completed have
  // run, before their answers go out, so that work those calls share is done once for all of
  // them. While the handler runs. False, and `task` is dropped, when there is no call, its
  // connection is gone, or the handler runs off the loop.
  [[nodiscard]] bool atTurnEnd(std::function<void()> task) const;
  // Whether the handler runs off the loop, on a thread of the server's: there it may wait for a
  // short write (a line to a regular file), which on the loop would hold up every connection.
  [[nodiscard]] bool runsOffLoop() const;

 private:
  void replyEchoing(std::string message, std::span<const EchoedBytes> echoed);

  std::shared_ptr<Call> call_;
};

// Runs on the event loop, or for a large request on a thread of the server's while the loop goes
// on (so it may run at the same time as other handlers). `request` is the received message
// (without its prefix); it stays valid until the handler has returned and its Responder has been
// used (or destroyed), whichever comes last. The handler must not block; off the loop
// (Responder::runsOffLoop) it may wait for a short write.
using UnaryHandler = std::function<void(std::string_view request, Responder responder)>;

struct Method {
  std::string name;  // the last segment of the path, e.g. "GetMetadata"
  UnaryHandler handler;
};

struct Service {
  std::string name;  // the full service name, e.g. "mozilla.mcpd.plugins.v1.Plugin"
  std::vector<Method> methods;
};

}  // namespace rpc
