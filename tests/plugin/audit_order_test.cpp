// HandleRequest driven through the method table on an in-memory connection: a tool call's answer
// leaves only after its audit line was written (or its write failed), and nothing else waits.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "plugin_connection.h"

namespace {

using namespace std::chrono_literals;
using plugin::test::auditLine;
using plugin::test::handleRequestMessage;
using plugin::test::passThrough;
using plugin::test::toolPath;
using rpc::test::frameMessage;
using rpc::test::grpcRequest;

// An output whose writes wait until the test grants them, one permit per write (or all at once).
// Writes that must not wait are refused as writes it cannot promise, or, after setRoom(n), the
// first n take whole lines and the rest find it full.
class GatedWriter final : public base::Writer {
 public:
  base::WriteResult writeWithoutWaiting(std::string_view bytes) override {
    const std::lock_guard lock(mutex_);
    if (room_ < 0) return {0, std::make_error_code(base::kNotSupported)};
    if (room_ == 0) return {0, std::make_error_code(base::kWouldBlock)};
    --room_;
    written_ += bytes;
    return {bytes.size(), {}};
  }
  base::RunResult writeEachWithoutWaiting(std::span<const std::string_view> pieces) override {
    {
      const std::lock_guard lock(mutex_);
      runs_.push_back(pieces.size());
    }
    return Writer::writeEachWithoutWaiting(pieces);
  }
  void setRoom(int lines) {
    const std::lock_guard lock(mutex_);
    room_ = lines;
  }
  // How many pieces each run brought.
  [[nodiscard]] std::vector<std::size_t> runs() {
    const std::lock_guard lock(mutex_);
    return runs_;
  }

  std::error_code write(std::string_view bytes) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || permits_ > 0; });
    if (!open_) --permits_;
    ++returned_;
    changed_.notify_all();
    if (failing_) return std::make_error_code(std::errc::broken_pipe);
    written_ += bytes;
    return {};
  }

  void grant(int permits) {
    const std::lock_guard lock(mutex_);
    permits_ += permits;
    changed_.notify_all();
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void setFailing(bool failing) {
    const std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  // Waits (up to a generous limit) until `count` writes have started.
  bool awaitEntered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return entered_ >= count; });
  }
  [[nodiscard]] int entered() {
    const std::lock_guard lock(mutex_);
    return entered_;
  }
  [[nodiscard]] std::string written() {
    const std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int returned_ = 0;
  int permits_ = 0;
  bool open_ = false;
  bool failing_ = false;
  int room_ = -1;
  std::vector<std::size_t> runs_;
  std::string written_;
};

class AuditOrderTest : public plugin::test::PluginConnectionTest {
 protected:
  void SetUp() override { serve(plugin_); }

  // Stops the writer before the fixture's connection goes, so no completion is left in flight.
  void TearDown() override { output.open(); }

  GatedWriter output;

 private:
  plugin::auditPlugin plugin_{"v2.3.0", output, nullptr};
};

TEST_F(AuditOrderTest, ToolCallWaitsForItsWriteWhileOtherCallsAreAnswered) {
  for (const bool writeFails : {false, true}) {
    SCOPED_TRACE(writeFails ? "the write fails" : "the write succeeds");
    const std::string tool = writeFails ? "corvel_failing" : "corvel_status";
    output.setFailing(writeFails);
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
  output.setFailing(false);
  EXPECT_EQ(output.written(), auditLine("corvel_status"));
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
    const std::string written = output.written();
    answered = 0;
    for (const auto& [id, tool] : sent) {
      if (!result(id).ended) continue;
      ++answered;
      EXPECT_NE(written.find(auditLine(tool)), std::string::npos) << tool << " answered first";
    }
  }
  EXPECT_EQ(output.written(), expected);
}

TEST_F(AuditOrderTest, ToolCallsOfOneReadGoAsOneRunAndThoseWithoutRoomWaitForTheThread) {
  output.setRoom(3);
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
  EXPECT_EQ(output.runs(), std::vector<std::size_t>{5});
  // The three that found room are out and answered; the other two wait for the thread's write.
  ASSERT_TRUE(output.awaitEntered(1));
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(1ms);
    pump();
  }
  const std::size_t threeLines = expected.find(auditLine("corvel_t3"));
  EXPECT_EQ(output.written(), expected.substr(0, threeLines));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(result(ids[i]).ended, i < 3) << i;
  output.open();
  ASSERT_TRUE(pumpUntil([&] { return result(ids[4]).ended; }));
  EXPECT_EQ(output.written(), expected);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(result(ids[i]).data, passThrough("body of corvel_t" + std::to_string(i))) << i;
}

}  // namespace
