// The listener and the server's serve/stop lifecycle, on real sockets.
#include "rpc/socket/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <tuple>
#include <vector>

#include "h2_test_client.h"
#include "rpc/socket/listener_impl.h"
#include "rpc/socket/server.h"
#include "rpc/socket/tcp_address.h"

namespace rpc {
namespace {

namespace fs = std::filesystem;

// Gives each test an io_context and a directory whose name holds the process id, so test processes
// running side by side do not share socket paths. The listeners are locals of the tests, so they
// are gone before the destructor removes the directory and before io is destroyed.
class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() {
    dir_ = fs::temp_directory_path() / ("rpc-listener-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  ~ListenerTest() override { fs::remove_all(dir_); }
  [[nodiscard]] std::string path(const std::string& name) const { return (dir_ / name).string(); }

  asio::io_context io;

 private:
  fs::path dir_;
};

// The existence checks on either side of close() tie the file's life to the listener's. The second
// close() runs with a foreign file at the same path, which would vanish if close() unlinked by
// name each time.
TEST_F(ListenerTest, UnixSocketFileLivesFromListenUntilCloseWhichRemovesItOnce) {
  const auto socketPath = path("a.sock");
  auto listener = Listener::open(io, Network::unixDomain, socketPath);
  ASSERT_TRUE(listener);
  EXPECT_TRUE(fs::is_socket(socketPath));
  listener->close();
  EXPECT_FALSE(fs::exists(socketPath));
  // A file that appears at the path later is not the listener's: the removal is not repeated.
  std::ofstream(socketPath) << "other";
  listener->close();
  EXPECT_TRUE(fs::exists(socketPath));
}

TEST_F(ListenerTest, AnExistingFileIsNeitherRemovedNorReplaced) {
  const auto taken = path("taken");
  std::ofstream(taken) << "keep";
  // The path holds a regular file, not a socket, and reading it back shows that the refused open
  // neither truncated nor replaced it.
  EXPECT_FALSE(Listener::open(io, Network::unixDomain, taken));
  std::ifstream in(taken);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

TEST_F(ListenerTest, RefusedAddresses) {
  // Two hundred characters do not fit in sun_path, which is 108 bytes on Linux, so the name has to
  // be refused rather than cut short to another path.
  EXPECT_FALSE(Listener::open(io, Network::unixDomain, path(std::string(200, 'x'))));
  EXPECT_FALSE(Listener::open(io, Network::unixDomain, ""));
  EXPECT_FALSE(Listener::open(io, Network::unixDomain, path("no/such/dir/s.sock")));
  // These fail for different reasons: no port, a port that is not a number or lies outside 0 to
  // 65535, a name under the reserved .invalid domain, and IPv6 without brackets, where the last
  // colon could belong to the address.
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000",
                          "no.such.host.invalid:1", "127.0.0.1:-1", "::1:0", "::0"})
    EXPECT_FALSE(Listener::open(io, Network::tcp, bad)) << bad;
}

TEST_F(ListenerTest, TcpAddressInUseIsRefused) {
  // Port 0 lets the kernel pick a free port, so the test depends on no fixed one; the number is
  // then read back from the bound socket.
  auto first = Listener::open(io, Network::tcp, "127.0.0.1:0");
  ASSERT_TRUE(first);
  const auto endpoint = first->impl().acceptor.local_endpoint();
  // The cast holds because the address asked for is IPv4. The port is stored in network byte
  // order, hence ntohs.
  const auto port = ntohs(reinterpret_cast<const sockaddr_in*>(endpoint.data())->sin_port);
  EXPECT_FALSE(Listener::open(io, Network::tcp, "127.0.0.1:" + std::to_string(port)));
  // Port 0, all addresses, a name to resolve.
  EXPECT_TRUE(Listener::open(io, Network::tcp, "127.0.0.1:0"));
  EXPECT_TRUE(Listener::open(io, Network::tcp, ":0"));
  EXPECT_TRUE(Listener::open(io, Network::tcp, "localhost:0"));
}

// Whether /proc/net/tcp has a socket in TIME_WAIT (state 06) on local port `port`.
bool timeWaitOnPort(unsigned port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  // The format skips the slot number and the remote address, so a good row gives exactly two
  // conversions. The width 63 leaves a byte for the terminator.
  char local[64] = {};
  unsigned state = 0;
  while (std::getline(table, line)) {
    // "  0: 0100007F:1F90 0100007F:C350 06 ..."
    if (std::sscanf(line.c_str(), "%*s %63s %*s %x", local, &state) != 2) continue;
    // Address and port are in hexadecimal: from "0100007F:1F90" the part after the colon is 1F90,
    // which is port 8080.
    const char* colon = std::strchr(local, ':');
    if (colon && std::strtoul(colon + 1, nullptr, 16) == port && state == 0x06) return true;
  }
  return false;
}

// On Linux, binding a port that still has a connection in TIME_WAIT fails unless the socket has
// SO_REUSEADDR, so a restarted server depends on this.
TEST_F(ListenerTest, TcpPortWithAConnectionInTimeWaitIsBoundAgain) {
  auto first = Listener::open(io, Network::tcp, "127.0.0.1:0");
  ASSERT_TRUE(first);
  const auto endpoint = first->impl().acceptor.local_endpoint();
  const unsigned port = ntohs(reinterpret_cast<const sockaddr_in*>(endpoint.data())->sin_port);
  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)});
  auto accepted = first->impl().acceptor.accept();
  // The listener's side closes first, so the TIME_WAIT is on its port.
  accepted.close();
  char byte = 0;
  std::error_code ec;
  // Waiting for end of file makes sure the server side's FIN arrived before the client closes; the
  // order of the two closes decides which side keeps the TIME_WAIT.
  client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  client.close();
  first->close();
  bool seen = false;
  // The state appears a moment after the close, so the table is polled for up to 200 times 10 ms,
  // about two seconds.
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = timeWaitOnPort(port);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Without this check the last open could succeed on a port that is simply free, and prove
  // nothing.
  ASSERT_TRUE(seen) << "no TIME_WAIT on port " << port;
  EXPECT_TRUE(Listener::open(io, Network::tcp, "127.0.0.1:" + std::to_string(port)));
}

// An IPv6 loopback address works whether or not the machine has any other IPv6 address.
TEST_F(ListenerTest, BracketedIpv6LoopbackIsBoundAsGiven) {
  {
    // The probe binds the same address with plain asio, so a machine without IPv6 loopback skips
    // the test instead of failing it. Its scope closes it before the listener opens.
    asio::ip::tcp::acceptor probe(io);
    std::error_code ec;
    probe.open(asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto listener = Listener::open(io, Network::tcp, "[::1]:0");
  ASSERT_TRUE(listener);
  const auto endpoint = listener->impl().acceptor.local_endpoint();
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(endpoint.data());
  EXPECT_EQ(in6->sin6_family, AF_INET6);
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr));
}

TEST(TcpLookups, HostAndPortBecomeTheResolverQuery) {
  using Flags = asio::ip::resolver_base;
  const auto numeric = Flags::passive | Flags::numeric_host | Flags::numeric_service;
  struct Case {
    const char* address;
    // Each tuple is host, service, flags and dualStack, in the order in which the results are
    // gathered below.
    std::vector<std::tuple<std::string, std::string, int, bool>> lookups;  // empty: refused
  };
  const Case cases[] = {
      // Numeric hosts as given, never filtered by the addresses the machine has.
      {"127.0.0.1:0", {{"127.0.0.1", "0", numeric, false}}},
      {"[::1]:50051", {{"::1", "50051", numeric, false}}},
      {"[::ffff:127.0.0.1]:65535", {{"::ffff:127.0.0.1", "65535", numeric, false}}},
      {"[127.0.0.1]:0", {{"127.0.0.1", "0", numeric, false}}},
      // Names go to the resolver with its usual filter.
      {"localhost:0",
       {{"localhost", "0", Flags::passive | Flags::address_configured | Flags::numeric_service,
         false}}},
      {"[localhost]:0",
       {{"localhost", "0", Flags::passive | Flags::address_configured | Flags::numeric_service,
         false}}},
      {"localhost:http",
       {{"localhost", "http", Flags::passive | Flags::address_configured, false}}},
      // No host: every address, IPv6 with IPv4 when there is IPv6, else IPv4.
      {":0", {{"::", "0", numeric, true}, {"0.0.0.0", "0", numeric, false}}},
      {"[]:8080", {{"::", "8080", numeric, true}, {"0.0.0.0", "8080", numeric, false}}},
      // Not host:port.
      {"::1:0", {}},
      {"::0", {}},
      {"[::1]", {}},
      {"[::1]:", {}},
      {"[::1]0:1", {}},
      {"[::1:0", {}},
      {"::1]:0", {}},
      {"127.0.0.1]:0", {}},
      {"[[::1]]:0", {}},
      {"[a[b]:0", {}},
      {"127.0.0.1:0]", {}},
      {"127.0.0.1", {}},
      {"127.0.0.1:", {}},
      {"127.0.0.1:65536", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto lookups = tcpLookups(c.address);
    if (c.lookups.empty()) {
      EXPECT_FALSE(lookups);
      continue;
    }
    ASSERT_TRUE(lookups);
    std::vector<std::tuple<std::string, std::string, int, bool>> got;
    for (const auto& lookup : *lookups)
      got.emplace_back(lookup.host, lookup.service, static_cast<int>(lookup.flags),
                       lookup.dualStack);
    EXPECT_EQ(got, c.lookups);
  }
}

TEST_F(ListenerTest, AbstractNameLeavesNoFile) {
  // A leading @ stands for a name in Linux's abstract socket namespace, which has no directories,
  // so the process id is what keeps it unique.
  const std::string name = "@rpc-listener-test-" + std::to_string(::getpid());
  auto listener = Listener::open(io, Network::unixDomain, name);
  ASSERT_TRUE(listener);
  EXPECT_FALSE(fs::exists(name));
  listener->close();
}

TEST_F(ListenerTest, GracefulStopBeforeServingMakesServingFail) {
  auto listener = Listener::open(io, Network::unixDomain, path("early.sock"));
  ASSERT_TRUE(listener);
  Server server(io);
  server.gracefulStop();
  // A true result is an error code that is set. The call must also return by itself, since no
  // other thread is there to end it.
  EXPECT_TRUE(server.serve(*listener));
  server.gracefulStop();  // still harmless
}

TEST_F(ListenerTest, GracefulStopFromAnotherThreadEndsServingWithoutError) {
  const auto socketPath = path("s.sock");
  auto listener = Listener::open(io, Network::unixDomain, socketPath);
  ASSERT_TRUE(listener);
  Server server(io);
  std::thread stopper([&] {
    // Gives serve() on the main thread time to begin; a stop that came first would make it return
    // an error, as in the test above.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.gracefulStop();
    // Complete when it returns: the socket file went with the listener.
    EXPECT_FALSE(fs::exists(socketPath));
    server.gracefulStop();
  });
  EXPECT_FALSE(server.serve(*listener));
  stopper.join();
  EXPECT_FALSE(fs::exists(socketPath));
}

TEST_F(ListenerTest, AClientHoldingAnIncompleteCallCannotHoldTheStopBack) {
  using namespace std::chrono_literals;
  const auto socketPath = path("grace.sock");
  auto listener = Listener::open(io, Network::unixDomain, socketPath);
  ASSERT_TRUE(listener);
  Server server(io, {.stopGrace = 200ms});
  server.registerService({"test.Echo", {{"Echo", [](std::string_view, Responder responder) {
                                           responder.reply("");
                                         }}}});
  // Written in the client thread and read only after join(), so it needs no atomic.
  bool stoppedInTime = false;
  std::thread client([&] {
    // A call whose message never comes, on a connection that stays open.
    test::H2TestClient h2;
    // The last argument leaves the stream open and the body is empty, so the server sees a call
    // that has begun but has no message.
    h2.request(test::grpcRequest("/test.Echo/Echo"), "", false);
    const std::string bytes = h2.output();
    // The listener is already open, so connect() can succeed from the backlog even if serve() has
    // not yet started.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::this_thread::sleep_for(50ms);
    // The stop runs on its own thread so that the wait for it can be bounded and a hang shows up
    // as a failed expectation.
    auto stop = std::async(std::launch::async, [&] { server.gracefulStop(); });
    // Generous: the grace is 200 ms. Without it the stop waits for this client for ever.
    stoppedInTime = stop.wait_for(10s) == std::future_status::ready;
    ::close(fd);
    // The client's socket is closed by now, so a stop that was waiting for this client can finish
    // and the test ends even when the expectation fails.
    stop.get();
  });
  EXPECT_FALSE(server.serve(*listener));
  client.join();
  EXPECT_TRUE(stoppedInTime);
}

}  // namespace
}  // namespace rpc
