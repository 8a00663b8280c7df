// The answers held for streams: what each step says it began or ceased to hold must add up to
// what the store holds, an answer holds its whole memory until it has gone, what goes out is the
// prefix then the body with its echoed pieces, and every body sent or cut short goes back to the
// loop's spare buffers.
#include "rpc/http2/answer_store.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace rpc {
namespace {

enum class Op { queueStatus, add, read, releaseStatus, dropAnswer };

struct Step {
  Op op;
  std::int32_t stream;
  // queueStatus: one field; add: the message.
  std::string_view first = {};
  std::string_view second = {};
  std::size_t room = 0;  // read: the room nghttp2 offers
  // The bytes the call says it began (queueStatus, add) or ceased (the others) to hold; none:
  // the stream had nothing of the kind.
  std::optional<std::size_t> bytes = {};
  std::vector<EchoedBytes> echoed = {};  // add: pieces put in among the message's own bytes
  std::string_view out = {};             // read: the bytes copied out
  // read: the message is all out, the trailers follow, and the answer gives back all it held.
  bool last = false;
};

Step queueStatus(std::int32_t stream, std::string_view name, std::string_view value,
                 std::size_t held) {
  return {.op = Op::queueStatus, .stream = stream, .first = name, .second = value, .bytes = held};
}
Step add(std::int32_t stream, std::string_view prefix, std::string_view body,
         std::optional<std::size_t> held) {
  return {.op = Op::add, .stream = stream, .first = prefix, .second = body, .bytes = held};
}
Step addEchoing(std::int32_t stream, std::string_view prefix, std::string_view body,
                std::vector<EchoedBytes> echoed, std::size_t held) {
  return {.op = Op::add,
          .stream = stream,
          .first = prefix,
          .second = body,
          .bytes = held,
          .echoed = std::move(echoed)};
}
Step read(std::int32_t stream, std::size_t room, std::string_view out, bool last = false) {
  return {.op = Op::read,
          .stream = stream,
          .room = room,
          .bytes = out.size(),
          .out = out,
          .last = last};
}
Step readNothing(std::int32_t stream) {
  return {.op = Op::read, .stream = stream, .room = 16};
}
Step releaseStatus(std::int32_t stream, std::optional<std::size_t> freed) {
  return {.op = Op::releaseStatus, .stream = stream, .bytes = freed};
}
Step dropAnswer(std::int32_t stream, std::optional<std::size_t> freed) {
  return {.op = Op::dropAnswer, .stream = stream, .bytes = freed};
}

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::size_t buffersBack = 0;  // bodies given back to the loop's spare buffers
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

constexpr std::array<Field, 1> kTrailers{{{"grpc-status", "0"}}};
// Trailers outlive their answer's message: nothing made at run time converts to them.
static_assert(!std::is_constructible_v<StaticFields, std::span<const Field>>);
static_assert(!std::is_constructible_v<StaticFields, const std::array<Field, 1>&>);
// The room of each body in the table, as the loop's spare buffers keep it: an answer holds it
// whole, however few bytes it has.
constexpr std::size_t kRoom = 1024;

class AnswerStoreTest : public ::testing::TestWithParam<Case> {
 protected:
  AnswerStoreTest() {
    loop_->buffers = std::make_shared<BufferPool>([] { return true; });  // on the loop
  }

  // Runs one step: the account the caller keeps moves by what the store says.
  void run(const Step& step) {
    switch (step.op) {
      case Op::queueStatus: {
        const std::array<Field, 1> fields{{{step.first, step.second}}};
        const std::size_t held = store_.statusQueued(step.stream, fields);
        EXPECT_EQ(held, step.bytes);
        account_ += static_cast<long long>(held);
        break;
      }
      case Op::add: {
        std::string body;
        body.reserve(kRoom);
        body.assign(step.second);
        const auto added = store_.add(step.stream, std::string(step.first),
                                      {.bytes = std::move(body), .echoed = step.echoed},
                                      StaticFields::of<kTrailers>());
        const auto held = added ? std::optional(added->held) : std::nullopt;
        EXPECT_EQ(held, step.bytes);
        account_ += static_cast<long long>(held.value_or(0));
        if (added) {
          answers_[step.stream] = added->answer;
          held_[step.stream] = added->held;
        }
        break;
      }
      case Op::read: {
        // As nghttp2 reads: the frame's length first, then its bytes copied out.
        const auto read = store_.nextFrame(step.stream, step.room);
        if (!step.bytes) {
          EXPECT_FALSE(read);
          EXPECT_FALSE(store_.holdsAnswer(step.stream));
          break;
        }
        ASSERT_TRUE(read);
        EXPECT_EQ(store_.answerBytes(),
                  static_cast<std::size_t>(account_) - store_.queuedStatusBytes())
            << "held until copied out";
        std::string out = "head:";
        std::size_t freed = 0;
        if (intoRawBuffer_) {
          // Into nghttp2's own buffer, exactly as long as the frame: a guard byte past it.
          std::string buffer(read->length + 1, '#');
          freed = store_.copyOut(*answers_.at(step.stream), read->length, buffer.data());
          EXPECT_EQ(buffer.back(), '#') << "copied past the frame";
          out += buffer.substr(0, read->length);
        } else {
          freed = store_.copyOut(*answers_.at(step.stream), read->length, out);
        }
        EXPECT_EQ(freed, step.last ? held_.at(step.stream) : 0) << "all it held, once gone";
        EXPECT_EQ(out, "head:" + std::string(step.out));
        EXPECT_EQ(read->trailers.has_value(), step.last);
        if (read->trailers) {
          EXPECT_EQ(read->trailers->fields().data(), kTrailers.data());
        }
        account_ -= static_cast<long long>(freed);
        break;
      }
      case Op::releaseStatus: {
        const auto freed = store_.releaseStatus(step.stream);
        EXPECT_EQ(freed, step.bytes);
        account_ -= static_cast<long long>(freed.value_or(0));
        break;
      }
      case Op::dropAnswer: {
        const auto freed = store_.dropAnswer(step.stream);
        EXPECT_EQ(freed, step.bytes);
        account_ -= static_cast<long long>(freed.value_or(0));
        break;
      }
    }
  }

  std::shared_ptr<LoopServices> loop_ = std::make_shared<LoopServices>();
  AnswerStore store_{loop_};
  // Where each stream's answer is held, as nghttp2's data source keeps it.
  std::map<std::int32_t, AnswerStore::Answer*> answers_;
  std::map<std::int32_t, std::size_t> held_;  // what each answer said it held when added
  long long account_ = 0;
  // Frames copied into a buffer of their length (a short frame's way) instead of appended.
  bool intoRawBuffer_ = false;

  void runAll() {
    int i = 0;
    for (const Step& step : GetParam().steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      run(step);
      ASSERT_GE(account_, 0);
      EXPECT_EQ(account_,
                static_cast<long long>(store_.answerBytes() + store_.queuedStatusBytes()));
    }
    // Every case ends with nothing held.
    EXPECT_EQ(store_.answerBytes(), 0u);
    EXPECT_EQ(store_.queuedStatusBytes(), 0u);
    if (BufferPool::kKeptAtMost != 0) {  // none is kept under AddressSanitizer
      EXPECT_EQ(loop_->buffers->kept(), GetParam().buffersBack);
    }
  }
};

TEST_P(AnswerStoreTest, HoldsWhatItSaysItHolds) {
  runAll();
}

TEST_P(AnswerStoreTest, CopiesTheSameIntoABufferOfTheFramesLength) {
  intoRawBuffer_ = true;
  runAll();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AnswerStoreTest,
    ::testing::Values(
        Case{"StatusHeldUntilItGoesOnce",
             {queueStatus(1, "grpc-status", "5", 12), releaseStatus(1, 12), releaseStatus(1, {})}},
        Case{"TwoStatusesOnOneStreamAddUp",
             {queueStatus(1, ":status", "200", 10), queueStatus(1, "grpc-status", "0", 12),
              queueStatus(3, "grpc-status", "0", 12), releaseStatus(1, 22), releaseStatus(3, 12)}},
        Case{"ReadInPiecesAcrossPrefixAndBody",
             {add(1, "12345", "abcdefgh", kRoom + 5), read(1, 3, "123"), read(1, 4, "45ab"),
              read(1, 100, "cdefgh", true), readNothing(1), dropAnswer(1, {})},
             1},
        Case{"ReadToTheLastByteExactly",
             {add(1, "12", "ab", kRoom + 2), read(1, 2, "12"), read(1, 2, "ab", true)},
             1},
        Case{"AnEmptyMessageEndsAtTheFirstRead", {add(1, "", "", kRoom), read(1, 16, "", true)}, 1},
        Case{"CutShortGivesBackAllItHeldNotOnlyItsUnsentPart",
             {add(1, "12345", "abcdefgh", kRoom + 5), read(1, 6, "12345a"),
              dropAnswer(1, kRoom + 5), dropAnswer(1, {}), readNothing(1)},
             1},
        Case{"AnsweredTwiceTheSecondHoldsNothing",
             {add(1, "12", "ab", kRoom + 2), add(1, "xyz", "uvw", {}), read(1, 16, "12ab", true)},
             1},
        Case{"StreamsAreApart",
             {add(1, "p", "one", kRoom + 1), add(3, "q", "three", kRoom + 1),
              queueStatus(5, "grpc-status", "0", 12), releaseStatus(1, {}), dropAnswer(5, {}),
              dropAnswer(1, kRoom + 1), read(3, 16, "qthree", true), releaseStatus(5, 12)},
             2},
        Case{"EchoedPiecesGoInTheirPlaces",
             // Echoed from elsewhere with nothing said of the memory behind them: at least the
             // pieces themselves are held.
             {addEchoing(1, "P", "abcd", {{1, "XY"}, {3, "Z"}, {4, "!"}}, kRoom + 5),
              read(1, 2, "Pa"), read(1, 3, "XYb"), read(1, 100, "cZd!", true)},
             1},
        Case{"EchoedPiecesAtTheEdges",
             {addEchoing(1, "P", "ab", {{0, "<"}, {0, "="}, {2, ">"}}, kRoom + 4), read(1, 1, "P"),
              read(1, 1, "<"), read(1, 3, "=ab"), dropAnswer(1, kRoom + 4)},
             1},
        Case{"NothingForAStreamNeverAnswered",
             {readNothing(7), dropAnswer(7, {}), releaseStatus(7, {})}}),
    [](const auto& info) { return info.param.name; });

// What an answer echoes from elsewhere is held until the answer has gone: all sent, or cut short.
TEST(AnswerStore, HoldsWhatItEchoesUntilItGoes) {
  auto loop = std::make_shared<LoopServices>();
  AnswerStore store(loop);
  const auto request = std::make_shared<const std::string>("echoed");
  const auto echoing = [&] {
    return AnswerMessage{
        .bytes = "own", .echoed = {{3, *request}}, .keepAlive = request, .keptBytes = 4096};
  };
  // Its own buffer, and the request's whole room that keepAlive holds.
  const std::size_t held = std::string().capacity() + 4096;
  const auto first = store.add(1, "", echoing(), StaticFields::of<kTrailers>());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->held, held);
  ASSERT_TRUE(store.add(3, "", echoing(), StaticFields::of<kTrailers>()));
  EXPECT_EQ(request.use_count(), 3);
  std::string out;
  ASSERT_TRUE(store.nextFrame(1, 100));
  EXPECT_EQ(store.copyOut(*first->answer, 9, out), held);
  EXPECT_EQ(out, "ownechoed");
  EXPECT_EQ(request.use_count(), 2) << "all sent";
  EXPECT_EQ(store.dropAnswer(3), held);
  EXPECT_EQ(request.use_count(), 1) << "cut short";
}

// A client whose window stops one byte short of each answer leaves nearly nothing unsent, yet the
// answer keeps its whole buffer and the request it echoes from: that is what it holds, to its last
// byte.
TEST(AnswerStore, AnAnswerOneByteShortHoldsItsWholeBufferAndItsKeptRequest) {
  auto loop = std::make_shared<LoopServices>();
  AnswerStore store(loop);
  constexpr std::size_t kRequestRoom = std::size_t{1} << 20;
  const auto request = std::make_shared<const std::string>(std::string(4096, 'r'));
  std::string own;
  own.reserve(8192);
  own.assign(4096, 'o');
  const auto added = store.add(1, "12345",
                               {.bytes = std::move(own),
                                .echoed = {{4096, *request}},
                                .keepAlive = request,
                                .keptBytes = kRequestRoom},
                               StaticFields::of<kTrailers>());
  ASSERT_TRUE(added);
  const std::size_t whole = 5 + 8192 + kRequestRoom;
  EXPECT_EQ(added->held, whole);
  const std::size_t size = 5 + 4096 + 4096;
  std::string out;
  const auto frame = store.nextFrame(1, size - 1);
  ASSERT_TRUE(frame);
  EXPECT_EQ(store.copyOut(*frame->answer, frame->length, out), 0u);
  EXPECT_EQ(out.size(), size - 1);
  EXPECT_EQ(store.answerBytes(), whole) << "one byte short: still all of it";
  EXPECT_EQ(request.use_count(), 2);
  const auto last = store.nextFrame(1, 100);
  ASSERT_TRUE(last);
  EXPECT_EQ(store.copyOut(*last->answer, last->length, out), whole);
  EXPECT_EQ(store.answerBytes(), 0u);
  EXPECT_EQ(request.use_count(), 1) << "the request goes with it";
}

}  // namespace
}  // namespace rpc
