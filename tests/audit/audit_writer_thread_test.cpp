// AuditWriterThread alone: what is queued goes out in order, one write request per line, each line
// answered once it is out; a line torn part-way is ended by the next one's line feed; the holder of
// `mu` sees the thread busy until it is done with what it took; and going away is given a grace,
// never held by a write that cannot complete.
#include "audit/audit_writer_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/audit/audit_lines.h"
#include "tests/base/scripted_writer.h"

namespace {

using audit::test::lineOf;
using audit::test::partOf;
using audit::test::restOf;

using namespace std::chrono_literals;
using audit::AuditWriterThread;
using base::test::ScriptedWriter;
using Stop = base::test::Step;

// Logs each write request as asked, and the answers of the lines in between, and takes the
// requests by `stops` (which number them, whatever their kind). While not `open`, writes that may
// wait are held.
void record(ScriptedWriter& output, const std::map<std::size_t, Stop>& stops = {},
            bool open = true) {
  output.script(ScriptedWriter::Kind::any, base::test::stepsAt(stops));
  if (!open) output.closeGate();
}

std::string answered(int i) {
  return "answered " + std::to_string(i);
}

// Line `i`'s completion, which logs its answer in `output`, and a way to wait for it.
struct Answer {
  AuditWriterThread::Completion completion;
  std::future<void> future;
};

Answer answerOf(ScriptedWriter& output, int i) {
  std::promise<void> promise;
  Answer answer{.completion = {}, .future = promise.get_future()};
  answer.completion =
      AuditWriterThread::Completion([&output, i, promise = std::move(promise)]() mutable {
        output.note(answered(i));
        promise.set_value();
      });
  return answer;
}

bool isReady(std::future<void>& future) {
  return future.wait_for(10s) == std::future_status::ready;
}

// Lines 0 to 3 queued whole; the stops number the output's write requests.
struct Queued {
  std::string name;
  std::map<std::size_t, Stop> stops;
  std::vector<std::string> log;  // the write requests asked for and the answers, in order
  std::string text;              // what reaches the output
  friend void PrintTo(const Queued& c, std::ostream* os) { *os << c.name; }
};

class QueuedLinesTest : public ::testing::TestWithParam<Queued> {};

// Each case twice: all four queued at once, so that the thread takes them together, and each
// queued once the one before it was answered.
TEST_P(QueuedLinesTest, GoInOrderEachInItsOwnRequestAndAreAnsweredOnceOut) {
  for (const bool together : {true, false}) {
    SCOPED_TRACE(together ? "taken together" : "one at a time");
    ScriptedWriter output;
    record(output, GetParam().stops);
    {
      AuditWriterThread thread(output);
      std::vector<Answer> answers;
      for (int i = 0; i < 4; ++i)
        answers.push_back(answerOf(output, i));
      if (together) {
        AuditWriterThread::Locked locked = thread.lock();
        for (int i = 0; i < 4; ++i)
          locked.enqueue(lineOf(i), false, std::move(answers[i].completion));
      }
      for (int i = 0; i < 4; ++i) {
        if (!together) thread.lock().enqueue(lineOf(i), false, std::move(answers[i].completion));
        ASSERT_TRUE(isReady(answers[i].future)) << "line " << i;
      }
    }
    EXPECT_EQ(output.log(), GetParam().log);
    EXPECT_EQ(output.text(), GetParam().text);
  }
}

const std::error_code kBroken = std::make_error_code(std::errc::broken_pipe);

INSTANTIATE_TEST_SUITE_P(
    WritesThatMayWait, QueuedLinesTest,
    ::testing::Values(
        Queued{"AllWhole",
               {},
               {lineOf(0), answered(0), lineOf(1), answered(1), lineOf(2), answered(2), lineOf(3),
                answered(3)},
               lineOf(0) + lineOf(1) + lineOf(2) + lineOf(3)},
        Queued{"TornLineEndedByTheNext",
               {{1, {7, kBroken}}},
               {lineOf(0), answered(0), lineOf(1), answered(1), "\n" + lineOf(2), answered(2),
                lineOf(3), answered(3)},
               lineOf(0) + partOf(1, 7) + "\n" + lineOf(2) + lineOf(3)},
        // A short write is no tear: the rest follows in a request of its own, with no line feed.
        Queued{"ShortWriteGoesOn",
               {{1, {3, {}}}},
               {lineOf(0), answered(0), lineOf(1), restOf(1, 3), answered(1), lineOf(2),
                answered(2), lineOf(3), answered(3)},
               lineOf(0) + lineOf(1) + lineOf(2) + lineOf(3)},
        Queued{"ShortWriteThenTorn",
               {{1, {3, {}}}, {2, {2, kBroken}}},
               {lineOf(0), answered(0), lineOf(1), restOf(1, 3), answered(1), "\n" + lineOf(2),
                answered(2), lineOf(3), answered(3)},
               lineOf(0) + partOf(1, 5) + "\n" + lineOf(2) + lineOf(3)},
        // Nothing of the line went: nothing to end.
        Queued{"LostWhole",
               {{1, {0, kBroken}}},
               {lineOf(0), answered(0), lineOf(1), answered(1), lineOf(2), answered(2), lineOf(3),
                answered(3)},
               lineOf(0) + lineOf(2) + lineOf(3)},
        // The line that was to end the fragment is lost whole, line feed and all: the next ends it.
        Queued{"LineFeedLostToo",
               {{1, {7, kBroken}}, {2, {0, kBroken}}},
               {lineOf(0), answered(0), lineOf(1), answered(1), "\n" + lineOf(2), answered(2),
                "\n" + lineOf(3), answered(3)},
               lineOf(0) + partOf(1, 7) + "\n" + lineOf(3)},
        Queued{"OnlyTheLineFeedWent",
               {{1, {7, kBroken}}, {2, {1, kBroken}}},
               {lineOf(0), answered(0), lineOf(1), answered(1), "\n" + lineOf(2), answered(2),
                lineOf(3), answered(3)},
               lineOf(0) + partOf(1, 7) + "\n" + lineOf(3)},
        // A short write took the line feed and some of the line; the rest stops part-way.
        Queued{"ShortWriteAfterTheLineFeedThenTorn",
               {{1, {7, kBroken}}, {2, {1 + 2, {}}}, {3, {1, kBroken}}},
               {lineOf(0), answered(0), lineOf(1), answered(1), "\n" + lineOf(2), restOf(2, 2),
                answered(2), "\n" + lineOf(3), answered(3)},
               lineOf(0) + partOf(1, 7) + "\n" + partOf(2, 3) + "\n" + lineOf(3)}),
    [](const auto& info) { return info.param.name; });

// The holder of `mu` wrote part of line 0 without waiting and hands the thread the rest: it goes on
// from there with no line feed of its own, unless its own write stops part-way in turn.
TEST(AuditWriterThread, TheRestOfALineBegunWithoutWaitingGoesOnFromWhereItStopped) {
  const std::error_code full = std::make_error_code(base::kWouldBlock);
  for (const bool restTorn : {false, true}) {
    SCOPED_TRACE(restTorn ? "the rest is torn" : "the rest goes whole");
    std::map<std::size_t, Stop> stops{{0, {7, full}}};
    if (restTorn) stops[1] = {3, kBroken};
    ScriptedWriter output;
    record(output, stops);
    {
      AuditWriterThread thread(output);
      Answer first = answerOf(output, 0);
      Answer second = answerOf(output, 1);
      {
        AuditWriterThread::Locked locked = thread.lock();
        std::string line = lineOf(0);
        const auto rest = locked.output().writeWithoutWaiting(line);
        ASSERT_TRUE(rest.has_value());
        EXPECT_TRUE(rest->begun);
        locked.enqueue(rest->bytes, rest->begun, std::move(first.completion));
        locked.enqueue(lineOf(1), false, std::move(second.completion));
      }
      ASSERT_TRUE(isReady(second.future));
    }
    const std::string lineFeed = restTorn ? "\n" : "";
    EXPECT_EQ(output.log(), (std::vector<std::string>{lineOf(0), restOf(0, 7), answered(0),
                                                      lineFeed + lineOf(1), answered(1)}));
    EXPECT_EQ(output.text(), (restTorn ? partOf(0, 10) : lineOf(0)) + lineFeed + lineOf(1));
  }
}

// What the thread has taken still counts as held until it is written and answered, though the
// queue is empty again: a line that came meanwhile must wait behind it. Asking does not wait for
// the thread's write.
TEST(AuditWriterThread, IsBusyUntilItIsDoneWithWhatItTook) {
  ScriptedWriter output;
  record(output, {}, false);
  AuditWriterThread thread(output);
  Answer first = answerOf(output, 0);
  Answer second = answerOf(output, 1);
  {
    AuditWriterThread::Locked locked = thread.lock();
    EXPECT_FALSE(locked.busy());
    locked.enqueue(lineOf(0), false, std::move(first.completion));
    EXPECT_TRUE(locked.busy());
  }
  ASSERT_TRUE(output.awaitEntered(1)) << "the thread never took line 0";
  {
    AuditWriterThread::Locked locked = thread.lock();
    EXPECT_TRUE(locked.busy()) << "the line it took is not written yet";
    locked.enqueue(lineOf(1), false, std::move(second.completion));
  }
  output.open();
  ASSERT_TRUE(isReady(second.future));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (thread.lock().busy()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "still busy with nothing left";
    std::this_thread::yield();
  }
  EXPECT_EQ(output.log(),
            (std::vector<std::string>{lineOf(0), answered(0), lineOf(1), answered(1)}));
}

// A caller that writes its own line lets go of `mu` for the write, and is busy meanwhile to
// everyone else: a line queued then waits behind it, and the thread writes it only once the
// caller's is out, however long that takes.
TEST(AuditWriterThread, ALineQueuedWhileACallerWritesItsOwnGoesAfterIt) {
  ScriptedWriter output;
  record(output, {}, false);
  AuditWriterThread thread(output);
  Answer second = answerOf(output, 1);
  std::thread caller([&] {
    AuditWriterThread::Locked locked = thread.lock();
    locked.writeHere(lineOf(0));
  });
  ASSERT_TRUE(output.awaitEntered(1)) << "the caller never wrote";
  {
    AuditWriterThread::Locked locked = thread.lock();  // `mu` is free during the caller's write
    EXPECT_TRUE(locked.busy()) << "the caller's line is not written yet";
    locked.enqueue(lineOf(1), false, std::move(second.completion));
  }
  std::this_thread::sleep_for(20ms);  // time for a thread that would not wait to write line 1
  EXPECT_EQ(output.entered(), 1) << "line 1 went beside the caller's";
  output.open();
  caller.join();
  ASSERT_TRUE(isReady(second.future));
  EXPECT_EQ(output.log(), (std::vector<std::string>{lineOf(0), lineOf(1), answered(1)}));
  EXPECT_EQ(output.text(), lineOf(0) + lineOf(1));
}

// The thread's write of line 0 stopped part-way: a caller's own line ends the fragment with a line
// feed in its own write request, as the thread's next line would.
TEST(AuditWriterThread, ACallersOwnLineAfterATornOneBeginsWithALineFeed) {
  ScriptedWriter output;
  record(output, {{0, {7, kBroken}}});
  AuditWriterThread thread(output);
  Answer first = answerOf(output, 0);
  thread.lock().enqueue(lineOf(0), false, std::move(first.completion));
  ASSERT_TRUE(isReady(first.future));
  thread.lock().writeHere(lineOf(1));
  EXPECT_EQ(output.log(), (std::vector<std::string>{lineOf(0), answered(0), "\n" + lineOf(1)}));
  EXPECT_EQ(output.text(), partOf(0, 7) + "\n" + lineOf(1));
}

// Each write takes a while, as a slow terminal's would.
constexpr auto kWriteTakes = 50ms;

// The destructor gives what is still queued its grace (250 ms): a write of 50 ms is well within.
TEST(AuditWriterThread, ALineQueuedJustBeforeGoingAwayIsOutWithinTheGrace) {
  // Should the thread be left behind, it may still write, so the output lives on.
  static ScriptedWriter output;
  output.takes = kWriteTakes;
  output.clear();
  std::promise<void> answered;
  const auto answer = answered.get_future();
  {
    AuditWriterThread thread(output);
    thread.lock().enqueue(lineOf(0), false,
                          AuditWriterThread::Completion([answered = std::move(answered)]() mutable {
                            answered.set_value();
                          }));
  }
  EXPECT_EQ(output.text(), lineOf(0));
  EXPECT_EQ(answer.wait_for(0s), std::future_status::ready);
}

TEST(AuditWriterThread, GoingAwayIsNotHeldByAWriteThatCannotComplete) {
  // The thread left behind may still use the output, so it lives as long as the process.
  // An output nobody drains: the write never returns until the test, long after, lets it.
  static ScriptedWriter output;
  output.closeGate();
  std::promise<void> answered;
  auto answer = answered.get_future();
  auto thread = std::make_unique<AuditWriterThread>(output);
  thread->lock().enqueue(lineOf(0), false,
                         AuditWriterThread::Completion(
                             [answered = std::move(answered)]() mutable { answered.set_value(); }));
  auto gone = std::async(std::launch::async, [&] { thread.reset(); });
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready) << "the thread waits for its output";
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  // The thread left behind finishes its line if the output ever takes it.
  output.open();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(output.text(), lineOf(0));
}

}  // namespace
