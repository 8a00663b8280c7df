// gRPC server over HTTP/2 in clear text (prior knowledge), serving tables of unary methods.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>

#include "rpc/listener.h"
#include "rpc/service.h"

namespace asio {
class io_context;
}

namespace rpc {

// The server's fixed settings. The program always uses the defaults; tests may shorten the times.
struct ServerOptions {
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(120);
  std::chrono::milliseconds keepaliveTime = std::chrono::hours(2);
  std::chrono::milliseconds keepaliveTimeout = std::chrono::seconds(20);
  // Pings from the client closer together than this are strikes (with a call open / with none).
  std::chrono::milliseconds minPingIntervalWithCall = std::chrono::minutes(5);
  std::chrono::milliseconds minPingIntervalWithoutCall = std::chrono::hours(2);
  std::uint32_t maxReceiveMessageSize = 4194304;
  std::uint32_t maxSendMessageSize = 2147483647;
  std::uint32_t maxHeaderListSize = 16777216;
  // Pause after a temporary accept failure: starts here, doubles, capped.
  std::chrono::milliseconds acceptRetryInitial = std::chrono::milliseconds(5);
  std::chrono::milliseconds acceptRetryMax = std::chrono::seconds(1);
};

class Server {
 public:
  explicit Server(asio::io_context& io, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Before serving only.
  void registerService(Service service);

  // Serves on `listener` and runs the event loop on the calling thread until the server stops.
  // Returns no error after a graceful stop; an error otherwise (including when a graceful stop
  // came before serving began).
  std::error_code serve(Listener& listener);

  // Callable from any thread, any number of times. Closes the listener at once, sends GOAWAY
  // (NO_ERROR) on every connection, lets calls in flight finish, closes each connection when its
  // last call ended, and returns when all of that is complete.
  void gracefulStop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rpc
