// The socket side of a connection, on one end of a socket pair whose other end a client drives
// from the test's thread, the loop polled in between.
#include "rpc/socket/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "h2_test_client.h"
#include "rpc/grpc/method_table.h"

namespace rpc::test {
namespace {

using namespace std::chrono_literals;

class TransportTest : public ::testing::Test {
 protected:
  void addMethod(std::string service, std::string name, UnaryHandler handler) {
    methods_->add(Service{std::move(service), {Method{std::move(name), std::move(handler)}}});
  }

  void start(ServerOptions options = {}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    peer_ = fds[1];
    methods_->add(
        Service{"test.Echo", {Method{"Echo", [](std::string_view request, Responder responder) {
                                       responder.reply(std::string(request));
                                     }}}});
    auto loop = std::make_shared<LoopServices>();
    loop->now = [] { return std::chrono::steady_clock::now(); };
    loop->post = [this](std::function<void()> task) { asio::post(io_, std::move(task)); };
    loop->onLoop = [] { return true; };
    loop->budget = budget;
    auto connection =
        Connection::create(methods_, std::make_shared<const ServerOptions>(options), loop);
    ASSERT_NE(connection, nullptr);
    Socket socket(io_, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]);
    transport_ = std::make_shared<Transport>(
        nullptr, std::move(socket), std::move(connection), std::make_shared<LoopBuffers>(),
        std::make_shared<TeardownQueue>(), loop->now, [this](Transport*) { closed = true; });
    transport_->start();
  }

  ~TransportTest() override {
    if (transport_) transport_->stop();
    io_.poll();
    if (peer_ >= 0) ::close(peer_);
  }

  // Sends what the client has to say and takes what comes back, the loop polled in between,
  // until `done()` or nothing moved for `quiet`.
  template <class Done>
  void exchange(Done done, std::chrono::milliseconds quiet = 3s) {
    auto lastMove = std::chrono::steady_clock::now();
    while (!done() && std::chrono::steady_clock::now() - lastMove < quiet) {
      bool moved = io_.poll() > 0;
      unsent_ += client.output();
      if (!unsent_.empty()) {
        const auto n = ::send(peer_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL);
        if (n > 0) {
          unsent_.erase(0, static_cast<std::size_t>(n));
          moved = true;
        }
      }
      char buffer[65536];
      const auto n = ::recv(peer_, buffer, sizeof buffer, 0);
      if (n > 0) {
        client.receive(std::string_view(buffer, static_cast<std::size_t>(n)));
        moved = true;
      }
      if (moved) {
        lastMove = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  [[nodiscard]] std::size_t answered() const {
    std::size_t count = 0;
    for (const auto& [id, stream] : client.streams)
      count += stream.ended ? 1 : 0;
    return count;
  }

  [[nodiscard]] Transport& transport() const { return *transport_; }

  H2TestClient client;
  bool closed = false;
  // What the process holds, as the server shares it among its connections; none by default.
  std::shared_ptr<ProcessBudget> budget;

 private:
  std::shared_ptr<MethodTable> methods_ = std::make_shared<MethodTable>();
  asio::io_context io_;
  std::shared_ptr<Transport> transport_;
  int peer_ = -1;
  std::string unsent_;
};

class BurstTest : public TransportTest, public ::testing::WithParamInterface<std::size_t> {};

// One burst queues more frames than the pause level: reading pauses, and must start again once
// the writes drained them, or the rest of the burst is never read.
TEST_P(BurstTest, PastThePauseLevelIsReadToTheEnd) {
  const std::size_t calls = GetParam();
  start();
  for (std::size_t i = 0; i < calls; ++i)
    client.request(grpcRequest("/test.Echo/Echo"), frameMessage("hi"));
  exchange([&] { return answered() == calls; });
  ASSERT_EQ(answered(), calls);
  for (const auto& [id, stream] : client.streams)
    ASSERT_EQ(stream.field("grpc-status"), "0") << id;
  client.ping();
  exchange([&] { return client.pingAcks == 1; });
  EXPECT_EQ(client.pingAcks, 1) << "the connection still listens";
  EXPECT_FALSE(closed);
}

INSTANTIATE_TEST_SUITE_P(Calls, BurstTest, ::testing::Values(5000, 10000));

TEST_F(TransportTest, ABurstOfRefusalsPastThePauseLevelIsReadToTheEnd) {
  start();
  for (int i = 0; i < 6000; ++i)
    client.request(grpcRequest("/no/such"), std::nullopt);
  exchange([&] { return answered() == 6000; });
  EXPECT_EQ(answered(), 6000u);
  client.ping();
  exchange([&] { return client.pingAcks == 1; });
  EXPECT_EQ(client.pingAcks, 1);
}

// Past the process's limit a connection holding more than its share in running requests reads
// no more; once the pressure eased, resume() starts reading again, since nothing else would.
TEST_F(TransportTest, ReliefResumesAPausedConnection) {
  budget = std::make_shared<ProcessBudget>(
      ProcessBudget::Limits{.budget = std::size_t{1} << 20, .share = std::size_t{10} * 1024});
  std::optional<Responder> held;
  addMethod("t.S", "Hold",
            [&](std::string_view, Responder responder) { held.emplace(std::move(responder)); });
  start();
  client.request(grpcRequest("/t.S/Hold"), frameMessage(std::string(20000, 'h')));
  exchange([&] { return held.has_value(); });
  ASSERT_TRUE(held);
  ProcessBudget::Share others(budget);
  others.set(std::size_t{2} << 20);
  const auto echo = client.request(grpcRequest("/test.Echo/Echo"), frameMessage("after"));
  exchange([&] { return client.streams[echo].ended; }, 300ms);
  EXPECT_FALSE(client.streams[echo].ended) << "reading pauses";
  others.set(0);
  transport().resume();
  exchange([&] { return client.streams[echo].ended; });
  EXPECT_EQ(client.streams[echo].field("grpc-status"), "0");
  EXPECT_EQ(client.streams[echo].data, frameMessage("after"));
  EXPECT_FALSE(closed);
}

// Memory that runs out in a connection's work (here a task its handler left for the turn's end)
// closes that connection; the loop goes on.
TEST_F(TransportTest, OutOfMemoryInAConnectionsWorkEndsThatConnectionNotServing) {
  addMethod("t.S", "Batch", [](std::string_view, Responder responder) {
    EXPECT_TRUE(responder.atTurnEnd([] { throw std::bad_alloc(); }));
    responder.reply("");
  });
  start();
  client.request(grpcRequest("/t.S/Batch"), frameMessage("x"));
  EXPECT_NO_THROW(exchange([&] { return closed; }));
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace rpc::test
