#include "rpc/listener.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/local/stream_protocol.hpp>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "rpc/listener_impl.h"

#ifdef _WIN32
#include "base/utf16.h"
#endif

namespace rpc {
namespace {

using Generic = asio::generic::stream_protocol;

bool bindAndListen(Listener::Impl& impl, const Generic::endpoint& endpoint) {
  std::error_code ec;
  impl.acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl.acceptor.bind(endpoint, ec);
  if (ec) {
    impl.acceptor.close(ec);
    return false;
  }
  return true;
}

bool listenTcp(Listener::Impl& impl, const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // A numeric port must fit in 16 bits (the resolver would wrap it); names go to the resolver.
  if (port.empty()) return false;
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned short number = 0;
    const auto parsed = std::from_chars(port.data(), port.data() + port.size(), number);
    if (parsed.ec != std::errc()) return false;
  }
  asio::ip::tcp::resolver resolver(impl.acceptor.get_executor());
  std::error_code ec;
  const auto results = resolver.resolve(
      host.empty() ? std::string("::") : host, port,
      asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::address_configured, ec);
  if (ec || results.empty()) {
    if (!host.empty()) return false;
    // No IPv6 here: every IPv4 address.
    unsigned short number = 0;
    const auto* end = port.data() + port.size();
    const auto parsed = std::from_chars(port.data(), end, number);
    if (port.empty() || parsed.ec != std::errc() || parsed.ptr != end) return false;
    return bindAndListen(
        impl, Generic::endpoint(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), number)));
  }
  const asio::ip::tcp::endpoint endpoint = results.begin()->endpoint();
  std::error_code ignored;
  impl.acceptor.open(endpoint.protocol(), ignored);
  if (ignored) return false;
  if (host.empty()) impl.acceptor.set_option(asio::ip::v6_only(false), ignored);
  impl.acceptor.bind(endpoint, ec);
  if (ec) {
    impl.acceptor.close(ignored);
    return false;
  }
  return true;
}

bool listenUnix(Listener::Impl& impl, const std::string& address) {
#if defined(ASIO_HAS_LOCAL_SOCKETS)
  if (address.empty()) return false;
#ifdef _WIN32
  // Windows reads sun_path as UTF-8, and the file functions that remove the socket take it as
  // UTF-16: a path that is not UTF-8 has no file name.
  if (!base::utf8ToUtf16(address)) return false;
#endif
  std::string name = address;
  // "@name" is an abstract socket name: no file in the file system.
  if (name.front() == '@') name.front() = '\0';
  asio::local::stream_protocol::endpoint local;
  // sockaddr_un has a fixed size; the endpoint throws for a longer name.
  if (name.size() >= sizeof(asio::detail::sockaddr_un_type::sun_path)) return false;
  try {
    local = asio::local::stream_protocol::endpoint(name);
  } catch (const std::system_error&) {
    return false;  // too long for the platform
  }
  if (!bindAndListen(impl, Generic::endpoint(local))) return false;
  impl.path = address;
  return true;
#else
  (void)impl;
  (void)address;
  return false;
#endif
}

}  // namespace

std::optional<Listener> Listener::open(asio::io_context& io, Network network,
                                       const std::string& address) {
  auto impl = std::make_unique<Impl>(io);
  impl->network = network;
  bool bound = false;
  bound = network == Network::tcp ? listenTcp(*impl, address) : listenUnix(*impl, address);
  if (!bound) return std::nullopt;
  std::error_code ec;
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // We created the socket file by binding; nothing may be left behind.
    impl->close();
    return std::nullopt;
  }
  return Listener(std::move(impl));
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

void Listener::close() {
  if (impl_) impl_->close();
}

void Listener::Impl::close() {
  if (network == Network::unixDomain && !path.empty() && path.front() != '@' && !removalTried) {
    removalTried = true;
    std::error_code ignored;
#ifdef _WIN32
    // The narrow path would be read in the ANSI code page; the wide one holds any file name.
    if (const auto wide = base::utf8ToUtf16(path)) {
      std::filesystem::remove(std::filesystem::path(*wide), ignored);
    }
#else
    std::filesystem::remove(path, ignored);
#endif
  }
  std::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace rpc
