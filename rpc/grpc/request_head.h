// The header block of one request as a value: it collects the fields as they arrive and checks
// them in the server's order, giving the refusal the call ends with, or nothing. It needs no
// session, so the whole order is tested by a table.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/grpc/method_table.h"
#include "rpc/service.h"

namespace rpc {

// How a request is turned away before it reaches its handler.
struct Refusal {
  // A breach of HTTP/2 itself: the stream is reset with PROTOCOL_ERROR, and nothing answered.
  static Refusal reset() { return {.resetStream = true, .status = {}, .httpStatus = 0}; }
  static Refusal withStatus(StatusCode code, std::string message, int httpStatus = 200) {
    return {.resetStream = false, .status = {code, std::move(message)}, .httpStatus = httpStatus};
  }

  bool resetStream = false;
  Status status;
  int httpStatus = 200;
};

class RequestHead {
 public:
  // One field of the request's header block, in the order received.
  void add(std::string_view name, std::string_view value);
  // Ready for the next header block; the buffers are kept.
  void clear();

  // In order: the rules of HTTP/2 (a stream reset), those of gRPC over HTTP/2 (an HTTP status
  // with a gRPC status), then the deadline (`sinceArrival` is how long ago the header block
  // arrived), the path, the method table and the encoding.
  [[nodiscard]] std::optional<Refusal> check(const MethodTable& methods,
                                             std::chrono::nanoseconds sinceArrival);

  // After a check that found nothing: the method's handler.
  [[nodiscard]] const UnaryHandler* handler() const { return handler_; }
  // Whether the request carries a "grpc-timeout", so that its deadline needs the clock.
  [[nodiscard]] bool hasTimeout() const { return hasTimeout_; }
  // The content type an answer carries: the request's own once it passed as gRPC's (one of the
  // "+suffix" forms is echoed), empty for the plain "application/grpc".
  [[nodiscard]] std::string takeAnswerContentType();

  // A field of the request's trailers: well formed, and no pseudo-field.
  [[nodiscard]] static bool validTrailer(std::string_view name, std::string_view value);

 private:
  bool malformed_ = false;
  bool sawRegularField_ = false;
  bool hasMethod_ = false, hasPath_ = false, hasScheme_ = false, hasAuthority_ = false;
  bool hasTimeout_ = false;
  bool methodIsPost_ = false;
  bool plainGrpcContentType_ = false;  // exactly "application/grpc", which contentType_ leaves out
  std::optional<std::chrono::nanoseconds> timeout_;  // of a well-formed "grpc-timeout"
  // The method other than POST, the content type other than the plain one, the malformed
  // "grpc-timeout", and the encoding, as they came.
  std::string method_, path_, contentType_, malformedTimeout_, encoding_;
  const UnaryHandler* handler_ = nullptr;
};

}  // namespace rpc
