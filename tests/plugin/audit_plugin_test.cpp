#include "cmd/corvel-mcpd-plugin/audit_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin_connection.h"
#include "rpc/loop/worker_threads.h"
#include "tests/base/scripted_writer.h"

namespace {

using plugin::auditPlugin;

using base::test::ScriptedWriter;
using base::test::Step;

// Takes each write one byte at a time, yielding in between, so that unserialised writers would
// interleave; refuses writes that must not wait, as a terminal does; fails writes when told.
ScriptedWriter& slow(ScriptedWriter& output) {
  output.byteByByte = true;
  output.script(ScriptedWriter::Kind::withoutWaiting, {}, Step::notSupported());
  return output;
}
void setFailing(ScriptedWriter& output, bool fail) {
  output.script(ScriptedWriter::Kind::mayWait, {}, fail ? Step::fails() : Step::all());
}

// The line feed sits in an ordinary literal because a raw string would keep the backslash and the
// n as two characters.
constexpr std::string_view kStatusLine =
    R"({"event":"corvel.tool.request","version":"v2.3.0","method":"POST","tool":"corvel_status"})"
    "\n";

TEST(AuditPlugin, FixedAnswers) {
  ScriptedWriter output;
  const auditPlugin plugin("v2.3.0", slow(output), nullptr);
  EXPECT_EQ(plugin.getMetadata(),
            (protocol::Metadata{
                .name = "corvel-mcpd-plugin",
                .version = "v2.3.0",
                .description = "Metadata-only audit telemetry for corvel tool requests"}));
  EXPECT_EQ(auditPlugin::getCapabilities().flows,
            std::vector<protocol::Flow>{protocol::Flow::FLOW_REQUEST});
}

TEST(AuditPlugin, VerdictsPassHeadersAndBodyThroughWithoutCopies) {
  const std::string body = "payload";
  protocol::HTTPRequest request{.method = "POST", .headers = {{"a", "1"}, {"b", ""}}, .body = body};
  // Noted before the move: the same address afterwards shows that the header array changed hands
  // instead of being copied.
  const auto* firstHeader = request.headers.data();
  const protocol::HTTPResponse verdict = auditPlugin::passRequest(std::move(request));
  EXPECT_EQ(verdict,
            (protocol::HTTPResponse{
                .headers = {{"a", "1"}, {"b", ""}}, .body = "payload", .continue_ = true}));
  EXPECT_EQ(verdict.headers.data(), firstHeader);
  // The verdict's body still points into the local string, which therefore has to outlive it.
  EXPECT_EQ(verdict.body.data(), body.data());

  // Status, headers and body must survive, while the false continue flag turns true and the
  // modified request is dropped.
  protocol::HTTPResponse response{.status_code = 404,
                                  .headers = {{"x", "y"}},
                                  .body = "gone",
                                  .continue_ = false,
                                  .modified_request = protocol::HTTPRequest{.method = "GET"}};
  EXPECT_EQ(auditPlugin::passResponse(std::move(response)),
            (protocol::HTTPResponse{
                .status_code = 404, .headers = {{"x", "y"}}, .body = "gone", .continue_ = true}));
}

// Tool calls through HandleRequest, as the host makes them. Their handlers run on the loop or, as
// for large requests, on threads of the server's.
class AuditPluginCallTest : public plugin::test::PluginConnectionTest {
 protected:
  void serveOnLoop() { serve(plugin_); }
  // Every call's handler on one of `threads`, at the same time as the others.
  void serveOffLoop(std::size_t threads) {
    workers_ = std::make_unique<rpc::WorkerThreads>(threads);
    offLoop = [workers = workers_.get()](const auto& queue, base::MoveOnlyTask task) {
      workers->post(queue, std::move(task));
    };
    rpc::ServerOptions options;
    options.offLoopMessageSize = 0;
    serve(plugin_, options);
  }

  ScriptedWriter output;

 private:
  auditPlugin plugin_{"v2.3.0", slow(output), nullptr};
  std::unique_ptr<rpc::WorkerThreads> workers_;  // goes first: no handler runs past the plugin
};

TEST_F(AuditPluginCallTest, ConcurrentRecordsAreWholeLinesInOneWriteEach) {
  serveOffLoop(16);
  std::vector<std::int32_t> calls;
  for (int i = 0; i < 160; ++i) {
    calls.push_back(
        client.request(rpc::test::grpcRequest("/mozilla.mcpd.plugins.v1.Plugin/HandleRequest"),
                       rpc::test::frameMessage(plugin::test::handleRequestMessage(
                           std::string(plugin::test::toolPath) + "corvel_status", "body"))));
  }
  ASSERT_TRUE(pumpUntil([&] {
    return std::ranges::all_of(calls, [&](std::int32_t id) { return result(id).ended; });
  }));
  EXPECT_EQ(output.returned(), 160);
  std::string expected;
  for (int i = 0; i < 160; ++i)
    expected += kStatusLine;
  EXPECT_EQ(output.text(), expected);
}

// The answer's bytes, decoded, checked and echoed in one pass: each header key's last entry where
// it came, every entry written key then value, the body, `continue`.
TEST_F(AuditPluginCallTest, HandleRequestEchoesTheLastEntryOfEachKeyAsWritten) {
  using namespace std::string_literals;
  serveOnLoop();
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no headers", "\x0a\x03GET\x2a\x01!"s, "\x1a\x01!\x20\x01"s},
      {"a repeated key",
       "\x0a\x03GET\x22\x06\x0a\x01k\x12\x01"
       "a\x22\x06\x0a\x01x\x12\x01y\x22\x06\x0a\x01k\x12\x01"
       "b\x2a\x01!"s,
       "\x12\x06\x0a\x01x\x12\x01y\x12\x06\x0a\x01k\x12\x01"
       "b\x1a\x01!\x20\x01"s},
      {"entries in other layouts", "\x22\x06\x12\x01v\x0a\x01k\x22\x03\x0a\x01m\x22\x00"s,
       "\x12\x06\x0a\x01k\x12\x01v\x12\x05\x0a\x01m\x12\x00\x12\x04\x0a\x00\x12\x00\x20\x01"s},
  };
  for (const Case& test : cases) {
    const auto id = send("HandleRequest", test.request);
    ASSERT_TRUE(pumpUntil([&] { return result(id).ended; })) << test.name;
    EXPECT_EQ(result(id).data, rpc::test::frameMessage(test.answer)) << test.name;
    EXPECT_EQ(result(id).field("grpc-status"), "0") << test.name;
  }
  // An entry that a later one of its key replaces is checked all the same.
  const auto refused = send("HandleRequest",
                            "\x22\x06\x0a\x01k\x12\x01\xff\x22\x06\x0a\x01k\x12\x01"
                            "a"s);
  ASSERT_TRUE(pumpUntil([&] { return result(refused).ended; }));
  EXPECT_EQ(result(refused).data, "");
  EXPECT_EQ(result(refused).field("grpc-status"), "13");
  EXPECT_EQ(result(refused).field("grpc-message"),
            "grpc: error unmarshalling request: string field contains invalid UTF-8");
}

TEST_F(AuditPluginCallTest, FailedWriteIsForgottenByTheNextRecord) {
  serveOnLoop();
  setFailing(output, true);
  const auto failed = sendTool("corvel_status");
  ASSERT_TRUE(pumpUntil([&] { return result(failed).ended; }));
  setFailing(output, false);
  const auto written = sendTool("corvel_status");
  ASSERT_TRUE(pumpUntil([&] { return result(written).ended; }));
  EXPECT_EQ(output.text(), kStatusLine);
}

}  // namespace
