// AuditTurnBatch alone: the kept lines go as one run of writes that never wait, none of their
// completions runs before the run is back, a failed line is lost alone and the run goes on, a
// torn line is ended by the next one's line feed, and what the output cannot take now is handed
// over, in order, from where it stopped.
#include "audit/audit_turn_batch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/audit/audit_lines.h"
#include "tests/base/scripted_writer.h"

namespace {

using audit::test::lineOf;
using audit::test::partOf;
using audit::test::restOf;

using audit::AuditTurnBatch;
using audit::LineOutput;
using base::test::ScriptedWriter;
using Stop = base::test::Step;
using Pieces = std::vector<std::string>;

// Takes the requests of each run of writes that must not wait by `stops` (which number them),
// and logs the runs. Writes that may wait are not the batch's to make.
void takeBy(ScriptedWriter& writer, const std::map<std::size_t, Stop>& stops) {
  writer.script(ScriptedWriter::Kind::withoutWaiting, base::test::stepsAt(stops));
  writer.script(ScriptedWriter::Kind::mayWait, {}, Stop::fails());
  writer.onWaitingWrite = [] { ADD_FAILURE() << "the batch waited for the output"; };
}

// What reached handOver, with the number of the line whose completion came along.
struct HandedOver {
  std::string rest;
  bool begun;
  int line;
  bool operator==(const HandedOver&) const = default;
  friend void PrintTo(const HandedOver& h, std::ostream* os) {
    *os << "line " << h.line << (h.begun ? " begun: " : ": ") << testing::PrintToString(h.rest);
  }
};

HandedOver whole(int i) {
  return {lineOf(i), false, i};
}

// Lines 0 to 3 kept, then written.
struct Batch {
  std::string name;
  std::map<std::size_t, Stop> stops;
  bool tornBefore;  // the output ends inside a line when the run starts
  std::vector<Pieces> runs;
  std::string text;
  std::vector<HandedOver> handedOver;
  std::vector<int> finished;  // the lines whose completions come back, in order
  bool tornAfter;
  bool takesWritesWithoutWaitingAfter = true;
  friend void PrintTo(const Batch& c, std::ostream* os) { *os << c.name; }
};

class TurnBatchTest : public ::testing::TestWithParam<Batch> {};

TEST_P(TurnBatchTest, WritesOneRunAndHandsOverWhatCannotGoNow) {
  const Batch& c = GetParam();
  ScriptedWriter writer;
  takeBy(writer, c.stops);
  LineOutput output(writer);
  if (c.tornBefore) output.recordWrite(0, 2, 1);  // a line of two bytes, of which one went
  std::vector<int> ran;
  AuditTurnBatch batch;
  for (int i = 0; i < 4; ++i)
    batch.keep(lineOf(i), AuditTurnBatch::Completion([&ran, i] { ran.push_back(i); }));
  EXPECT_TRUE(writer.runs().empty()) << "a line went before the turn ended";

  std::vector<HandedOver> handedOver;
  std::vector<AuditTurnBatch::Completion> handedDone;
  std::vector<AuditTurnBatch::Completion> finished;
  batch.write(
      output,
      [&](std::string_view rest, bool begun, AuditTurnBatch::Completion done) {
        handedOver.push_back({std::string(rest), begun, -1});
        handedDone.push_back(std::move(done));
      },
      finished);
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(ran.empty()) << "a completion ran before the run was back";
  EXPECT_EQ(writer.runs(), c.runs);
  EXPECT_EQ(writer.text(), c.text);
  EXPECT_EQ(output.owesLineFeed(), c.tornAfter ? 1U : 0U);
  EXPECT_EQ(output.takesWritesWithoutWaiting(), c.takesWritesWithoutWaitingAfter);

  for (auto& done : finished)
    done();
  EXPECT_EQ(ran, c.finished);
  // Each line handed over carries its own completion.
  for (std::size_t i = 0; i < handedDone.size(); ++i) {
    handedDone[i]();
    handedOver[i].line = ran.back();
  }
  EXPECT_EQ(handedOver, c.handedOver);
}

const std::error_code kBroken = std::make_error_code(std::errc::broken_pipe);
const std::error_code kFull = std::make_error_code(base::kWouldBlock);
const std::error_code kNotSupported = std::make_error_code(base::kNotSupported);

const Pieces kFourLines{lineOf(0), lineOf(1), lineOf(2), lineOf(3)};

INSTANTIATE_TEST_SUITE_P(
    RunOfWritesThatMustNotWait, TurnBatchTest,
    ::testing::Values(
        Batch{"AllGo",
              {},
              false,
              {kFourLines},
              lineOf(0) + lineOf(1) + lineOf(2) + lineOf(3),
              {},
              {0, 1, 2, 3},
              false},
        Batch{"NoRoom",
              {{1, {0, kFull}}},
              false,
              {kFourLines},
              lineOf(0),
              {whole(1), whole(2), whole(3)},
              {0},
              false},
        Batch{"NoRoomPartWay",
              {{1, {7, kFull}}},
              false,
              {kFourLines},
              lineOf(0) + partOf(1, 7),
              {{restOf(1, 7), true, 1}, whole(2), whole(3)},
              {0},
              true},
        // Never asked again: the router sends later lines to the thread.
        Batch{"CannotPromise",
              {{0, {0, kNotSupported}}},
              false,
              {kFourLines},
              "",
              {whole(0), whole(1), whole(2), whole(3)},
              {},
              false,
              false},
        Batch{"FailedLineLostAloneAndTheRunGoesOn",
              {{1, {0, kBroken}}},
              false,
              {kFourLines, {lineOf(2), lineOf(3)}},
              lineOf(0) + lineOf(2) + lineOf(3),
              {},
              {0, 1, 2, 3},
              false},
        Batch{"TornLineEndedByTheNextRun",
              {{1, {7, kBroken}}},
              false,
              {kFourLines, {"\n" + lineOf(2), lineOf(3)}},
              lineOf(0) + partOf(1, 7) + "\n" + lineOf(2) + lineOf(3),
              {},
              {0, 1, 2, 3},
              false},
        Batch{"LastLineTorn",
              {{3, {7, kBroken}}},
              false,
              {kFourLines},
              lineOf(0) + lineOf(1) + lineOf(2) + partOf(3, 7),
              {},
              {0, 1, 2, 3},
              true},
        Batch{"TornBefore",
              {},
              true,
              {{"\n" + lineOf(0), lineOf(1), lineOf(2), lineOf(3)}},
              "\n" + lineOf(0) + lineOf(1) + lineOf(2) + lineOf(3),
              {},
              {0, 1, 2, 3},
              false},
        // The line feed that did not go is the thread's to write: the line goes over whole.
        Batch{"TornBeforeAndNoRoomForTheLineFeed",
              {{0, {0, kFull}}},
              true,
              {{"\n" + lineOf(0), lineOf(1), lineOf(2), lineOf(3)}},
              "",
              {whole(0), whole(1), whole(2), whole(3)},
              {},
              true},
        Batch{"TornBeforeAndOnlyTheLineFeedWent",
              {{0, {1, kFull}}},
              true,
              {{"\n" + lineOf(0), lineOf(1), lineOf(2), lineOf(3)}},
              "\n",
              {whole(0), whole(1), whole(2), whole(3)},
              {},
              false},
        Batch{"TornBeforeAndPartWay",
              {{0, {1 + 4, kFull}}},
              true,
              {{"\n" + lineOf(0), lineOf(1), lineOf(2), lineOf(3)}},
              "\n" + partOf(0, 4),
              {{restOf(0, 4), true, 0}, whole(1), whole(2), whole(3)},
              {},
              true}),
    [](const auto& info) { return info.param.name; });

// A batch written is empty, and the lines kept next make a run of their own.
TEST(TurnBatch, TheNextTurnStartsAfresh) {
  ScriptedWriter writer;
  takeBy(writer, {});
  LineOutput output(writer);
  AuditTurnBatch batch;
  std::vector<AuditTurnBatch::Completion> finished;
  const auto noHandOver = [](std::string_view, bool, AuditTurnBatch::Completion) {
    ADD_FAILURE() << "nothing is to wait";
  };
  batch.keep(lineOf(0), {});
  batch.keep(lineOf(1), {});
  batch.write(output, noHandOver, finished);
  EXPECT_EQ(finished.size(), 2U);
  finished.clear();
  EXPECT_TRUE(batch.empty());
  batch.keep(lineOf(2), {});
  EXPECT_FALSE(batch.empty());
  batch.write(output, noHandOver, finished);
  EXPECT_EQ(finished.size(), 1U);
  EXPECT_EQ(writer.runs(), (std::vector<Pieces>{{lineOf(0), lineOf(1)}, {lineOf(2)}}));
  EXPECT_EQ(writer.text(), lineOf(0) + lineOf(1) + lineOf(2));
}

}  // namespace
