#include "rpc/socket/listener.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstddef>
#include <filesystem>
#include <system_error>

#include "rpc/socket/listener_impl.h"
#include "rpc/socket/tcp_address.h"

#ifdef _WIN32
#include "base/utf16.h"
#endif

namespace rpc {
namespace {

using Generic = asio::generic::stream_protocol;

#ifdef _WIN32
// SO_EXCLUSIVEADDRUSE, which asio has no option for.
class ExclusiveAddressUse {
 public:
  template <class Protocol>
  [[nodiscard]] int level(const Protocol& /*unused*/) const {
    return SOL_SOCKET;
  }
  template <class Protocol>
  [[nodiscard]] int name(const Protocol& /*unused*/) const {
    return SO_EXCLUSIVEADDRUSE;
  }
  template <class Protocol>
  [[nodiscard]] const void* data(const Protocol& /*unused*/) const {
    return &value_;
  }
  template <class Protocol>
  [[nodiscard]] std::size_t size(const Protocol& /*unused*/) const {
    return sizeof(value_);
  }

 private:
  int value_ = 1;
};
#endif

// A TCP listener's claim on its port, set before bind (an acceptor that is opened and bound by
// hand gets none of the options asio's binding constructor sets).
void claimPort(Listener::Impl& impl, std::error_code& ec) {
#ifdef _WIN32
  // Not SO_REUSEADDR: on Windows it lets a socket bind a port that another one listens on. The
  // exclusive option keeps every other socket off the port, one with SO_REUSEADDR included. A
  // restart needs no option there: Windows holds a port back only for connections still open,
  // not for those in TIME_WAIT.
  impl.acceptor.set_option(ExclusiveAddressUse(), ec);
#else
  // The connections of a stopped plugin stay in TIME_WAIT on its port for a minute, which without
  // the option keeps a restart from binding. Linux still refuses a port that a socket listens on.
  impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
}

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
  const auto lookups = tcpLookups(address);
  if (!lookups) return false;
  asio::ip::tcp::resolver resolver(impl.acceptor.get_executor());
  for (const TcpLookup& lookup : *lookups) {
    std::error_code ec;
    const auto results = resolver.resolve(lookup.host, lookup.service, lookup.flags, ec);
    if (ec || results.empty()) continue;
    const asio::ip::tcp::endpoint endpoint = results.begin()->endpoint();
    // A family the system does not have (no IPv6) leaves the next lookup to try.
    impl.acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
    if (lookup.dualStack) impl.acceptor.set_option(asio::ip::v6_only(false), ec);
    claimPort(impl, ec);
    if (!ec) impl.acceptor.bind(endpoint, ec);
    if (ec) {
      std::error_code ignored;
      impl.acceptor.close(ignored);
      return false;
    }
    return true;
  }
  return false;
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
  if (isAbstractSocketName(name)) name.front() = '\0';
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
  if (network == Network::unixDomain && !path.empty() && !isAbstractSocketName(path) &&
      !removalTried) {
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
