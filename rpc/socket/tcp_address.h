// How the listener turns a TCP address ("host:port") into the lookups it tries.
#pragma once

#include <asio/ip/resolver_base.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rpc {

struct TcpLookup {
  std::string host;     // a numeric address or a name
  std::string service;  // a port number or a service name
  asio::ip::resolver_base::flags flags{};
  bool dualStack = false;  // the IPv6 wildcard, taking IPv4 connections as well
};

// The lookups to try in order (the next only when the host's address family is not available),
// or nullopt when `address` is not host:port.
// - A host that holds a colon must be in brackets: "[::1]:0" names ::1, "::1:0" is refused.
// - An empty host is every address: the IPv6 wildcard taking IPv4 too, else the IPv4 one.
// - A numeric host is bound as given: no AI_ADDRCONFIG, which would make ::1 unknown on a machine
//   with IPv4 but no IPv6 address beyond loopback.
// - A name is left to the resolver, with its usual AI_ADDRCONFIG.
// - A numeric port must fit in 16 bits (the resolver would wrap it); other ports are service
//   names for the resolver.
[[nodiscard]] std::optional<std::vector<TcpLookup>> tcpLookups(std::string_view address);

}  // namespace rpc
