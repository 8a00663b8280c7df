// One connection's part of the process's budget: what it counts there, when it refuses new
// streams, when it stops reading, and which stream goes on past the request budget.
#include "rpc/http2/connection_budget.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rpc {
namespace {

using Verdict = ReceiveCredit::Verdict;

// The layer above, as it reports its messages to the budget.
struct Calls {
  // They buffer `bytes` in all now.
  void buffer(ConnectionBudget& budget, std::size_t bytes) {
    budget.messageMemory(std::exchange(buffered, bytes), bytes);
  }
  // The messages of `now` are arriving, `nearest`'s lacking the fewest bytes; the others ended.
  void messages(ConnectionBudget& budget, const std::set<std::int32_t>& now, std::int32_t nearest) {
    for (const std::int32_t stream : arriving) {
      if (!now.contains(stream)) budget.messageEnded(stream);
    }
    for (const std::int32_t stream : now)
      budget.messageProgress(stream, stream == nearest ? 1 : 2);
    arriving = now;
  }

  std::size_t buffered = 0;
  std::set<std::int32_t> arriving;
};

enum class Op { open, close, hold, release, buffer, messages, others, data, check, room };

struct Step {
  Op op;
  std::int32_t stream = 0;
  std::size_t bytes = 0;
  std::set<std::int32_t> arriving;    // messages: the streams whose message is still arriving
  bool admitted = true;               // open
  Verdict verdict = Verdict::credit;  // data
  // check: the connection's part of the process's total, and whether it reads no more (with
  // `bytes` of what it holds being answers).
  std::size_t share = 0;
  bool paused = false;
  std::size_t room = 0;  // room: what a message may take at once on top of `bytes` buffered
};

Step open(bool admitted) {
  return {.op = Op::open, .admitted = admitted};
}
Step close(std::int32_t stream) {
  return {.op = Op::close, .stream = stream};
}
Step hold(std::size_t bytes) {
  return {.op = Op::hold, .bytes = bytes};
}
Step release(std::size_t bytes) {
  return {.op = Op::release, .bytes = bytes};
}
// The calls buffer this many request bytes.
Step buffer(std::size_t bytes) {
  return {.op = Op::buffer, .bytes = bytes};
}
// The messages arriving, and the stream nearest completion.
Step messages(std::set<std::int32_t> arriving, std::int32_t nearest) {
  return {.op = Op::messages, .stream = nearest, .arriving = std::move(arriving)};
}
// The other connections hold this much.
Step others(std::size_t bytes) {
  return {.op = Op::others, .bytes = bytes};
}
Step data(std::int32_t stream, Verdict verdict) {
  return {.op = Op::data, .stream = stream, .bytes = 10, .verdict = verdict};
}
Step check(std::size_t share, bool paused = false, std::size_t answerBytes = 0) {
  return {.op = Op::check, .bytes = answerBytes, .share = share, .paused = paused};
}

Step room(std::size_t buffered, std::size_t expected) {
  return {.op = Op::room, .bytes = buffered, .room = expected};
}

struct Case {
  std::string name;
  std::vector<Step> steps;
  ServerOptions options = {.maxHeldAnswerBytes = 100000,
                           .requestBudget = 100,
                           .requestLimit = 1000,
                           .maxOpenStreams = 2};
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ConnectionBudgetTest : public ::testing::TestWithParam<Case> {
 protected:
  // Past 10000 bytes in all the process refuses streams; every connection may hold 2000.
  std::shared_ptr<ProcessBudget> process_ =
      std::make_shared<ProcessBudget>(ProcessBudget::Limits{.budget = 10000, .share = 2000});
  ProcessBudget::Share others_{process_};
  Calls calls_;
  ConnectionBudget budget_{GetParam().options, process_};
};

TEST_P(ConnectionBudgetTest, Steps) {
  int i = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    switch (step.op) {
      case Op::open:
        EXPECT_EQ(budget_.streamOpened(), step.admitted);
        break;
      case Op::close:
        budget_.streamClosed(step.stream);
        break;
      case Op::hold:
        budget_.hold(step.bytes);
        break;
      case Op::release:
        budget_.release(step.bytes);
        budget_.payOwedCredit([](std::int32_t, std::size_t) {}, [](std::size_t) {});
        break;
      case Op::buffer:
        calls_.buffer(budget_, step.bytes);
        budget_.updateShare();
        break;
      case Op::messages:
        calls_.messages(budget_, step.arriving, step.stream);
        break;
      case Op::others:
        others_.set(step.bytes);
        break;
      case Op::data:
        EXPECT_EQ(budget_.requestData(step.stream, step.bytes), step.verdict);
        break;
      case Op::check:
        EXPECT_EQ(process_->held() - others_.bytes(), step.share);
        EXPECT_EQ(budget_.readingPaused(step.bytes), step.paused);
        break;
      case Op::room: {
        const std::size_t buffered = calls_.buffered;
        calls_.buffer(budget_, step.bytes);
        EXPECT_EQ(budget_.roomForRequests(), step.room);
        calls_.buffer(budget_, buffered);
        break;
      }
    }
  }
}

constexpr auto kCredit = Verdict::credit;
constexpr auto kCreditConnection = Verdict::creditConnection;

INSTANTIATE_TEST_SUITE_P(
    Steps, ConnectionBudgetTest,
    ::testing::Values(
        // Each open stream costs 1 KiB of state; held and buffered bytes count as they are.
        Case{"StreamsHeldAndBufferedBytesAllCount",
             {open(true), open(true), check(2048), hold(100), check(2148), buffer(50), check(2198),
              close(1), check(1174), release(100), close(3), buffer(0), check(0)}},
        // A refused stream is counted until it closes, as it is until its reset is out.
        Case{"OnePastTheCapIsRefusedAndCounted",
             {open(true), open(true), open(false), check(3072), close(1), open(false), close(3),
              close(5), open(true)}},
        // With the process past its limit, only a connection over its share is refused.
        Case{"PastTheProcessLimitAConnectionOverItsShareIsRefused",
             {others(9500), open(true), check(1024), hold(1500), open(false), close(3), others(0),
              open(true)},
             {.maxHeldAnswerBytes = 100000, .maxOpenStreams = 10}},
        // Past three quarters of the process's budget but not past it, streams are still taken,
        // whatever this connection holds beyond its share.
        Case{"OverThePressureButWithinTheProcessLimitAStreamIsAdmitted",
             {others(5000), hold(2600), open(true), check(3624)}},
        // What it holds beyond answers (which need the client's window to drain) pauses reading.
        Case{"PastTheProcessLimitOverItsShareInWhatNeedsNoWindowReadsNoMore",
             {hold(3000), check(3000, false), others(9000), check(3000, true),
              check(3000, false, 1500), release(2000), check(1000, false), others(0), hold(2000),
              check(3000, false)}},
        // Past the request budget the stream nearest completion gets stream window; it stays
        // the focus until its message is complete, whichever is nearer meanwhile.
        Case{"FocusKeptUntilItsMessageCompletes",
             {buffer(200), messages({3, 5}, 3), data(5, kCreditConnection), data(3, kCredit),
              messages({3, 5}, 5), data(3, kCredit), data(5, kCreditConnection), messages({5}, 5),
              data(5, kCredit), data(3, kCreditConnection), buffer(50), data(3, kCredit)}},
        // A message may take its room at once up to where the process's pressure begins (three
        // quarters of its budget), none past it, and never more than the request budget leaves.
        Case{"RoomAtTheFirstByteStopsWhereThePressureBegins",
             {others(7000), room(0, 500), others(8000), room(0, 0), others(0), room(99000, 1000)},
             {.maxHeldAnswerBytes = 100000, .requestBudget = 100000, .requestLimit = 200000}}),
    [](const auto& info) { return info.param.name; });

// Answers count against the connection until they go; past its bound (or its share, with the
// process past its limit) it is refused new streams, and it is to close when not one of them was
// taken whole before the deadline.
TEST(ConnectionBudget, AnswersNotTakenPastTheBoundRefuseStreamsThenClose) {
  using namespace std::chrono_literals;
  const ServerOptions options{.maxHeldAnswerBytes = 10000, .heldAnswersTimeout = 5s};
  const auto process =
      std::make_shared<ProcessBudget>(ProcessBudget::Limits{.budget = 100000, .share = 2000});
  ProcessBudget::Share others(process);
  TimePoint now{std::chrono::hours(1)};
  ConnectionBudget budget(options, process, [&now] { return now; });
  // As the session does when an answer went.
  const auto gone = [&budget](std::size_t memory) {
    budget.answerGone(memory);
    budget.payOwedCredit([](std::int32_t, std::size_t) {}, [](std::size_t) {});
  };
  EXPECT_TRUE(budget.streamOpened());
  budget.holdAnswer(1500);
  EXPECT_FALSE(budget.holdingDeadline()) << "within its share";
  EXPECT_EQ(process->held(), 1024u + 1500u);
  budget.holdAnswer(1500);
  ASSERT_EQ(budget.holdingDeadline(), now + 5s) << "past its share: watched";
  EXPECT_TRUE(budget.streamOpened()) << "no pressure, within its bound";
  now += 5s;
  EXPECT_FALSE(budget.holdingTooLong(now)) << "within its bound, no pressure";
  ASSERT_EQ(budget.holdingDeadline(), now + 5s);
  others.set(200000);  // the process past its limit
  EXPECT_FALSE(budget.streamOpened()) << "over its share";
  gone(500);  // the client took one
  now += 5s;
  EXPECT_FALSE(budget.holdingTooLong(now)) << "its client takes them";
  now += 5s;
  EXPECT_TRUE(budget.holdingTooLong(now)) << "then none";
  others.set(0);
  budget.holdAnswer(8000);  // 10500 in all: past its own bound
  EXPECT_FALSE(budget.streamOpened());
  ASSERT_TRUE(budget.holdingDeadline());
  EXPECT_FALSE(budget.holdingTooLong(now + 4s)) << "before the deadline";
  EXPECT_TRUE(budget.holdingTooLong(now + 5s));
  gone(10500);
  EXPECT_EQ(process->held(), 4u * 1024u) << "the answers gone; the streams, refused ones too";
  EXPECT_TRUE(budget.streamOpened());
}

}  // namespace
}  // namespace rpc
