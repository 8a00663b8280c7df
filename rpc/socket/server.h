// gRPC server over HTTP/2 in clear text (prior knowledge), serving tables of unary methods.
#pragma once

#include <cstdint>
#include <memory>
#include <system_error>

#include "rpc/server_options.h"
#include "rpc/service.h"
#include "rpc/socket/listener.h"

namespace asio {
class io_context;
}

namespace rpc {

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
