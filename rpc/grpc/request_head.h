// The header block of one request as a value: it collects the fields as they arrive and checks
// them in the server's order, giving the refusal the call ends with, or nothing. It needs no
// session, so the whole order is tested by a table.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  std::string method_, path_, contentType_, timeout_, encoding_;
  const UnaryHandler* handler_ = nullptr;
  // The fields of earlier blocks that were found well formed, by their place in the block: a
  // client sends nearly the same block every time (HPACK makes that cheap), and a field that is
  // byte for byte one found well formed before need not be looked at again. Bounded in count and
  // size.
  struct CheckedField {
    std::string name;
    std::string value;
  };
  static constexpr std::size_t kCheckedFields = 16;
  static constexpr std::size_t kCheckedFieldBytes = 128;
  std::vector<CheckedField> checked_;
  std::size_t place_ = 0;  // of the next field in the block
};

}  // namespace rpc
