// AuditWriter given the event loop (an asio io_context, run by the test as the plugin runs its
// own) and an output with writes that may wait without holding up their caller: a regular file
// opened for appending, or a scripted one whose chains start and end as the test says. Lines keep
// their order and stay whole, one chain in flight at a time with later lines behind it, each call
// answered on the loop once its line is out, the writer's thread where no chain can be had or one
// refuses (or the file stops appending), and the exit grace for a chain still in flight.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <ostream>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audit/audit_writer.h"
#include "base/fd_writer.h"
#include "base/write_chain.h"
#include "tests/audit/audit_lines.h"
#include "tests/base/scripted_writer.h"
#include "tests/base/temp_file.h"

namespace {

using namespace std::chrono_literals;
using audit::AuditWriter;
using audit::test::lineOf;
using audit::test::partOf;
using audit::test::restOf;

// What the output held when a line's call was answered, and on which thread.
struct Answer {
  std::string seen;
  std::thread::id thread;
};

// The lines' completions, each noting its answer.
class Answers {
 public:
  explicit Answers(std::function<std::string()> output) : output_(std::move(output)) {}
  AuditWriter::Completion of(int line) {
    return AuditWriter::Completion([this, line] {
      const std::lock_guard lock(mutex_);
      answers_.emplace(line, Answer{output_(), std::this_thread::get_id()});
    });
  }
  [[nodiscard]] std::optional<Answer> at(int line) {
    const std::lock_guard lock(mutex_);
    const auto found = answers_.find(line);
    if (found == answers_.end()) return std::nullopt;
    return found->second;
  }
  [[nodiscard]] std::size_t count() {
    const std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  std::function<std::string()> output_;
  std::mutex mutex_;
  std::map<int, Answer> answers_;
};

// The turn end of a caller off the loop, which has no turn.
constexpr auto kNoTurnEnd = [](const std::function<void()>&) { return false; };

// The writer on the test's loop, with the lines of a turn handed to it as a connection hands them:
// each line's call can ask for the turn's end until its completion takes it, as a Responder can.
class Loop {
 public:
  // One turn of the loop that brings these lines and ends; `atTheEnd` runs once the turn's end
  // did, still in the turn.
  void turn(AuditWriter& writer, Answers& answers, std::vector<int> lines,
            std::function<void()> atTheEnd = {}) {
    asio::post(io, [&writer, &answers, lines = std::move(lines), atTheEnd = std::move(atTheEnd)] {
      std::vector<std::function<void()>> turnEnd;
      for (const int i : lines) {
        auto call = std::make_unique<int>(i);
        EXPECT_FALSE(writer.write([i](std::string& line) { line = lineOf(i); },
                                  [&answers, &call, i] {
                                    return AuditWriter::Completion(
                                        [answered = answers.of(i),
                                         call = std::move(call)]() mutable { answered(); });
                                  },
                                  [&turnEnd, &call](std::function<void()> task) {
                                    if (!call) return false;  // handed on with the completion
                                    turnEnd.push_back(std::move(task));
                                    return true;
                                  }));
      }
      for (auto& task : turnEnd)
        task();
      if (atTheEnd) atTheEnd();
    });
    runReady();
  }
  // Runs what is ready on the loop.
  void runReady() {
    io.restart();
    io.poll();
  }
  // Runs the loop until `done` holds, or fails after a generous limit.
  template <class Done>
  bool runUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      io.run_for(1ms);
    }
    return true;
  }

  asio::io_context io;
};

// -- On a regular file --------------------------------------------------------------------------

// A file of the test's own, opened for appending.
class AppendFile : public test::TempFile {
 public:
  AppendFile() : TempFile(O_WRONLY | O_APPEND) {}
};

// `file`'s writer as on a file system that does not write promptly (a network one), so that its
// lines take the file's chain, or the thread where it has none, rather than a direct write.
class NotPromptly {
 public:
  NotPromptly(base::Writer& file, bool withChain) : writer_(file) {
    writer_.promptly = false;
    if (withChain) writer_.chain = [&file] { return file.openChain(); };
  }
  [[nodiscard]] base::Writer& writer() { return writer_; }

 private:
  base::test::ScriptedWriter writer_;
};

// Two bursts of lines in turns of their own, the second while the first may still be in flight,
// then a few from a thread off the loop: all in the file in order and whole, each answered once
// its line is there. With the file's ring the answers come on the loop; without it (or where the
// system has none) from the writer's thread.
TEST(AuditChainOnAFile, LinesOfATurnGoInOrderAndEachIsAnsweredOnceInTheFile) {
  for (const bool withRing : {true, false}) {
    SCOPED_TRACE(withRing ? "with the file's ring" : "no ring to be had");
    AppendFile file;
    base::FileDescriptorWriter fileDescriptorWriter(file.fd());
    NotPromptly fileWriter(fileDescriptorWriter, true);
    // The file's writer as it is, but with no chain to be had, as where io_uring is missing.
    NotPromptly withoutChain(fileDescriptorWriter, false);
    const bool ringHere = base::FileDescriptorWriter(file.fd()).openChain() != nullptr;
    if (withRing && !ringHere) std::cerr << "no io_uring here: the writer's thread serves\n";
    base::Writer& output = withRing ? fileWriter.writer() : withoutChain.writer();
    Answers answers([&file] { return file.text(); });
    Loop loop;
    std::string expected;
    {
      AuditWriter writer(output, &loop.io);
      std::vector<int> first;
      std::vector<int> second;
      for (int i = 0; i < 30; ++i)
        (i < 15 ? first : second).push_back(i);
      loop.turn(writer, answers, first);
      loop.turn(writer, answers, second);
      std::thread offLoop([&] {
        for (int i = 30; i < 35; ++i) {
          EXPECT_FALSE(writer.write([i](std::string& line) { line = lineOf(i); },
                                    [&answers, i] { return answers.of(i); }, kNoTurnEnd));
        }
      });
      EXPECT_TRUE(loop.runUntil([&] { return answers.count() == 35; })) << answers.count();
      offLoop.join();
    }
    for (int i = 0; i < 35; ++i) {
      expected += lineOf(i);
      const auto answer = answers.at(i);
      ASSERT_TRUE(answer.has_value()) << "line " << i;
      EXPECT_NE(answer->seen.find(lineOf(i)), std::string::npos)
          << "line " << i << " answered first";
      EXPECT_EQ(answer->thread == std::this_thread::get_id(), withRing && ringHere) << "line " << i;
    }
    EXPECT_EQ(file.text(), expected);
  }
}

// One turn brings more lines than one chain takes: the chain starts what it can, and the rest go
// in the next ones, all of them whole, in order, and answered once in the file.
TEST(AuditChainOnAFile, ATurnOfMoreLinesThanOneChainTakesGoesOutWhole) {
  AppendFile file;
  base::FileDescriptorWriter fileDescriptorWriter(file.fd());
  NotPromptly fileWriter(fileDescriptorWriter, true);
  if (!base::FileDescriptorWriter(file.fd()).openChain()) GTEST_SKIP() << "no io_uring here";
  constexpr int kLines = 300;
  Answers answers([&file] { return file.text(); });
  Loop loop;
  std::vector<int> turn(kLines);
  std::iota(turn.begin(), turn.end(), 0);
  std::string expected;
  for (const int i : turn)
    expected += lineOf(i);
  {
    AuditWriter writer(fileWriter.writer(), &loop.io);
    loop.turn(writer, answers, turn);
    EXPECT_TRUE(loop.runUntil([&] { return answers.count() == kLines; })) << answers.count();
  }
  EXPECT_EQ(file.text(), expected);
  for (const int i : {0, kLines - 1}) {
    const auto answer = answers.at(i);
    ASSERT_TRUE(answer.has_value()) << "line " << i;
    EXPECT_NE(answer->seen.find(lineOf(i)), std::string::npos) << "line " << i << " answered first";
  }
}

// Another writer shares the open file (a process started with the same standard error) and writes
// lines of its own through it all along, and a third party clears O_APPEND on it mid-run, so that
// its writes then land at the file's shared position. None of either writer's lines may be written
// over or lost, and each of ours is answered: the ring's writes append whatever the flag says, and
// once it is gone the lines go to the writer's thread, whose writes move the shared position under
// the lock that the other writer's take. (The flag goes between turns: a chain in flight at that
// very moment is beyond anyone's reach.)
TEST(AuditChainOnAFile, AnotherWriterOfTheSameOpenFileLosesNoLineWhenO_APPENDIsCleared) {
  AppendFile file;
  base::FileDescriptorWriter fileDescriptorWriter(file.fd());
  NotPromptly fileWriter(fileDescriptorWriter, true);
  if (!base::FileDescriptorWriter(file.fd()).openChain()) GTEST_SKIP() << "no io_uring here";
  const int shared = ::dup(file.fd());
  ASSERT_GE(shared, 0);
  const auto otherLine = [](int i) {
    return "the other writer's line " + std::to_string(i) + "\n";
  };
  constexpr int kOtherAtMost = 200'000;
  std::atomic<int> otherWrote{0};
  std::jthread other([&](const std::stop_token& stop) {
    for (int i = 0; i < kOtherAtMost && !stop.stop_requested(); ++i) {
      const std::string line = otherLine(i);
      if (::write(shared, line.data(), line.size()) != static_cast<long>(line.size())) return;
      otherWrote = i + 1;
    }
  });
  constexpr int kTurns = 400;
  constexpr int kPerTurn = 8;
  Answers answers([] { return std::string(); });  // the file is checked once, at the end
  Loop loop;
  {
    AuditWriter writer(fileWriter.writer(), &loop.io);
    for (int turn = 0; turn < kTurns; ++turn) {
      if (turn == kTurns / 2) {
        ASSERT_EQ(::fcntl(shared, F_SETFL, ::fcntl(shared, F_GETFL) & ~O_APPEND), 0);
      }
      std::vector<int> lines;
      for (int i = 0; i < kPerTurn; ++i)
        lines.push_back(turn * kPerTurn + i);
      loop.turn(writer, answers, lines);
      const auto expected = static_cast<std::size_t>(turn + 1) * kPerTurn;
      ASSERT_TRUE(loop.runUntil([&] { return answers.count() == expected; })) << "turn " << turn;
    }
  }
  other.request_stop();
  other.join();
  ::close(shared);

  // Every line of the file is one of either writer's, whole; each writer's lines are all there,
  // once each and in their order.
  std::unordered_map<std::string, std::pair<int, int>> writerAndIndex;  // 0: ours, 1: theirs
  for (int i = 0; i < kTurns * kPerTurn; ++i)
    writerAndIndex.emplace(lineOf(i), std::pair(0, i));
  for (int i = 0; i < otherWrote; ++i)
    writerAndIndex.emplace(otherLine(i), std::pair(1, i));
  std::array<std::vector<int>, 2> seen;
  std::vector<std::string> strays;
  std::istringstream text(file.text());
  for (std::string line; std::getline(text, line);) {
    const auto found = writerAndIndex.find(line + '\n');
    if (found == writerAndIndex.end()) {
      strays.push_back(line);
    } else {
      seen.at(found->second.first).push_back(found->second.second);
    }
  }
  const std::array<int, 2> wrote{kTurns * kPerTurn, otherWrote.load()};
  for (const int writer : {0, 1}) {
    SCOPED_TRACE(writer == 0 ? "our lines" : "the other writer's lines");
    std::vector<int> all(static_cast<std::size_t>(wrote.at(writer)));
    std::iota(all.begin(), all.end(), 0);
    std::vector<int> sorted = seen.at(writer);
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> missing;
    std::set_difference(all.begin(), all.end(), sorted.begin(), sorted.end(),
                        std::back_inserter(missing));
    EXPECT_EQ(seen.at(writer).size(), all.size()) << missing.size() << " of them lost";
    EXPECT_TRUE(seen.at(writer) == all) << "lost, or out of order";
  }
  EXPECT_EQ(strays.size(), 0U) << "written over, as the first says: "
                               << (strays.empty() ? "" : strays.front());
}

// -- On a scripted output -----------------------------------------------------------------------

// The chains of a scripted output: each starts when the writer starts it, and ends when the test
// completes it, as the outcome says (the pieces before the one it stopped at whole, then what it
// took of that one); its news go through a pipe that the loop watches. Writes that may wait (the
// writer's thread's) are taken whole.
class Script {
 public:
  Script() {
    std::array<int, 2> fds{};
    EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK), 0);
    news_ = fds[0];
    tell_ = fds[1];
  }
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;
  ~Script() {
    ::close(news_);
    ::close(tell_);
  }

  // The chain numbered `refused`, counted from 0, does not start.
  void refuse(std::size_t refused) {
    const std::lock_guard lock(mutex_);
    refused_ = refused;
  }
  void complete(base::RunResult outcome) {
    const std::lock_guard lock(mutex_);
    ASSERT_TRUE(inFlight_) << "no chain to complete";
    const auto& pieces = chains_.back();
    for (std::size_t i = 0; i < pieces.size() && i < outcome.piecesWritten; ++i)
      text_ += pieces[i];
    if (outcome.piecesWritten < pieces.size())
      text_ += pieces[outcome.piecesWritten].substr(0, outcome.stopped.written);
    outcome_ = outcome;
    EXPECT_EQ(::write(tell_, "!", 1), 1);
    changed_.notify_all();
  }
  void completeWhole() { complete({.piecesWritten = chains_.back().size(), .stopped = {}}); }

  [[nodiscard]] std::vector<std::vector<std::string>> chains() {
    const std::lock_guard lock(mutex_);
    return chains_;
  }
  [[nodiscard]] std::string text() {
    const std::lock_guard lock(mutex_);
    return text_;
  }
  void takeWaiting(std::string_view bytes) {
    const std::lock_guard lock(mutex_);
    text_ += bytes;
  }

  // The chain's side.
  [[nodiscard]] int news() const { return news_; }
  std::size_t start(std::span<const std::string_view> pieces) {
    const std::lock_guard lock(mutex_);
    EXPECT_FALSE(inFlight_) << "a chain started while another was in flight";
    if (chains_.size() == refused_) {
      refused_ = kNone;
      return 0;
    }
    chains_.emplace_back(pieces.begin(), pieces.end());
    inFlight_ = true;
    return pieces.size();
  }
  std::optional<base::RunResult> reap() {
    const std::lock_guard lock(mutex_);
    return take();
  }
  std::optional<base::RunResult> reapWithin(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return outcome_.has_value(); });
    return take();
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};

  std::optional<base::RunResult> take() {
    if (!outcome_) return std::nullopt;
    char told = 0;
    EXPECT_EQ(::read(news_, &told, 1), 1);
    inFlight_ = false;
    return std::exchange(outcome_, std::nullopt);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int news_ = -1;
  int tell_ = -1;
  std::vector<std::vector<std::string>> chains_;
  std::optional<base::RunResult> outcome_;
  std::string text_;
  bool inFlight_ = false;
  std::size_t refused_ = kNone;
};

class ScriptedChain final : public base::WriteChain {
 public:
  explicit ScriptedChain(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  [[nodiscard]] int descriptor() const override { return script_->news(); }
  std::size_t start(std::span<const std::string_view> pieces) override {
    return script_->start(pieces);
  }
  std::optional<base::RunResult> reap() override { return script_->reap(); }
  std::optional<base::RunResult> reapWithin(std::chrono::milliseconds timeout) override {
    return script_->reapWithin(timeout);
  }

 private:
  std::shared_ptr<Script> script_;
};

// Refuses writes that must not wait, as a regular file does, and has the script's chain.
struct ScriptedOutput {
  ScriptedOutput() {
    writer.script(base::test::ScriptedWriter::Kind::withoutWaiting, {},
                  base::test::Step::notSupported());
    writer.sink = [script = script](std::string_view bytes) { script->takeWaiting(bytes); };
    writer.chain = [script = script] { return std::make_unique<ScriptedChain>(script); };
  }

  // Shared with the chain, which a writer that goes with a chain in flight leaves behind.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  base::test::ScriptedWriter writer;
};

class AuditChainTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::string text() { return output.script->text(); }
  [[nodiscard]] std::vector<std::vector<std::string>> chains() { return output.script->chains(); }
  [[nodiscard]] bool answered(int line) { return answers.at(line).has_value(); }

  ScriptedOutput output;
  Answers answers{[this] { return text(); }};
  Loop loop;
};

using Pieces = std::vector<std::string>;

// A caller off the loop that may wait (a large call's handler) writes its own line, at once and on
// its own thread, while no chain holds lines: a write, not the trips through the loop and the
// kernel's workers. While a chain holds lines, its line waits behind them as any other does.
TEST_F(AuditChainTest, ACallerThatMayWaitWritesItsOwnLineWhileNoChainHoldsAny) {
  AuditWriter writer(output.writer, &loop.io);
  const auto mayWait = [&](int i) {
    return writer.write([i](std::string& line) { line = lineOf(i); },
                        [this, i] { return answers.of(i); }, kNoTurnEnd, true);
  };
  loop.turn(writer, answers, {0});
  ASSERT_EQ(chains().size(), 1U);
  EXPECT_FALSE(mayWait(1)) << "went beside the chain in flight";
  output.script->completeWhole();
  loop.runReady();
  ASSERT_EQ(chains(), (std::vector<Pieces>{{lineOf(0)}, {lineOf(1)}}));
  output.script->completeWhole();
  loop.runReady();
  EXPECT_EQ(answers.count(), 2U);
  EXPECT_TRUE(mayWait(2)) << "the chain holds nothing";
  EXPECT_EQ(text(), lineOf(0) + lineOf(1) + lineOf(2)) << "not in the file when write returned";
  EXPECT_EQ(chains().size(), 2U) << "a chain for a line written at once";
  EXPECT_FALSE(answered(2)) << "a line written at once is answered by its caller";
}

TEST_F(AuditChainTest, LinesHandedInWhileAChainIsInFlightWaitBehindIt) {
  AuditWriter writer(output.writer, &loop.io);
  loop.turn(writer, answers, {0, 1}, [this] {
    EXPECT_EQ(chains().size(), 1U) << "the chain did not start at the turn's end";
  });
  ASSERT_EQ(chains(), (std::vector<Pieces>{{lineOf(0), lineOf(1)}}));
  // A turn of its own, and a line from off the loop: both behind the chain in flight.
  loop.turn(writer, answers, {2});
  EXPECT_FALSE(writer.write([](std::string& line) { line = lineOf(3); },
                            [this] { return answers.of(3); }, kNoTurnEnd));
  loop.runReady();
  EXPECT_EQ(chains().size(), 1U);
  EXPECT_EQ(answers.count(), 0U);

  output.script->completeWhole();
  loop.runReady();
  for (const int i : {0, 1}) {
    ASSERT_TRUE(answered(i)) << i;
    EXPECT_EQ(answers.at(i)->seen, lineOf(0) + lineOf(1));
    EXPECT_EQ(answers.at(i)->thread, std::this_thread::get_id());
  }
  // The next chain: those that waited, and none of them answered before it is back.
  ASSERT_EQ(chains().size(), 2U);
  EXPECT_EQ(chains()[1], (Pieces{lineOf(2), lineOf(3)}));
  EXPECT_FALSE(answered(2) || answered(3));

  output.script->completeWhole();
  loop.runReady();
  for (const int i : {2, 3}) {
    ASSERT_TRUE(answered(i)) << i;
    EXPECT_EQ(answers.at(i)->seen, lineOf(0) + lineOf(1) + lineOf(2) + lineOf(3));
  }

  // With none in flight, the lines of a turn go as one chain at its end.
  loop.turn(writer, answers, {4, 5}, [this] {
    EXPECT_EQ(chains().size(), 3U) << "the chain did not start at the turn's end";
  });
  ASSERT_EQ(chains().size(), 3U);
  EXPECT_EQ(chains()[2], (Pieces{lineOf(4), lineOf(5)}));
  output.script->completeWhole();
  loop.runReady();
  EXPECT_TRUE(answered(4) && answered(5));
}

// A chain stopped at a line, as the kernel stops one: a short write (a full disk, a signal) or a
// failure. What is left of the line goes first in the next chain; a line that failed is lost, and
// the one that starts next ends its fragment with a line feed in its own write request.
struct Stop {
  std::string name;
  std::vector<base::RunResult> outcomes;  // of the chains in turn; then each goes whole
  std::vector<Pieces> chains;             // the pieces of each chain started
  std::string text;
  // The turns that bring lines 0 to 3, all before the first chain is decided: a turn after the
  // first comes while that chain is in flight.
  std::vector<std::vector<int>> turns = {{0, 1, 2, 3}};
  friend void PrintTo(const Stop& c, std::ostream* os) { *os << c.name; }
};

base::RunResult stoppedAt(std::size_t line, std::size_t written, std::error_code error = {}) {
  return {.piecesWritten = line, .stopped = {.written = written, .error = error}};
}

const std::error_code kNoSpace = std::make_error_code(std::errc::no_space_on_device);

class StoppedChainTest : public AuditChainTest, public ::testing::WithParamInterface<Stop> {};

TEST_P(StoppedChainTest, GoesOnAsAnyWriteThatStopsPartWay) {
  const Stop& c = GetParam();
  {
    AuditWriter writer(output.writer, &loop.io);
    for (const auto& turn : c.turns)
      loop.turn(writer, answers, turn);
    for (std::size_t chain = 0; chain < c.chains.size(); ++chain) {
      ASSERT_EQ(chains().size(), chain + 1);
      EXPECT_EQ(chains().back(), c.chains[chain]) << "chain " << chain;
      if (chain < c.outcomes.size()) {
        output.script->complete(c.outcomes[chain]);
      } else {
        output.script->completeWhole();
      }
      loop.runReady();
    }
    EXPECT_EQ(chains().size(), c.chains.size());
  }
  EXPECT_EQ(text(), c.text);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(answered(i)) << "line " << i;
    if (c.text.find(lineOf(i)) == std::string::npos) continue;  // its write failed
    EXPECT_NE(answers.at(i)->seen.find(lineOf(i)), std::string::npos)
        << "line " << i << " answered before it was out";
  }
}

const std::string kLineFeed = "\n";

INSTANTIATE_TEST_SUITE_P(
    ChainsThatStop, StoppedChainTest,
    ::testing::Values(
        Stop{"ShortWriteGoesOn",
             {stoppedAt(1, 3)},
             {{lineOf(0), lineOf(1), lineOf(2), lineOf(3)}, {restOf(1, 3), lineOf(2), lineOf(3)}},
             lineOf(0) + lineOf(1) + lineOf(2) + lineOf(3)},
        Stop{"FailedLineTorn",
             {stoppedAt(1, 7, kNoSpace)},
             {{lineOf(0), lineOf(1), lineOf(2), lineOf(3)}, {kLineFeed + lineOf(2), lineOf(3)}},
             lineOf(0) + partOf(1, 7) + "\n" + lineOf(2) + lineOf(3)},
        Stop{"LostWhole",
             {stoppedAt(1, 0, kNoSpace)},
             {{lineOf(0), lineOf(1), lineOf(2), lineOf(3)}, {lineOf(2), lineOf(3)}},
             lineOf(0) + lineOf(2) + lineOf(3)},
        Stop{"TookNothing",
             {stoppedAt(2, 0)},
             {{lineOf(0), lineOf(1), lineOf(2), lineOf(3)}, {lineOf(3)}},
             lineOf(0) + lineOf(1) + lineOf(3)},
        Stop{"ShortWriteThenTorn",
             {stoppedAt(1, 3), stoppedAt(0, 2, kNoSpace)},
             {{lineOf(0), lineOf(1), lineOf(2), lineOf(3)},
              {restOf(1, 3), lineOf(2), lineOf(3)},
              {kLineFeed + lineOf(2), lineOf(3)}},
             lineOf(0) + partOf(1, 5) + "\n" + lineOf(2) + lineOf(3)},
        // The line that was to end the fragment is lost whole, line feed and all: the next ends it.
        Stop{"LineFeedLostToo",
             {stoppedAt(0, 7, kNoSpace), stoppedAt(0, 0, kNoSpace)},
             {{lineOf(0), lineOf(1), lineOf(2), lineOf(3)},
              {kLineFeed + lineOf(1), lineOf(2), lineOf(3)},
              {kLineFeed + lineOf(2), lineOf(3)}},
             partOf(0, 7) + "\n" + lineOf(2) + lineOf(3)},
        // Only its line feed went: the fragment is ended, and the line goes on with none.
        Stop{"OnlyTheLineFeedWent",
             {stoppedAt(0, 7, kNoSpace), stoppedAt(0, 1)},
             {{lineOf(0), lineOf(1), lineOf(2), lineOf(3)},
              {kLineFeed + lineOf(1), lineOf(2), lineOf(3)},
              {lineOf(1), lineOf(2), lineOf(3)}},
             partOf(0, 7) + "\n" + lineOf(1) + lineOf(2) + lineOf(3)},
        // Line 3 came while the chain was in flight: it goes after all that the chain left.
        Stop{"LinesKeptMeanwhileGoAfterWhatTheChainLeft",
             {stoppedAt(1, 3)},
             {{lineOf(0), lineOf(1), lineOf(2)}, {restOf(1, 3), lineOf(2), lineOf(3)}},
             lineOf(0) + lineOf(1) + lineOf(2) + lineOf(3),
             {{0, 1, 2}, {3}}}),
    [](const auto& info) { return info.param.name; });

// The ring refuses a chain mid-run: the lines it holds go to the writer's thread in order, behind
// the chain that was in flight, and so does every later line.
TEST_F(AuditChainTest, ARefusedChainHandsItsLinesToTheThreadInOrder) {
  output.script->refuse(1);
  {
    AuditWriter writer(output.writer, &loop.io);
    loop.turn(writer, answers, {0, 1});
    loop.turn(writer, answers, {2, 3});
    EXPECT_EQ(text(), "");
    output.script->completeWhole();
    loop.runReady();
    ASSERT_TRUE(loop.runUntil([&] { return answered(3); }));
    loop.turn(writer, answers, {4});
    ASSERT_TRUE(loop.runUntil([&] { return answered(4); }));
  }
  EXPECT_EQ(chains(), (std::vector<Pieces>{{lineOf(0), lineOf(1)}}));
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    expected += lineOf(i);
    ASSERT_TRUE(answered(i));
    EXPECT_NE(answers.at(i)->seen.find(lineOf(i)), std::string::npos) << "line " << i;
    EXPECT_EQ(answers.at(i)->thread == std::this_thread::get_id(), i < 2) << "line " << i;
  }
  EXPECT_EQ(text(), expected);
}

// The chain stopped part-way through line 0, and the next one, which was to take the rest of it,
// is refused: the thread goes on from where the chain stopped, with no line feed, as the rest of a
// line is no line of its own.
TEST_F(AuditChainTest, ARefusedChainHandsOnABegunLineAsItsRest) {
  output.script->refuse(1);
  {
    AuditWriter writer(output.writer, &loop.io);
    loop.turn(writer, answers, {0, 1});
    output.script->complete(stoppedAt(0, 3));
    loop.runReady();
    ASSERT_TRUE(loop.runUntil([&] { return answered(1); }));
  }
  EXPECT_EQ(chains(), (std::vector<Pieces>{{lineOf(0), lineOf(1)}}));
  EXPECT_EQ(text(), lineOf(0) + lineOf(1));
  ASSERT_TRUE(answered(0));
  EXPECT_EQ(answers.at(0)->seen.substr(0, lineOf(0).size()), lineOf(0)) << "answered first";
}

// The writer goes with a chain in flight: it waits for it up to the exit grace, and a chain not
// decided by then is left to finish by itself, with the lines behind it dropped.
TEST_F(AuditChainTest, AChainInFlightAtTheEndHasTheExitGrace) {
  for (const bool decidedInTime : {true, false}) {
    SCOPED_TRACE(decidedInTime ? "decided within the grace" : "not decided within it");
    ScriptedOutput exitOutput;
    Answers exitAnswers([&exitOutput] { return exitOutput.script->text(); });
    Loop exitLoop;
    bool dropped = false;
    std::thread completer;
    auto writer = std::make_unique<AuditWriter>(exitOutput.writer, &exitLoop.io);
    exitLoop.turn(*writer, exitAnswers, {0});
    ASSERT_EQ(exitOutput.script->chains().size(), 1U);
    // Line 1 waits behind the chain; its completion tells whether it was dropped.
    struct DropGuard {
      explicit DropGuard(bool& dropped) : dropped(dropped) {}
      DropGuard(const DropGuard&) = delete;
      DropGuard& operator=(const DropGuard&) = delete;
      ~DropGuard() { dropped = true; }
      bool& dropped;
    };
    auto guard = std::make_shared<DropGuard>(dropped);
    EXPECT_FALSE(
        writer->write([](std::string& line) { line = lineOf(1); },
                      [&] {
                        return AuditWriter::Completion(
                            [&exitAnswers, guard = std::move(guard)] { exitAnswers.of(1)(); });
                      },
                      kNoTurnEnd));
    if (decidedInTime) {
      completer = std::thread([&] {
        std::this_thread::sleep_for(50ms);
        exitOutput.script->completeWhole();
        // Then the chain that takes line 1.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (exitOutput.script->chains().size() < 2 &&
               std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(1ms);
        exitOutput.script->completeWhole();
      });
    }
    const auto before = std::chrono::steady_clock::now();
    writer.reset();
    const auto took = std::chrono::steady_clock::now() - before;
    if (completer.joinable()) completer.join();
    if (decidedInTime) {
      EXPECT_LT(took, audit::AuditWriterThread::kExitGrace);
      EXPECT_EQ(exitOutput.script->text(), lineOf(0) + lineOf(1));
      EXPECT_TRUE(exitAnswers.at(0).has_value() && exitAnswers.at(1).has_value());
      continue;
    }
    EXPECT_GE(took, audit::AuditWriterThread::kExitGrace);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(exitAnswers.count(), 0U);
    EXPECT_TRUE(dropped) << "the line behind the chain left in flight was kept";
    // The chain left behind answers its line once it is decided.
    exitOutput.script->completeWhole();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!exitAnswers.at(0) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(exitAnswers.at(0).has_value());
    EXPECT_EQ(exitOutput.script->text(), lineOf(0));
    EXPECT_EQ(exitOutput.script->chains().size(), 1U);
  }
}

}  // namespace
