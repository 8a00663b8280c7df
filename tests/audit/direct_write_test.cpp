// AuditWriter and an output that writes promptly (a regular file on a local disk): each line is
// written now by whoever hands it over, on the loop or off it, in one write request of its own,
// and its call is answered at once; a write that stalls sends every later line off the loop for
// good, behind it.
#include "audit/direct_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit_writer.h"
#include "base/fd_writer.h"
#include "tests/audit/audit_lines.h"
#include "tests/base/scripted_writer.h"
#include "tests/base/temp_file.h"

namespace {

using namespace std::chrono_literals;
using audit::AuditWriter;
using audit::test::lineOf;
using base::test::ScriptedWriter;
using Kind = ScriptedWriter::Kind;

// A completion that must never be made: a line written directly is answered by its caller.
AuditWriter::Completion notExpected() {
  ADD_FAILURE() << "a line written directly was kept for later";
  return AuditWriter::Completion([] {});
}

// On the loop, a turn's end at hand or not, and off it: every line goes now, one request each, on
// the caller's thread, and is in the output by the time write() returns true.
TEST(DirectWrite, EachLineIsWrittenNowByItsCallerAndAnsweredAtOnce) {
  for (const std::string_view way : {"on the loop", "on the loop, no turn's end", "off the loop"}) {
    SCOPED_TRACE(way);
    ScriptedWriter output;
    output.promptly = true;
    std::vector<std::thread::id> writers;
    output.onWaitingWrite = [&] { writers.push_back(std::this_thread::get_id()); };
    int turnEndsAsked = 0;
    const auto atTurnEnd = [&](const std::function<void()>&) {
      ++turnEndsAsked;
      return way == "on the loop";
    };
    std::string expected;
    {
      AuditWriter writer(output);
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(writer.write([i](std::string& line) { line = lineOf(i); }, notExpected,
                                 atTurnEnd, way == "off the loop"))
            << "line " << i;
        expected += lineOf(i);
        EXPECT_EQ(output.text(), expected) << "answered before line " << i << " was out";
      }
    }
    EXPECT_EQ(output.log(), (std::vector<std::string>{lineOf(0), lineOf(1), lineOf(2)}));
    EXPECT_EQ(writers, std::vector<std::thread::id>(3, std::this_thread::get_id()));
    EXPECT_EQ(output.tries(Kind::withoutWaiting), 0) << "no write that must not wait is needed";
    EXPECT_EQ(turnEndsAsked, 0);
  }
}

// A file on a local disk, truncated as `2>file` leaves it and opened for appending as `2>>file`
// does (what was there stays first): each line is in the file when its call is answered, which is
// at once. Where the test's temporary directory is not on a local disk, nothing is written
// directly and there is nothing to check.
TEST(DirectWrite, ALocalFileHasEachLineWhenItsCallIsAnswered) {
  for (const int flags : {O_WRONLY | O_TRUNC, O_WRONLY | O_APPEND}) {
    SCOPED_TRACE((flags & O_APPEND) != 0 ? "appending" : "truncated");
    test::TempFile file(flags);
    base::FileDescriptorWriter output(file.fd());
    if (!output.writesPromptly()) GTEST_SKIP() << "the temporary directory is not on a local disk";
    const std::string earlier = (flags & O_APPEND) != 0 ? "an earlier line\n" : "";
    ASSERT_EQ(base::FileDescriptorWriter(file.fd()).write(earlier), std::error_code());
    std::string expected = earlier;
    AuditWriter writer(output);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(writer.write([i](std::string& line) { line = lineOf(i); }, notExpected,
                               [](const std::function<void()>&) { return true; }));
      expected += lineOf(i);
      ASSERT_EQ(file.text(), expected) << "line " << i;
    }
  }
}

// Line 1's write takes `slowest` by the writer's clock (the test moves it), the others nothing.
// Past DirectWrite::kStall, every line after it goes to the writer's thread, however fast the
// output is again, and is answered from there once out; line 1 itself was out, and answered at
// once. The output refuses writes that must not wait, as a regular file on ext4 does.
struct Stall {
  std::string name;
  std::chrono::milliseconds slowest;
  std::vector<bool> direct;  // what write() returns for each line
  friend void PrintTo(const Stall& c, std::ostream* os) { *os << c.name; }
};

class StallTest : public testing::TestWithParam<Stall> {};

TEST_P(StallTest, AStallSendsLaterLinesToTheThreadForGood) {
  const Stall& c = GetParam();
  ScriptedWriter output;
  output.promptly = true;
  output.script(Kind::withoutWaiting, {}, base::test::Step::notSupported());
  std::chrono::steady_clock::time_point now{};
  int writes = 0;
  std::vector<std::thread::id> writers;
  output.onWaitingWrite = [&] {
    writers.push_back(std::this_thread::get_id());
    if (++writes == 2) now += c.slowest;
  };
  std::vector<std::future<std::pair<std::string, std::thread::id>>> answers;
  std::string expected;
  {
    AuditWriter writer(output, nullptr, [&now] { return now; });
    for (int i = 0; i < static_cast<int>(c.direct.size()); ++i) {
      std::promise<std::pair<std::string, std::thread::id>> answer;
      answers.push_back(answer.get_future());
      const auto later = [&] {
        return AuditWriter::Completion([&output, answer = std::move(answer)]() mutable {
          answer.set_value({output.text(), std::this_thread::get_id()});
        });
      };
      const bool direct = writer.write([i](std::string& line) { line = lineOf(i); }, later,
                                       [](const std::function<void()>&) { return false; });
      EXPECT_EQ(direct, c.direct[i]) << "line " << i;
      if (direct) answers.back() = {};
      expected += lineOf(i);
    }
    for (int i = 0; i < static_cast<int>(answers.size()); ++i) {
      if (!answers[i].valid()) continue;
      ASSERT_EQ(answers[i].wait_for(10s), std::future_status::ready) << "line " << i;
      const auto [seen, thread] = answers[i].get();
      EXPECT_NE(seen.find(lineOf(i)), std::string::npos) << "line " << i << " answered first";
      EXPECT_NE(thread, std::this_thread::get_id()) << "line " << i;
    }
  }
  EXPECT_EQ(output.text(), expected);
  ASSERT_EQ(writers.size(), c.direct.size());
  for (std::size_t i = 0; i < c.direct.size(); ++i)
    EXPECT_EQ(writers[i] == std::this_thread::get_id(), c.direct[i]) << "line " << i;
}

INSTANTIATE_TEST_SUITE_P(SlowWrite, StallTest,
                         testing::Values(Stall{"AsLongAsTheLimitStaysDirect",
                                               audit::DirectWrite::kStall,
                                               {true, true, true, true, true}},
                                         Stall{"LongerMovesWhatFollowsToTheThread",
                                               audit::DirectWrite::kStall + 1ms,
                                               {true, true, false, false, false}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
