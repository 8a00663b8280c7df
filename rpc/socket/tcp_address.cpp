/*
 * Turns address text into resolver queries without resolving anything: splitHostPort cuts out host
 * and port, then tcpLookups checks the port and chooses flags, asking isNumericHost whether the
 * host is a literal address. The two views point into the caller's text, so tcpLookups copies them
 * into strings for its result.
 */
#include "rpc/socket/tcp_address.h"

#include <asio/ip/address.hpp>
#include <charconv>
#include <cstdint>
#include <system_error>

namespace rpc {
namespace {

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits at the last colon. A host with a colon of its own must be bracketed, and brackets appear
// nowhere else.
std::optional<HostPort> splitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t hostEnd = 0;  // brackets are refused from here on
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    // The last colon must directly follow the bracket: "[::1]" is refused, with its last colon at
    // 2 and the bracket at 4.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = address.substr(1, close - 1);
    hostEnd = close + 1;
    if (host.find('[') != std::string_view::npos) return std::nullopt;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // For "[::1]:80" hostEnd is 5, so only ":80" is searched; without brackets the whole address is.
  if (address.find_first_of("[]", hostEnd) != std::string_view::npos) return std::nullopt;
  return HostPort{host, address.substr(colon + 1)};
}

bool isNumericHost(std::string_view host) {
  std::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace

std::optional<std::vector<TcpLookup>> tcpLookups(std::string_view address) {
  const auto split = splitHostPort(address);
  if (!split || split->port.empty()) return std::nullopt;
  const std::string_view port = split->port;
  using Flags = asio::ip::resolver_base;
  auto flags = Flags::passive;
  if (port.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint16_t number = 0;
    const auto parsed = std::from_chars(port.data(), port.data() + port.size(), number);
    // 65535 passes and 65536 is out of range. The number is only a check: the lookup carries the
    // port's text.
    if (parsed.ec != std::errc() || parsed.ptr != port.data() + port.size()) return std::nullopt;
    flags = flags | Flags::numeric_service;
  }
  const std::string service(port);
  if (split->host.empty()) {
    // Both wildcards are literals, so neither needs a name lookup.
    const auto numeric = flags | Flags::numeric_host;
    return std::vector<TcpLookup>{{"::", service, numeric, true},
                                  {"0.0.0.0", service, numeric, false}};
  }
  const std::string host(split->host);
  flags = flags | (isNumericHost(host) ? Flags::numeric_host : Flags::address_configured);
  return std::vector<TcpLookup>{{host, service, flags, false}};
}

}  // namespace rpc
