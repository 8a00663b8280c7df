// HandleRequest driven through the method table on an in-memory connection: a tool call's answer
// leaves only after its audit line was written (or its write failed), and nothing else waits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "plugin_connection.h"
#include "tests/base/scripted_writer.h"

namespace {

using namespace std::chrono_literals;
using plugin::test::auditLine;
using plugin::test::handleRequestMessage;
using plugin::test::passThrough;
using plugin::test::toolPath;
using rpc::test::frameMessage;
using rpc::test::grpcRequest;

using base::test::ScriptedWriter;
using base::test::Step;
using Kind = ScriptedWriter::Kind;

// An output whose writes wait until the test grants them, one permit per write (or all at once).
// Writes that must not wait are refused as writes it cannot promise, or, after setRoom(n), the
// first n take whole lines and the rest find it full.
ScriptedWriter& gated(ScriptedWriter& output) {
  output.closeGate();
  output.script(Kind::withoutWaiting, {}, Step::notSupported());
  return output;
}
void setRoom(ScriptedWriter& output, int lines) {
  output.script(Kind::withoutWaiting, std::vector<Step>(static_cast<std::size_t>(lines)),
                Step::wouldBlock());
}
void setFailing(ScriptedWriter& output, bool failing) {
  output.script(Kind::mayWait, {}, failing ? Step::fails() : Step::all());
}
// How many pieces each run brought.
std::vector<std::size_t> runSizes(ScriptedWriter& output) {
  std::vector<std::size_t> sizes;
  for (const auto& run : output.runs())
    sizes.push_back(run.size());
  return sizes;
}

class AuditOrderTest : public plugin::test::PluginConnectionTest {
 protected:
  void SetUp() override { serve(plugin_); }

  // Stops the writer before the fixture's connection goes, so no completion is left in flight.
  void TearDown() override { output.open(); }

  ScriptedWriter output;

 private:
  plugin::auditPlugin plugin_{"v2.3.0", gated(output), nullptr};
};

TEST_F(AuditOrderTest, ToolCallWaitsForItsWriteWhileOtherCallsAreAnswered) {
  for (const bool writeFails : {false, true}) {
    SCOPED_TRACE(writeFails ? "the write fails" : "the write succeeds");
    const std::string tool = writeFails ? "corvel_failing" : "corvel_status";
    setFailing(output, writeFails);
    const int before = output.entered();
    const auto toolCall = sendTool(tool);
    ASSERT_TRUE(output.awaitEntered(before + 1));
    // The write is pending: give a wrong answer every chance to get out.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(1ms);
      pump();
    }
    EXPECT_FALSE(result(toolCall).ended);
    EXPECT_TRUE(result(toolCall).data.empty());

    // Probes and requests that are not tool calls do not wait for the output.
    const auto health = send("CheckHealth", "");
    EXPECT_TRUE(result(health).ended);
    EXPECT_EQ(result(health).field("grpc-status"), "0");
    const std::string otherPath = "/api/v1/servers/other/tools/corvel_status";
    const auto other = send("HandleRequest", handleRequestMessage(otherPath, "b"));
    EXPECT_TRUE(result(other).ended);
    EXPECT_EQ(result(other).data, passThrough("b"));
    EXPECT_FALSE(result(toolCall).ended);

    output.grant(1);
    ASSERT_TRUE(pumpUntil([&] { return result(toolCall).ended; }));
    EXPECT_EQ(result(toolCall).field("grpc-status"), "0");
    EXPECT_EQ(result(toolCall).data, passThrough("body of " + tool));
  }
  setFailing(output, false);
  EXPECT_EQ(output.text(), auditLine("corvel_status"));
}

TEST_F(AuditOrderTest, EveryAnsweredCallHasItsLineAndLinesKeepTheOrderOfTheCalls) {
  constexpr int kCalls = 12;
  std::vector<std::pair<std::int32_t, std::string>> sent;
  std::string expected;
  for (int i = 0; i < kCalls; ++i) {
    const std::string tool = "corvel_t" + std::to_string(i);
    sent.emplace_back(sendTool(tool), tool);
    expected += auditLine(tool);
  }
  ASSERT_TRUE(output.awaitEntered(1));
  // One write at a time: whenever an answer is seen, its line is already out.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (int answered = 0; answered < kCalls;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << answered << " answered";
    output.grant(1);
    std::this_thread::sleep_for(1ms);
    pump();
    const std::string written = output.text();
    answered = 0;
    for (const auto& [id, tool] : sent) {
      if (!result(id).ended) continue;
      ++answered;
      EXPECT_NE(written.find(auditLine(tool)), std::string::npos) << tool << " answered first";
    }
  }
  EXPECT_EQ(output.text(), expected);
}

TEST_F(AuditOrderTest, ToolCallsOfOneReadGoAsOneRunAndThoseWithoutRoomWaitForTheThread) {
  setRoom(output, 3);
  std::vector<std::int32_t> ids;
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    const std::string tool = "corvel_t" + std::to_string(i);
    ids.push_back(client.request(
        grpcRequest("/mozilla.mcpd.plugins.v1.Plugin/HandleRequest"),
        frameMessage(handleRequestMessage(std::string(toolPath) + tool, "body of " + tool))));
    expected += auditLine(tool);
  }
  pump();
  EXPECT_EQ(runSizes(output), std::vector<std::size_t>{5});
  // The three that found room are out and answered; the other two wait for the thread's write.
  ASSERT_TRUE(output.awaitEntered(1));
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(1ms);
    pump();
  }
  const std::size_t threeLines = expected.find(auditLine("corvel_t3"));
  EXPECT_EQ(output.text(), expected.substr(0, threeLines));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(result(ids[i]).ended, i < 3) << i;
  output.open();
  ASSERT_TRUE(pumpUntil([&] { return result(ids[4]).ended; }));
  EXPECT_EQ(output.text(), expected);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(result(ids[i]).data, passThrough("body of corvel_t" + std::to_string(i))) << i;
}

}  // namespace
