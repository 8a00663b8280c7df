// The connection closed at the cap: each case connects real clients over socket pairs, has them
// act at moments of a clock the test moves, and asks the set for the one to close.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "h2_test_client.h"
#include "rpc/grpc/method_table.h"
#include "rpc/socket/connection_set.h"

namespace rpc::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr milliseconds kQuiet = 1s;

enum class Act {
  connect,
  call,     // a call that completes
  stall,    // a call whose message stops after its first bytes
  advance,  // more bytes of the stalled message
  bigCall,  // a call with a large answer, which the client leaves unread
  read,     // the client reads again
  ping,     // a PING, nothing of a request
};

struct Step {
  milliseconds at;
  int peer;
  Act act;
};

struct Case {
  const char* name;
  std::vector<Step> steps;  // in the order of their times
  milliseconds chooseAt;
  std::optional<int> chosen;               // none: nothing to close
  std::optional<milliseconds> nextSilent;  // checked when nothing is chosen
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

struct Peer {
  int fd = -1;
  H2TestClient client;
  std::string unsent;
  bool reading = true;
  bool closed = false;
  std::int32_t stalled = 0;
  std::shared_ptr<Transport> transport;

  // What moved between the client and its socket.
  bool exchange() {
    bool moved = false;
    unsent += client.output();
    if (!unsent.empty()) {
      const auto n = ::send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
      if (n > 0) {
        unsent.erase(0, static_cast<std::size_t>(n));
        moved = true;
      }
    }
    if (!reading) return moved;
    char buffer[65536];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      client.receive(std::string_view(buffer, static_cast<std::size_t>(n)));
      moved = true;
    }
    return moved;
  }
};

class EvictionTest : public ::testing::Test {
 protected:
  EvictionTest() {
    methods_->add(
        Service{"test.Echo",
                {Method{"Echo", [](std::string_view request,
                                   Responder responder) { responder.reply(std::string(request)); }},
                 // More than the socket pair buffers, so that a client that does not read leaves
                 // the rest unwritten.
                 Method{"Big", [](std::string_view, Responder responder) {
                          responder.reply(std::string(std::size_t{4} << 20, 'b'));
                        }}}});
    loop_->now = [this] { return now_; };
    loop_->post = [this](std::function<void()> task) { asio::post(io_, std::move(task)); };
    loop_->onLoop = [] { return true; };
  }

  ~EvictionTest() override {
    for (auto& peer : peers_) {
      if (peer->transport) peer->transport->stop();
    }
    settle();
    for (auto& peer : peers_)
      ::close(peer->fd);
  }

  void run(const Case& c) {
    for (const auto& step : c.steps) {
      now_ = start_ + step.at;
      act(step);
      settle();
    }
    now_ = start_ + c.chooseAt;
    const bool closed = set_.closeSilentLongest(now_, kQuiet);
    EXPECT_EQ(closed, c.chosen.has_value());
    if (!c.chosen) {
      EXPECT_EQ(set_.nextSilent(kQuiet), start_ + c.nextSilent.value_or(0ms));
    }
    std::vector<bool> reading;
    for (auto& peer : peers_) {
      reading.push_back(peer->reading);
      peer->reading = true;
    }
    settle();
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      const bool chosen = c.chosen == static_cast<int>(i);
      EXPECT_EQ(peers_[i]->closed, chosen) << "peer " << i;
      // GOAWAY, then the close; a peer whose socket is full gets the close alone.
      if (chosen && reading[i]) {
        ASSERT_TRUE(peers_[i]->client.goaway.has_value()) << "peer " << i;
        EXPECT_EQ(peers_[i]->client.goaway->first, NGHTTP2_NO_ERROR);
      }
    }
  }

 private:
  void act(const Step& step) {
    if (step.act == Act::connect) return connect();
    Peer& peer = *peers_.at(static_cast<std::size_t>(step.peer));
    H2TestClient& client = peer.client;
    switch (step.act) {
      case Act::call:
        client.request(grpcRequest("/test.Echo/Echo"), frameMessage("hi"));
        break;
      case Act::stall:
        peer.stalled =
            client.request(grpcRequest("/test.Echo/Echo"), prefixOnly(1000) + "abc", false);
        break;
      case Act::advance:
        client.sendData(peer.stalled, "defg", false);
        break;
      case Act::bigCall:
        client.request(grpcRequest("/test.Echo/Big"), frameMessage(""));
        peer.reading = false;
        break;
      case Act::read:
        peer.reading = true;
        break;
      case Act::ping:
        client.ping();
        break;
      case Act::connect:
        break;
    }
  }

  void connect() {
    auto& peer = *peers_.emplace_back(std::make_unique<Peer>());
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    peer.fd = fds[1];
    auto connection = Connection::create(methods_, std::make_shared<const ServerOptions>(), loop_);
    ASSERT_NE(connection, nullptr);
    Socket socket(io_, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]);
    peer.transport =
        std::make_shared<Transport>(nullptr, std::move(socket), std::move(connection), buffers_,
                                    teardowns_, loop_->now, [this, &peer](Transport* closed) {
                                      peer.closed = true;
                                      set_.erase(closed);
                                    });
    set_.add(peer.transport);
    peer.transport->start();
  }

  // Runs the loop and the clients until nothing moves any more.
  void settle() {
    int still = 0;
    for (int i = 0; i < 5000 && still < 3; ++i) {
      if (io_.stopped()) io_.restart();
      bool moved = io_.poll() > 0;
      for (auto& peer : peers_)
        moved = peer->exchange() || moved;
      if (moved) {
        still = 0;
      } else {
        ++still;
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  asio::io_context io_;
  const TimePoint start_ = std::chrono::steady_clock::now();
  TimePoint now_ = start_;
  const std::shared_ptr<MethodTable> methods_ = std::make_shared<MethodTable>();
  const std::shared_ptr<LoopServices> loop_ = std::make_shared<LoopServices>();
  const std::shared_ptr<LoopBuffers> buffers_ = std::make_shared<LoopBuffers>();
  const std::shared_ptr<TeardownQueue> teardowns_ = std::make_shared<TeardownQueue>();
  ConnectionSet set_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

class ChoiceTest : public EvictionTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ChoiceTest, ClosesTheOneSilentLongest) {
  run(GetParam());
}

const Case kCases[] = {
    {"SilenceNotTheOrderOfAcceptingDecides",
     {{0ms, 0, Act::connect},
      {100ms, 1, Act::connect},
      {200ms, 1, Act::call},
      {900ms, 0, Act::call}},
     2000ms,
     1},
    // A call held open is no sign of life: a connection whose streams carry nothing is silent.
    {"AStalledOpenStreamDoesNotProtect",
     {{0ms, 0, Act::connect},
      {0ms, 1, Act::connect},
      {100ms, 0, Act::stall},
      {500ms, 1, Act::call}},
     2000ms,
     0},
    {"AMessageThatAdvancesDoes",
     {{0ms, 0, Act::connect},
      {0ms, 1, Act::connect},
      {100ms, 0, Act::stall},
      {500ms, 1, Act::call},
      {1500ms, 0, Act::advance}},
     2000ms,
     1},
    // One that has said nothing yet is not closed the moment it was accepted.
    {"ANewConnectionHasItsGrace",
     {{0ms, 0, Act::connect}, {1500ms, 0, Act::call}, {1600ms, 1, Act::connect}},
     2400ms,
     std::nullopt,
     2500ms},
    {"AfterItsGraceASilentNewOneGoesBeforeOneAtWork",
     {{0ms, 0, Act::connect}, {1200ms, 1, Act::connect}, {1500ms, 0, Act::call}},
     2300ms,
     1},
    // The answer goes out while the client reads it, and the client says nothing meanwhile.
    {"AnswerBytesThePeerTakesCount",
     {{0ms, 0, Act::connect},
      {0ms, 1, Act::connect},
      {0ms, 0, Act::bigCall},
      {500ms, 1, Act::call},
      {1500ms, 0, Act::read}},
     2000ms,
     1},
    {"AnswerBytesLeftInTheSocketDoNot",
     {{0ms, 0, Act::connect},
      {0ms, 1, Act::connect},
      {0ms, 0, Act::bigCall},
      {500ms, 1, Act::call}},
     2000ms,
     0},
    // A place held by a stream opened and left goes before a client that was served, though
    // that one has been silent longer.
    {"OneNeverAnsweredGoesBeforeOneServedThatWasSilentLonger",
     {{0ms, 0, Act::connect},
      {100ms, 0, Act::call},
      {200ms, 1, Act::connect},
      {300ms, 1, Act::stall}},
     3000ms,
     1},
    // Frames that keep a connection open without a request in them make nobody busy.
    {"PingsAreNoSignOfLife",
     {{0ms, 0, Act::connect},
      {0ms, 1, Act::connect},
      {100ms, 1, Act::call},
      {200ms, 0, Act::ping},
      {900ms, 0, Act::ping},
      {1500ms, 0, Act::ping}},
     2000ms,
     0},
    {"NothingToCloseWhileEveryOneWasHeardFromLately",
     {{0ms, 0, Act::connect},
      {0ms, 1, Act::connect},
      {300ms, 1, Act::stall},
      {1100ms, 1, Act::advance},
      {1200ms, 0, Act::call}},
     2000ms,
     std::nullopt,
     2100ms},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChoiceTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rpc::test
