// A Connection driven in memory by an nghttp2 client, on a clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "h2_test_client.h"
#include "rpc/grpc/connection.h"

namespace rpc::test {

inline constexpr std::string_view kPluginService = "mozilla.mcpd.plugins.v1.Plugin";

// nghttp2's allocator, failing on demand: the session breaks as it would out of memory. A C
// allocator interface: malloc and its kin are the point.
// NOLINTBEGIN(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
class FailingMemory {
 public:
  FailingMemory()
      : mem_{this, &FailingMemory::allocate, &FailingMemory::release, &FailingMemory::zeroed,
             &FailingMemory::resize} {}
  nghttp2_mem* get() { return &mem_; }
  bool failing = false;

 private:
  static FailingMemory& self(void* user) { return *static_cast<FailingMemory*>(user); }
  static void* allocate(std::size_t size, void* user) {
    return self(user).failing ? nullptr : std::malloc(size);
  }
  static void release(void* ptr, void*) { std::free(ptr); }
  static void* zeroed(std::size_t count, std::size_t size, void* user) {
    return self(user).failing ? nullptr : std::calloc(count, size);
  }
  static void* resize(void* ptr, std::size_t size, void* user) {
    return self(user).failing ? nullptr : std::realloc(ptr, size);
  }
  nghttp2_mem mem_;
};
// NOLINTEND(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() { methods_ = std::make_shared<MethodTable>(); }

  // With RPC_FUZZ_SEED_DIR set, what the client sent becomes a seed of the connection fuzzer.
  ~ConnectionTest() override {
    saveFuzzSeed(::testing::UnitTest::GetInstance()->current_test_info()->name(), clientBytes_);
  }

  // Registers `name` under the plugin's service (and "test.Echo/Echo" is always there).
  void addMethod(std::string service, std::string name, UnaryHandler handler) {
    methods_->add(Service{std::move(service), {Method{std::move(name), std::move(handler)}}});
  }

  void start(ServerOptions options = {}, nghttp2_mem* memory = nullptr) {
    options_ = options;
    methods_->add(
        Service{"test.Echo", {Method{"Echo", [this](std::string_view request, Responder responder) {
                                       ++handled;
                                       lastRequestSize = request.size();
                                       std::string answer = responder.buffer();
                                       answer.assign(request);
                                       responder.reply(std::move(answer));
                                     }}}});
    auto loop = std::make_shared<LoopServices>();
    loop->now = [this] { return now += clockStep; };
    loop->post = [queue = queue_](std::function<void()> task) {
      const std::lock_guard lock(queue->mutex);
      queue->tasks.push_back(std::move(task));
    };
    loop->onLoop = onThisThread();
    loop->buffers = buffers;
    loop->budget = budget;
    loop->offLoop = offLoop;
    loop->streamWork = streamWork;
    connection =
        Connection::create(methods_, std::make_shared<const ServerOptions>(options_), loop, memory);
    ASSERT_NE(connection, nullptr);
  }

  // Moves bytes both ways, and runs posted tasks, until nothing moves.
  void pump() {
    for (int round = 0; round < 10000; ++round) {
      bool moved = runPosted();
      const std::string toServer = client.output();
      if (!toServer.empty() || connection->hasPendingInput()) {
        clientBytes_ += toServer;
        connection->receive(toServer);
        moved = true;
      }
      std::string toClient;
      connection->fillOutput(toClient);
      if (!toClient.empty()) {
        serverBytes += toClient.size();
        client.receive(toClient);
        moved = true;
      }
      if (!moved) return;
    }
    FAIL() << "pump does not settle";
  }

  // The raw side: writes `bytes` as they are, then reads all the server has to say, and returns
  // the frames that came.
  std::vector<RawFrame> exchange(std::string_view bytes) {
    const std::size_t before = raw.frames.size();
    clientBytes_ += bytes;
    connection->receive(bytes);
    for (int round = 0; round < 10000; ++round) {
      bool moved = runPosted();
      if (connection->hasPendingInput()) {
        connection->receive({});
        moved = true;
      }
      std::string out;
      connection->fillOutput(out);
      raw.receive(out);
      if (!moved && out.empty()) break;
    }
    return {raw.frames.begin() + static_cast<std::ptrdiff_t>(before), raw.frames.end()};
  }

  bool runPosted() {
    {
      // With nothing posted, no deque is made: an empty one allocates.
      const std::lock_guard lock(queue_->mutex);
      if (queue_->tasks.empty()) return false;
    }
    std::deque<std::function<void()>> tasks;
    {
      const std::lock_guard lock(queue_->mutex);
      tasks.swap(queue_->tasks);
    }
    for (auto& task : tasks)
      task();
    return !tasks.empty();
  }

  // One unary call: fields, then `body` as DATA with END_STREAM.
  StreamResult call(const Fields& fields, std::optional<std::string> body) {
    const auto id = client.request(fields, std::move(body));
    pump();
    return client.streams[id];
  }

  // Opens `streams` calls that each announce a message of 1 MiB and send `sent` bytes of it,
  // then nothing; returns how many of them were refused.
  int refusedOfIncomplete(int streams, std::size_t sent) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < streams; ++i) {
      ids.push_back(client.request(grpcRequest("/test.Echo/Echo"),
                                   prefixOnly(1 << 20) + std::string(sent, 'x'), false));
    }
    pump();
    int refused = 0;
    for (const auto id : ids)
      if (client.streams[id].reset == NGHTTP2_REFUSED_STREAM) ++refused;
    return refused;
  }

  StreamResult echo(const std::string& message, const Fields& extra = {}) {
    return call(grpcRequest("/test.Echo/Echo", extra), frameMessage(message));
  }

  // The test's thread is the loop's.
  static std::function<bool()> onThisThread() {
    return [loop = std::this_thread::get_id()] { return std::this_thread::get_id() == loop; };
  }

  H2TestClient client;
  RawPeer raw;                  // instead of `client`, for frames no client library sends
  FailingMemory failingMemory;  // outlives the connection that may use it
  // The loop's spare buffers, as the server gives its connections.
  std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(onThisThread());
  // What the process holds, as the server shares it among its connections; none by default.
  std::shared_ptr<ProcessBudget> budget;
  // Where large calls run, as the server's threads run them; none by default: on the loop.
  decltype(LoopServices::offLoop) offLoop;
  // The server's shared allowance of stream walks; none by default.
  std::shared_ptr<RateLimit> streamWork;
  std::shared_ptr<Connection> connection;
  TimePoint now{std::chrono::hours(1000)};
  // How far the clock moves each time the connection reads it.
  std::chrono::nanoseconds clockStep{0};
  int handled = 0;
  std::size_t lastRequestSize = 0;
  std::size_t serverBytes = 0;

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
  };
  std::shared_ptr<MethodTable> methods_;
  std::string clientBytes_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  ServerOptions options_;
};

}  // namespace rpc::test
