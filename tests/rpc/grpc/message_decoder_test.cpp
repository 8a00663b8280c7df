// The request message decoder: prefix, message, and every way a unary request's DATA goes wrong.
#include "rpc/grpc/message_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "h2_test_client.h"

namespace rpc {
namespace {

using test::frameMessage;
using test::prefixOnly;

struct Case {
  std::string name;
  std::vector<std::string> chunks;
  // The refusal, from feed() or from end(); nullopt: served with `message`.
  std::optional<std::string> refusal;
  StatusCode code = StatusCode::INTERNAL;
  std::string message;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class MessageDecoderTest : public ::testing::TestWithParam<Case> {};

TEST_P(MessageDecoderTest, Frames) {
  const Case& c = GetParam();
  MessageDecoder decoder(10);
  std::optional<Status> refusal;
  for (const auto& chunk : c.chunks) {
    refusal = decoder.feed(chunk);
    if (refusal) break;
  }
  if (!refusal) refusal = decoder.end();
  if (!c.refusal) {
    EXPECT_FALSE(refusal) << refusal->message;
    EXPECT_EQ(decoder.takeMessage().bytes(), c.message);
    return;
  }
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, c.code);
  EXPECT_EQ(refusal->message, *c.refusal);
}

std::vector<std::string> bytewise(const std::string& bytes) {
  std::vector<std::string> chunks;
  for (const char c : bytes)
    chunks.emplace_back(1, c);
  return chunks;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageDecoderTest,
    ::testing::Values(
        Case{"Whole", {frameMessage("hello")}, std::nullopt, StatusCode::OK, "hello"},
        Case{"ByteByByte", bytewise(frameMessage("hello")), std::nullopt, StatusCode::OK, "hello"},
        Case{"Empty", {frameMessage("")}, std::nullopt, StatusCode::OK, ""},
        Case{"ExactlyTheLimit",
             {frameMessage("0123456789")},
             std::nullopt,
             StatusCode::OK,
             "0123456789"},
        // Refused from the prefix alone, before any of the message.
        Case{"OverTheLimit",
             {prefixOnly(11)},
             "grpc: received message larger than max (11 vs. 10)",
             StatusCode::RESOURCE_EXHAUSTED},
        Case{"LargestLength",
             {prefixOnly(0xffffffff)},
             "grpc: received message larger than max (4294967295 vs. 10)",
             StatusCode::RESOURCE_EXHAUSTED},
        // The flag is judged on the whole message.
        Case{"Compressed",
             {frameMessage("x", 1)},
             "grpc: compressed flag set with identity or empty encoding"},
        Case{"UnknownFlag", {frameMessage("x", 2)}, "grpc: received unexpected payload format 2"},
        Case{"FlagOnAnEmptyMessage",
             {frameMessage("", 255)},
             "grpc: received unexpected payload format 255"},
        Case{"SecondMessageInTheSameChunk",
             {frameMessage("a") + frameMessage("b")},
             "grpc: received more than one request message for a unary call"},
        Case{"OneByteTooMany",
             {frameMessage("a"), "x"},
             "grpc: received more than one request message for a unary call"},
        Case{"Nothing", {}, "grpc: received no request message for a unary call"},
        Case{"PartOfThePrefix",
             {prefixOnly(3).substr(0, 2)},
             "grpc: received an incomplete request message"},
        Case{"PartOfTheMessage",
             {prefixOnly(3) + "ab"},
             "grpc: received an incomplete request message"}),
    [](const auto& info) { return info.param.name; });

// The room for a message grows as its bytes come: a prefix that announces the largest message
// makes the decoder reserve a little, not the whole of it.
TEST(MessageDecoder, APrefixAloneReservesAtMost64KiB) {
  MessageDecoder decoder(4194304);
  EXPECT_FALSE(decoder.feed(prefixOnly(4194304)));
  EXPECT_LE(decoder.takeMessage().bytes().capacity(), std::size_t{64} * 1024);
}

}  // namespace
}  // namespace rpc

namespace rpc {
namespace {

using test::frameMessage;

// A message that may take its room at once is never moved as its bytes come: the one copy of it
// is the one into its buffer. One that may not grows from a small start.
TEST(MessageDecoder, TakesAllItsRoomAtItsFirstByteWhenAllowed) {
  constexpr std::size_t kLength = std::size_t{1} << 20;
  const std::string message(kLength, 'm');
  const std::string framed = frameMessage(message);
  for (const bool allowed : {true, false}) {
    MessageDecoder decoder(4194304);
    const std::size_t room = allowed ? kLength : kLength - 1;
    EXPECT_FALSE(decoder.feed(std::string_view(framed).substr(0, 5), room));
    EXPECT_FALSE(decoder.feed(std::string_view(framed).substr(5, 1), room));
    const std::size_t first = decoder.capacity();
    if (allowed) {
      EXPECT_EQ(first, kLength);
    } else {
      EXPECT_LE(first, std::size_t{64} * 1024);
    }
    for (std::size_t at = 6; at < framed.size(); at += 16384)
      EXPECT_FALSE(decoder.feed(std::string_view(framed).substr(at, 16384), room));
    EXPECT_FALSE(decoder.end());
    EXPECT_EQ(decoder.capacity() == first, allowed);
    EXPECT_EQ(decoder.takeMessage().bytes(), message);
  }
}

// A message takes the room its prefix announces and never more: not a buffer doubled past its
// length as it grows, at once or step by step, nor a spare one much larger than it.
TEST(MessageDecoder, NeverTakesMoreRoomThanItsPrefixAnnounces) {
  constexpr std::size_t kMib = std::size_t{1} << 20;
  constexpr std::size_t kLength = kMib + 20;  // a HandleRequest with a body of 1 MiB
  const std::string framed = frameMessage(std::string(kLength, 'm'));
  struct Case {
    const char* name;
    std::size_t roomAtOnce;
    std::size_t lent;  // the room of the buffer it is given first
    std::size_t kept;  // a large spare buffer of the loop's, or none
  };
  for (const auto& c : {Case{"growing", 0, 0, 0}, Case{"at once", SIZE_MAX, 0, 0},
                        Case{"growing from a spare buffer", 0, 60000, 0},
                        Case{"at once from a spare buffer", SIZE_MAX, 60000, 0},
                        Case{"a spare twice its size kept", 0, 0, 2 * kMib},
                        Case{"a spare of its size kept, at once", SIZE_MAX, 0, kLength}}) {
    SCOPED_TRACE(c.name);
    const auto pool = std::make_shared<BufferPool>([] { return true; });
    if (c.kept != 0) {
      std::string spare;
      spare.reserve(c.kept);
      (void)pool->adopt(std::move(spare));
    }
    MessageDecoder decoder(4194304);
    PooledBuffer buffer = pool->lend();
    buffer.bytes().reserve(c.lent);
    decoder.useBuffer(std::move(buffer));
    std::size_t most = 0;
    for (std::size_t at = 0; at < framed.size(); at += 16384) {
      ASSERT_FALSE(decoder.feed(std::string_view(framed).substr(at, 16384), c.roomAtOnce));
      most = std::max(most, decoder.capacity());
    }
    EXPECT_FALSE(decoder.end());
    EXPECT_EQ(most, kLength);
    EXPECT_EQ(decoder.takeMessage().bytes().size(), kLength);
  }
}

}  // namespace
}  // namespace rpc
