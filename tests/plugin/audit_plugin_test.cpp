#include "cmd/corvel-mcpd-plugin/audit_plugin.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using plugin::auditPlugin;

// Takes each write one byte at a time, yielding in between, so that unserialised writers would
// interleave; can be told to fail.
class SlowWriter final : public base::Writer {
 public:
  std::error_code write(std::string_view bytes) override {
    if (fail) return std::make_error_code(std::errc::broken_pipe);
    for (const char c : bytes) {
      written.push_back(c);
      std::this_thread::yield();
    }
    ++writes;
    return {};
  }
  bool fail = false;
  int writes = 0;
  std::string written;
};

constexpr std::string_view statusLine =
    R"({"event":"corvel.tool.request","version":"v2.3.0","method":"POST","tool":"corvel_status"})"
    "\n";

TEST(AuditPlugin, FixedAnswers) {
  SlowWriter output;
  const auditPlugin plugin("v2.3.0", output, nullptr);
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
  const auto* firstHeader = request.headers.data();
  const protocol::HTTPResponse verdict = auditPlugin::passRequest(std::move(request));
  EXPECT_EQ(verdict,
            (protocol::HTTPResponse{
                .headers = {{"a", "1"}, {"b", ""}}, .body = "payload", .continue_ = true}));
  EXPECT_EQ(verdict.headers.data(), firstHeader);
  EXPECT_EQ(verdict.body.data(), body.data());

  protocol::HTTPResponse response{.status_code = 404,
                                  .headers = {{"x", "y"}},
                                  .body = "gone",
                                  .continue_ = false,
                                  .modified_request = protocol::HTTPRequest{.method = "GET"}};
  EXPECT_EQ(auditPlugin::passResponse(std::move(response)),
            (protocol::HTTPResponse{
                .status_code = 404, .headers = {{"x", "y"}}, .body = "gone", .continue_ = true}));
}

TEST(AuditPlugin, ConcurrentRecordsAreWholeLinesInOneWriteEach) {
  SlowWriter output;
  auditPlugin plugin("v2.3.0", output, nullptr);
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 10; ++j)
        plugin.writeAuditRecord("corvel_status");
    });
  }
  for (auto& caller : callers)
    caller.join();
  EXPECT_EQ(output.writes, 160);
  std::string expected;
  for (int i = 0; i < 160; ++i)
    expected += statusLine;
  EXPECT_EQ(output.written, expected);
}

TEST(AuditPlugin, FailedWriteIsForgottenByTheNextRecord) {
  SlowWriter output;
  auditPlugin plugin("v2.3.0", output, nullptr);
  output.fail = true;
  plugin.writeAuditRecord("corvel_status");
  output.fail = false;
  plugin.writeAuditRecord("corvel_status");
  EXPECT_EQ(output.written, statusLine);
}

}  // namespace
