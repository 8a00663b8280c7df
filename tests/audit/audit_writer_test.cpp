// AuditWriter against outputs that answer the write that must not wait in every way: lines keep
// their order and stay whole, each completion runs after its line is out, and nothing goes at
// once while an earlier line waits; a line whose write stops part-way never joins the next one.
#include "audit/audit_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/base/scripted_writer.h"
#include "tests/base/string_writer.h"

namespace {

using namespace std::chrono_literals;
using audit::AuditWriter;

// What the output does with one write that must not wait.
enum class AtOnce { takes, full, takesTen, notSupported, fails };

using base::test::ScriptedWriter;
using base::test::Step;
using Kind = ScriptedWriter::Kind;

// Answers writeWithoutWaiting from `script` (then `takes`); writes that may wait are held until
// the test opens the gate.
void follow(ScriptedWriter& output, const std::vector<AtOnce>& script) {
  std::vector<Step> steps;
  for (const AtOnce next : script) {
    switch (next) {
      case AtOnce::takes:
        steps.push_back(Step::all());
        break;
      case AtOnce::takesTen:
        steps.push_back(Step::some(10, std::make_error_code(base::kWouldBlock)));
        break;
      case AtOnce::full:
        steps.push_back(Step::wouldBlock());
        break;
      case AtOnce::notSupported:
        steps.push_back(Step::notSupported());
        break;
      case AtOnce::fails:
        steps.push_back(Step::fails());
        break;
    }
  }
  output.script(Kind::withoutWaiting, steps);
  output.closeGate();
}

// The turn end of a caller off the loop, which has no turn: its lines go at once.
constexpr auto kNoTurnEnd = [](const std::function<void()>&) { return false; };

std::string lineOf(int i) {
  return R"({"tool":"corvel_t)" + std::to_string(i) + "\"}\n";
}

struct Case {
  std::string name;
  std::vector<AtOnce> script;
  std::vector<bool> wentAtOnce;  // what write() returns for each line
  std::string expected;          // what reaches the output, in the end
  int atOnceTries;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class AuditWriterTest : public ::testing::TestWithParam<Case> {};

// Each case three times: every line in a turn of its own, which ends right after it; all of them in
// one turn of the loop, where the output sees the same tries when the turn ends and nothing
// before; and with a caller off the loop, whose turn end cannot be had, where lines go at once.
TEST_P(AuditWriterTest, LinesKeepTheirOrderAndAnswersFollowTheirLines) {
  const Case& c = GetParam();
  for (const std::string_view way : {"a turn each", "in one turn", "off the loop"}) {
    SCOPED_TRACE(way);
    const bool inOneTurn = way == "in one turn";
    const bool offLoop = way == "off the loop";
    ScriptedWriter output;
    follow(output, c.script);
    std::vector<std::future<std::string>> completions;
    {
      AuditWriter writer(output);
      std::vector<std::function<void()>> turnEnd;
      const auto atTurnEnd = [&](std::function<void()> task) {
        if (offLoop) return false;
        turnEnd.push_back(std::move(task));
        return true;
      };
      for (int i = 0; i < static_cast<int>(c.wentAtOnce.size()); ++i) {
        std::promise<std::string> seen;
        completions.push_back(seen.get_future());
        const auto encode = [i](std::string& line) { line = lineOf(i); };
        const auto later = [&] {
          // What the output holds when the completion runs.
          return AuditWriter::Completion(
              [&output, seen = std::move(seen)]() mutable { seen.set_value(output.text()); });
        };
        const bool atOnce = writer.write(encode, later, atTurnEnd);
        EXPECT_EQ(atOnce, c.wentAtOnce[i] && offLoop) << "line " << i;
        if (atOnce) completions.back() = {};
        if (way == "a turn each") {
          for (auto& task : std::exchange(turnEnd, {}))
            task();
        }
      }
      if (inOneTurn) {
        ASSERT_EQ(turnEnd.size(), 1u) << "the turn's first line asks for its end, the others join";
        EXPECT_EQ(output.text(), "");
        EXPECT_EQ(output.tries(Kind::withoutWaiting), 0);
        for (auto& completion : completions)
          EXPECT_EQ(completion.wait_for(0s), std::future_status::timeout);
        turnEnd.front()();
      }
      // Whatever waits is held: no later line may have overtaken it.
      if (c.expected != output.text()) {
        ASSERT_TRUE(output.awaitEntered(1, true));
        EXPECT_EQ(c.expected.substr(0, output.text().size()), output.text());
      }
      output.open();
      for (int i = 0; i < static_cast<int>(completions.size()); ++i) {
        if (!completions[i].valid()) continue;
        ASSERT_EQ(completions[i].wait_for(10s), std::future_status::ready) << "line " << i;
        if (c.expected.find(lineOf(i)) == std::string::npos) continue;  // its write failed
        EXPECT_NE(completions[i].get().find(lineOf(i)), std::string::npos)
            << "line " << i << " answered before it was out";
      }
    }
    EXPECT_EQ(output.text(), c.expected);
    EXPECT_EQ(output.tries(Kind::withoutWaiting), c.atOnceTries);
  }
}

INSTANTIATE_TEST_SUITE_P(
    WriteThatMustNotWait, AuditWriterTest,
    ::testing::Values(
        Case{"AllTakenAtOnce", {}, {true, true, true}, lineOf(0) + lineOf(1) + lineOf(2), 3},
        // The output has room again for lines 1 and 2, but they must not pass line 0.
        Case{"FullThenRoom",
             {AtOnce::full},
             {false, false, false},
             lineOf(0) + lineOf(1) + lineOf(2),
             1},
        Case{"PartOfALineThenFull", {AtOnce::takesTen}, {false, false}, lineOf(0) + lineOf(1), 1},
        Case{"CannotPromise",
             {AtOnce::notSupported},
             {false, false, false},
             lineOf(0) + lineOf(1) + lineOf(2),
             1},
        Case{
            "FailedLineIsLostAloneAndAnsweredAtOnce", {AtOnce::fails}, {true, true}, lineOf(1), 2}),
    [](const auto& info) { return info.param.name; });

// The thread has taken line 0 (the queue is empty again) and is still in its write when line 1
// comes, and the output has room now: line 1 must still wait behind line 0, at once or at the end
// of its turn.
TEST(AuditWriter, NoLineGoesAtOnceWhileTheThreadStillWritesAnEarlierOne) {
  for (const bool inOneTurn : {false, true}) {
    SCOPED_TRACE(inOneTurn ? "in one turn" : "at once");
    ScriptedWriter output;
    follow(output, {AtOnce::full});
    std::vector<std::function<void()>> turnEnd;
    const auto atTurnEnd = [&](std::function<void()> task) {
      turnEnd.push_back(std::move(task));
      return true;
    };
    const auto later = [] { return AuditWriter::Completion([] {}); };
    {
      AuditWriter writer(output);
      EXPECT_FALSE(writer.write([](std::string& line) { line = lineOf(0); }, later, kNoTurnEnd));
      ASSERT_TRUE(output.awaitEntered(1, true)) << "the thread never took line 0";
      const auto encode = [](std::string& line) { line = lineOf(1); };
      const bool atOnce = inOneTurn ? writer.write(encode, later, atTurnEnd)
                                    : writer.write(encode, later, kNoTurnEnd);
      for (auto& task : turnEnd)
        task();
      EXPECT_FALSE(atOnce);
      EXPECT_EQ(output.text(), "") << "line 1 overtook line 0";
      EXPECT_EQ(output.tries(Kind::withoutWaiting), 1);
      output.open();
    }
    EXPECT_EQ(output.text(), lineOf(0) + lineOf(1));
  }
}

// The loop went without ending a turn it took lines for: they still go out, and their calls are
// answered, when the writer goes.
TEST(AuditWriter, ATurnNeverEndedGoesOutWhenTheWriterGoes) {
  base::test::StringWriter output;
  output.takesWithoutWaiting = true;
  bool answered = false;
  {
    AuditWriter writer(output);
    std::vector<std::function<void()>> turnEnd;  // never run
    EXPECT_FALSE(
        writer.write([](std::string& line) { line = lineOf(0); },
                     [&] { return AuditWriter::Completion([&answered] { answered = true; }); },
                     [&](std::function<void()> task) {
                       turnEnd.push_back(std::move(task));
                       return true;
                     }));
    EXPECT_EQ(output.text, "");
  }
  EXPECT_EQ(output.text, lineOf(0));
  EXPECT_TRUE(answered);
}

// A line whose write stops part-way, then an output that takes everything again: the fragment
// stays, and the line that starts next begins with a line feed in its own write request, so that
// every line written whole still reads as a line. The stops number the output's write requests.
struct Tear {
  std::string name;
  std::map<std::size_t, base::test::StringWriter::Stop> stops;
  std::string expected;  // of lines 0 to 3 (line 4 follows whole)
  friend void PrintTo(const Tear& c, std::ostream* os) { *os << c.name; }
};

const std::error_code kBroken = std::make_error_code(std::errc::broken_pipe);
const std::error_code kFull = std::make_error_code(base::kWouldBlock);

std::string partOf(int i, std::size_t bytes) {
  return lineOf(i).substr(0, bytes);
}

// Lines 0 to 3 to `output` `way`: on the writer's thread (an output that cannot write without
// waiting), each at once, all in one turn, or each directly (an output that writes promptly, on
// the loop); then line 4 the same way (in a turn of its own), which nothing is left to end. Back
// once every line is out or lost.
void writeLines(base::test::StringWriter& output, std::string_view way) {
  output.takesWithoutWaiting = way != "on the thread" && way != "directly";
  output.promptly = way == "directly";
  std::vector<std::future<void>> completions;
  AuditWriter writer(output);
  std::vector<std::function<void()>> turnEnd;
  const auto atTurnEnd = [&](std::function<void()> task) {
    turnEnd.push_back(std::move(task));
    return true;
  };
  for (int i = 0; i < 5; ++i) {
    std::promise<void> done;
    auto future = done.get_future();
    const auto encode = [i](std::string& line) { line = lineOf(i); };
    const auto later = [&] {
      return AuditWriter::Completion([done = std::move(done)]() mutable { done.set_value(); });
    };
    const bool atOnce = way == "in one turn" ? writer.write(encode, later, atTurnEnd)
                                             : writer.write(encode, later, kNoTurnEnd);
    if (!atOnce) completions.push_back(std::move(future));
    if (i == 3 || i == 4) {
      for (auto& task : std::exchange(turnEnd, {}))
        task();
    }
  }
  for (auto& completion : completions)
    ASSERT_EQ(completion.wait_for(10s), std::future_status::ready);
}

class TornLineTest : public ::testing::TestWithParam<Tear> {};

TEST_P(TornLineTest, TheNextLineEndsTheFragment) {
  for (const std::string_view way : {"on the thread", "at once", "in one turn"}) {
    SCOPED_TRACE(way);
    base::test::StringWriter output;
    output.stops = GetParam().stops;
    writeLines(output, way);
    EXPECT_EQ(output.text, GetParam().expected + lineOf(4));
  }
}

// Written directly, the lines of a file on a local disk that fills up keep the same rule.
TEST_P(TornLineTest, TheNextLineEndsTheFragmentWrittenDirectly) {
  base::test::StringWriter output;
  output.stops = GetParam().stops;
  writeLines(output, "directly");
  EXPECT_EQ(output.text, GetParam().expected + lineOf(4));
}

INSTANTIATE_TEST_SUITE_P(
    WriteThatFailsPartWay, TornLineTest,
    ::testing::Values(
        Tear{"TornLine",
             {{1, {7, kBroken}}},
             lineOf(0) + partOf(1, 7) + "\n" + lineOf(2) + lineOf(3)},
        Tear{"FirstLineTorn",
             {{0, {7, kBroken}}},
             partOf(0, 7) + "\n" + lineOf(1) + lineOf(2) + lineOf(3)},
        Tear{"AllButItsLineFeed",
             {{1, {lineOf(1).size() - 1, kBroken}}},
             lineOf(0) + partOf(1, lineOf(1).size() - 1) + "\n" + lineOf(2) + lineOf(3)},
        // Nothing of the line went: nothing to end.
        Tear{"NothingWritten", {{1, {0, kBroken}}}, lineOf(0) + lineOf(2) + lineOf(3)},
        // The line that was to end the fragment is lost whole: the one after it ends it.
        Tear{"RepairLost",
             {{1, {7, kBroken}}, {2, {0, kBroken}}},
             lineOf(0) + partOf(1, 7) + "\n" + lineOf(3)},
        // Only its line feed went: the fragment is ended, and nothing of that line needs one.
        Tear{"OnlyTheLineFeedWent",
             {{1, {7, kBroken}}, {2, {1, kBroken}}},
             lineOf(0) + partOf(1, 7) + "\n" + lineOf(3)},
        // The line after a torn one goes in a short write, line feed and all, and its rest
        // stops after one byte more.
        Tear{"ShortWriteThenTorn",
             {{0, {7, kBroken}}, {1, {1 + 2, {}}}, {2, {1, kBroken}}},
             partOf(0, 7) + "\n" + partOf(1, 3) + "\n" + lineOf(2) + lineOf(3)},
        Tear{"RepairTornInTurn",
             {{1, {7, kBroken}}, {2, {1 + 4, kBroken}}},
             lineOf(0) + partOf(1, 7) + "\n" + partOf(2, 4) + "\n" + lineOf(3)}),
    [](const auto& info) { return info.param.name; });

// The rest of a line that went in part, and a line the output had no room for, go to the thread:
// the rest is not a line of its own and gets no line feed, unless the thread's write of it stops
// in turn; a line feed that did not go is the thread's to write.
class HandedOverTest : public ::testing::TestWithParam<Tear> {};

TEST_P(HandedOverTest, TheThreadEndsWhatItTakesOver) {
  for (const std::string_view way : {"at once", "in one turn"}) {
    SCOPED_TRACE(way);
    base::test::StringWriter output;
    output.stops = GetParam().stops;
    writeLines(output, way);
    EXPECT_EQ(output.text, GetParam().expected + lineOf(4));
  }
}

const std::string kFourLines = lineOf(0) + lineOf(1) + lineOf(2) + lineOf(3);

INSTANTIATE_TEST_SUITE_P(
    WriteThatMustNotWaitStopsPartWay, HandedOverTest,
    ::testing::Values(Tear{"RestFinishedByTheThread", {{0, {7, kFull}}}, kFourLines},
                      Tear{"RestStopsPartWay",
                           {{0, {7, kFull}}, {1, {3, kBroken}}},
                           partOf(0, 10) + "\n" + lineOf(1) + lineOf(2) + lineOf(3)},
                      Tear{"NothingMoreOfTheRest",
                           {{0, {7, kFull}}, {1, {0, kBroken}}},
                           partOf(0, 7) + "\n" + lineOf(1) + lineOf(2) + lineOf(3)},
                      Tear{"FullBeforeTheLineFeed",
                           {{0, {7, kBroken}}, {1, {0, kFull}}},
                           partOf(0, 7) + "\n" + lineOf(1) + lineOf(2) + lineOf(3)},
                      Tear{"FullAfterTheLineFeed",
                           {{0, {7, kBroken}}, {1, {1, kFull}}},
                           partOf(0, 7) + "\n" + lineOf(1) + lineOf(2) + lineOf(3)},
                      Tear{"FullWithinTheLineAfterTheLineFeed",
                           {{0, {7, kBroken}}, {1, {1 + 4, kFull}}},
                           partOf(0, 7) + "\n" + lineOf(1) + lineOf(2) + lineOf(3)}),
    [](const auto& info) { return info.param.name; });

}  // namespace
