// The plugin's everyday calls, served on an in-memory connection as the host sends them, make no
// allocation once the connection is warm: no operator new, and no block that nghttp2's allocator
// has to take from the C library. Only what the server does is counted (its input, its output,
// its posted tasks), not the test's client.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "base/fd_writer.h"
#include "plugin_connection.h"
#include "rpc/loop/loop_allocator.h"
#include "tests/base/temp_file.h"

namespace {

// Counts operator new on this thread while `counting` is set.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;

// Where a debugger stops to show what allocated: `break allocationCounted`.
[[gnu::noinline]] void allocationCounted() {
  asm volatile("");
}

void* take(std::size_t size) {
  if (counting) {
    ++allocations;
    allocationCounted();
  }
  // NOLINTNEXTLINE(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

// The replaceable allocation functions, counting; the aligned ones keep the library's own.
void* operator new(std::size_t size) {
  return take(size);
}
void* operator new[](std::size_t size) {
  return take(size);
}
void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
  try {
    return take(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
// NOLINTBEGIN(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t /*unused*/) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t /*unused*/) noexcept {
  std::free(block);
}
// NOLINTEND(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)

namespace {

using plugin::test::toolPath;
using rpc::test::frameMessage;
using rpc::test::grpcRequest;

class CallAllocationsTest : public plugin::test::PluginConnectionTest {
 protected:
  void SetUp() override {
    for (auto& method : plugin_.service().methods)
      addMethod(std::string(plugin::kServiceName), method.name, std::move(method.handler));
    start({}, nghttp2Memory_.get());
  }

  // Allocations the server made for `calls` calls of `method`, sent `inFlight` at a time.
  std::size_t allocationsOf(std::string_view method, const std::string& message, int calls,
                            int inFlight, bool withLength) {
    const std::string body = frameMessage(message);
    const auto fields = grpcRequest(
        "/mozilla.mcpd.plugins.v1.Plugin/" + std::string(method),
        withLength ? rpc::test::Fields{{"content-length", std::to_string(body.size())}}
                   : rpc::test::Fields{{"grpc-timeout", "5S"}, {"user-agent", "grpc-go/1.64.0"}});
    allocations = 0;
    const std::size_t fromSystem = nghttp2Memory_.takenFromSystem();
    for (int sent = 0; sent < calls; sent += inFlight) {
      for (int i = 0; i < inFlight; ++i)
        client.request(fields, body);
      settle();
      for (const auto& [id, stream] : client.streams)
        EXPECT_EQ(stream.field("grpc-status"), "0") << method << " on stream " << id;
      client.streams.clear();
    }
    return allocations + (nghttp2Memory_.takenFromSystem() - fromSystem);
  }

  // As pump(), with only the server's side counted.
  void settle() {
    for (int round = 0; round < 1000; ++round) {
      const std::string toServer = client.output();
      toClient.clear();  // as the transport keeps its buffer
      counting = true;
      const bool posted = runPosted();
      if (!toServer.empty() || connection->hasPendingInput()) connection->receive(toServer);
      connection->fillOutput(toClient);
      counting = false;
      if (!toClient.empty()) client.receive(toClient);
      if (!posted && toServer.empty() && toClient.empty()) return;
    }
    FAIL() << "the connection does not settle";
  }

  std::string toClient;
  test::TempFile file_{O_WRONLY | O_APPEND};
  base::FileDescriptorWriter output_{file_.fd()};

 private:
  rpc::LoopAllocator nghttp2Memory_;
  plugin::auditPlugin plugin_{"v2.3.0", output_, nullptr};
};

TEST_F(CallAllocationsTest, WarmCallsAllocateNothing) {
  if (!output_.writesPromptly()) GTEST_SKIP() << "the temporary directory is not on a local disk";
  // There the loop's pools keep nothing: AddressSanitizer must see every block freed.
  if (rpc::kUnderAddressSanitizer) GTEST_SKIP() << "nothing is kept under AddressSanitizer";
  const std::string empty;
  // With headers, as the host sends its requests: their map is built for every call.
  const auto request = [](std::string_view path) {
    return protocol::encode(protocol::HTTPRequest{
        .method = "POST",
        .url = path,
        .path = path,
        .headers = {{"accept", "application/json"}, {"content-type", "application/json"}},
        .body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
        .request_uri = path});
  };
  const std::string notATool = request("/api/v1/servers/other/tools/x");
  const std::string tool = request(std::string(toolPath) + "corvel_search");
  const struct {
    std::string_view name;
    std::string_view method;
    const std::string& message;
  } cases[]{{"CheckHealth", "CheckHealth", empty},
            {"HandleRequest, not a tool call", "HandleRequest", notATool},
            {"HandleRequest, a tool call", "HandleRequest", tool}};
  constexpr int kCalls = 256;
  std::ptrdiff_t toolCalls = 0;
  // As the host sends its calls (with a deadline), and as a load generator does (with a length).
  for (const bool withLength : {false, true}) {
    for (const int inFlight : {1, 32}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(inFlight) + " in flight" +
                     (withLength ? ", with content-length" : ""));
        allocationsOf(c.method, c.message, kCalls, inFlight, withLength);  // warm-up
        EXPECT_EQ(allocationsOf(c.method, c.message, kCalls, inFlight, withLength), 0U);
        if (&c.message == &tool) toolCalls += std::ptrdiff_t{2} * kCalls;
      }
    }
  }
  const std::string lines = file_.text();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), toolCalls) << "every line written";
}

}  // namespace
