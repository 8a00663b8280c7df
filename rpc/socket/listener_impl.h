// The listener's innards, shared with the server's accept loop.
#pragma once

#include <asio/basic_socket_acceptor.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <string>

#include "rpc/socket/listener.h"

namespace rpc {

struct Listener::Impl {
  explicit Impl(asio::io_context& io) : acceptor(io) {}

  void close();

  asio::basic_socket_acceptor<asio::generic::stream_protocol> acceptor;
  Network network = Network::tcp;
  std::string path;  // the Unix-domain socket file, as given
  bool removalTried = false;
};

}  // namespace rpc
