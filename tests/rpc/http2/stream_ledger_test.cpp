// How frames on the client's streams are judged before nghttp2 sees them, and where the frames of
// a byte stream begin.
#include "rpc/http2/stream_ledger.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <string>
#include <vector>

#include "h2_test_client.h"
#include "rpc/http2/inbound_frames.h"

namespace rpc {
namespace {

using Action = StreamLedger::Action;
using Held = StreamLedger::Held;
using Verdict = StreamLedger::Verdict;

// The payload bound handed to admit(), equal to HTTP/2's default SETTINGS_MAX_FRAME_SIZE.
constexpr std::uint32_t kMaxFrame = 16384;

// `length` is the whole payload, so it counts the pad length byte and the padding: data(1, 4, 3)
// is 1 + 3 bytes with no content left, the most padding a payload of 4 can hold. The PADDED flag
// follows from `pad` being given.
FrameHead data(std::int32_t id, std::uint32_t length = 1, std::optional<std::uint8_t> pad = {}) {
  return {length, NGHTTP2_DATA,
          static_cast<std::uint8_t>(pad ? NGHTTP2_FLAG_PADDED : NGHTTP2_FLAG_NONE), id, pad};
}

// END_HEADERS without END_STREAM: the block is complete, but the stream is not ended by it.
FrameHead headers(std::int32_t id) {
  return {10, NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id, std::nullopt};
}

// `held` is passed to admit() beside the frame, not looked up by the ledger, so a case can pair a
// stream id with a state without a session behind it.
struct Judged {
  const char* name;
  FrameHead head;
  Held held;
  Verdict verdict;
};

// The client opened 1, 3 and 9 (5 and 7 skipped); the server reset 3.
TEST(StreamLedger, JudgesFramesByTheirStreamsState) {
  StreamLedger ledger;
  // The step from 3 to 9 leaves 5 and 7 as a gap, which must stay distinct from used streams: with
  // nothing held, HEADERS on 7 end in PROTOCOL_ERROR, on 1 in STREAM_CLOSED.
  for (const std::int32_t id : {1, 3, 9})
    ledger.opened(id);
  ledger.reset(3);
  const Verdict pass{};
  const Verdict resetThenPass{Action::resetThenPass};
  const Verdict forgetThenPass{Action::forgetThenPass};
  const Verdict protocolError{Action::close, NGHTTP2_PROTOCOL_ERROR};
  // Some checks go ahead of the stream's state. Size does: 16385 bytes pass on closed stream 1,
  // where a single byte gives resetThenPass. Padding does too: plain data passes on reset stream
  // 3, but a pad length of 200 in a payload of 4 closes the connection.
  const std::vector<Judged> cases = {
      {"data on an open stream", data(1), Held::open, pass},
      {"data on a half-closed stream", data(1), Held::remoteClosed, resetThenPass},
      {"data on a closed stream", data(1), Held::none, resetThenPass},
      {"data on a skipped stream", data(5), Held::none, resetThenPass},
      {"data on a reset stream", data(3), Held::none, pass},
      {"data on a reset stream still half-closed", data(3), Held::remoteClosed, forgetThenPass},
      {"data on an idle stream (nghttp2: PROTOCOL_ERROR)", data(11), Held::none, pass},
      {"data on stream 0 (nghttp2)", data(0), Held::none, pass},
      {"data on a server stream id (nghttp2)", data(2), Held::none, pass},
      {"padding shorter than the payload", data(1, 4, 3), Held::none, resetThenPass},
      {"padding as long as the payload, open", data(1, 4, 4), Held::open, protocolError},
      {"padding as long as the payload, closed", data(1, 4, 4), Held::none, protocolError},
      {"padding longer than the payload, reset", data(3, 4, 200), Held::none, protocolError},
      {"padding longer than the payload, idle", data(11, 4, 5), Held::none, protocolError},
      {"empty data on a closed stream", data(1, 0), Held::none, resetThenPass},
      {"frame too large with bad padding (nghttp2: FRAME_SIZE_ERROR)", data(1, kMaxFrame + 1, 255),
       Held::none, pass},
      {"trailers on an open stream", headers(1), Held::open, pass},
      {"headers on a half-closed stream (nghttp2: STREAM_CLOSED)", headers(1), Held::remoteClosed,
       pass},
      {"headers on a closed stream",
       headers(1),
       Held::none,
       {Action::passThenClose, NGHTTP2_STREAM_CLOSED}},
      {"headers on a skipped stream",
       headers(7),
       Held::none,
       {Action::passThenClose, NGHTTP2_PROTOCOL_ERROR}},
      {"headers on a reset stream", headers(3), Held::none, pass},
      {"headers on a reset stream still half-closed", headers(3), Held::remoteClosed,
       forgetThenPass},
      {"headers opening a new stream", headers(11), Held::none, pass},
      {"a frame of another type on a closed stream",
       {4, NGHTTP2_WINDOW_UPDATE, 0, 1, std::nullopt},
       Held::none,
       pass},
  };
  // One ledger serves all the cases, so admit() must not change it. If judging data on stream 1
  // noted a reset, the later rows for that stream would read pass instead of resetThenPass.
  for (const auto& c : cases)
    EXPECT_EQ(ledger.admit(c.head, c.held, kMaxFrame), c.verdict) << c.name;
  // A PADDED flag on a frame of no payload comes without a pad length.
  FrameHead empty = data(1, 0, std::nullopt);
  // Set by hand, since data() raises the flag only together with a pad length.
  empty.flags = NGHTTP2_FLAG_PADDED;
  // Even on an open stream this is an error: a padded payload needs at least the byte that holds
  // the pad length.
  EXPECT_EQ(ledger.admit(empty, Held::open, kMaxFrame), protocolError);
}

TEST(StreamLedger, TheFirstStreamsBelowTheOpeningOneWereSkipped) {
  StreamLedger ledger;
  // No earlier stream marks where the gap starts, so it has to be counted from 1: streams 1 and 3
  // are skipped.
  ledger.opened(5);
  EXPECT_EQ(ledger.admit(headers(1), Held::none, kMaxFrame),
            (Verdict{Action::passThenClose, NGHTTP2_PROTOCOL_ERROR}));
  // Stream 5 was opened, so with nothing held it reads as used and closed, and the error code
  // differs.
  EXPECT_EQ(ledger.admit(headers(5), Held::none, kMaxFrame),
            (Verdict{Action::passThenClose, NGHTTP2_STREAM_CLOSED}));
  ledger.opened(3);  // never lowers the highest
  EXPECT_EQ(ledger.highestOpened(), 5);
}

// Streams opened one after the other skip nothing: they must not push the real gaps out.
TEST(StreamLedger, ConsecutiveStreamsLeaveNoGap) {
  StreamLedger ledger;
  ledger.opened(1);
  ledger.opened(5);  // 3 skipped
  // These are ids 7 to 205, each two above the one before. If each were noted as a gap, the
  // bounded list could lose stream 3, and HEADERS on it would read as STREAM_CLOSED.
  for (std::int32_t id = 7; id < 7 + 2 * 100; id += 2)
    ledger.opened(id);
  EXPECT_EQ(ledger.admit(headers(3), Held::none, kMaxFrame),
            (Verdict{Action::passThenClose, NGHTTP2_PROTOCOL_ERROR}));
  EXPECT_EQ(ledger.admit(headers(7), Held::none, kMaxFrame),
            (Verdict{Action::passThenClose, NGHTTP2_STREAM_CLOSED}));
}

TEST(StreamLedger, KeepsOnlyTheMostRecentResetsAndGaps) {
  StreamLedger ledger;
  // One stream more than the ledger remembers, so that exactly the first reset, that of stream 1,
  // is pushed out.
  const auto streams = static_cast<std::int32_t>(StreamLedger::kMaxResets) + 1;
  for (std::int32_t i = 0; i < streams; ++i) {
    ledger.opened(1 + 2 * i);
    ledger.reset(1 + 2 * i);
    // If a repeat took a place of its own, only half as many streams would be remembered and the
    // check on stream 3 below would fail.
    ledger.reset(1 + 2 * i);  // once only
  }
  // The oldest reads as closed by the client; the others are still ignored.
  EXPECT_EQ(ledger.admit(data(1), Held::none, kMaxFrame), Verdict{Action::resetThenPass});
  // Stream 3 is now the oldest reset still kept, the last one before the bound.
  EXPECT_EQ(ledger.admit(data(3), Held::none, kMaxFrame), Verdict{});
  EXPECT_EQ(ledger.admit(data(1 + 2 * (streams - 1)), Held::none, kMaxFrame), Verdict{});
  // And so on, round after round: each new reset takes the place of the oldest. Of the 2050
  // resets in all, the last 1024 are kept.
  for (std::int32_t i = streams; i < 2 * streams; ++i) {
    ledger.opened(1 + 2 * i);
    ledger.reset(1 + 2 * i);
  }
  // With `streams` at 1025, the indexes run to 2049 and the kept ones start at 1026. So 1024 and
  // 1025 (ids 2049 and 2051) are forgotten, while 1026 and 2049 (ids 2053 and 4099) still pass.
  for (const std::int32_t i : {streams - 1, streams}) {
    EXPECT_EQ(ledger.admit(data(1 + 2 * i), Held::none, kMaxFrame), Verdict{Action::resetThenPass})
        << i;
  }
  for (const std::int32_t i : {streams + 1, 2 * streams - 1})
    EXPECT_EQ(ledger.admit(data(1 + 2 * i), Held::none, kMaxFrame), Verdict{}) << i;

  StreamLedger gaps;
  std::int32_t id = 1;
  // Opens kMaxGaps + 2 streams, 1, 5, 9 and so on, which leaves kMaxGaps + 1 gaps: 3, 7, 11 and so
  // on. That is one too many, so 3 is dropped and 7 is the oldest kept.
  for (std::size_t i = 0; i <= StreamLedger::kMaxGaps + 1; ++i, id += 4)
    gaps.opened(id);  // from the second on, one skipped below each
  // The oldest gap reads as a stream used and closed: still a connection error.
  EXPECT_EQ(gaps.admit(headers(3), Held::none, kMaxFrame),
            (Verdict{Action::passThenClose, NGHTTP2_STREAM_CLOSED}));
  EXPECT_EQ(gaps.admit(headers(7), Held::none, kMaxFrame),
            (Verdict{Action::passThenClose, NGHTTP2_PROTOCOL_ERROR}));
}

// One request's content-length fields and DATA sizes, with the step at which the mismatch must be
// found.
struct LengthCase {
  const char* name;
  std::vector<std::string> fields;  // content-length values
  std::vector<std::size_t> chunks;  // DATA payloads; none: the header block ends the stream
  std::string failsAt;              // "head", "data", "end", or empty when it holds
};

TEST(StreamLedger, ContentLengthAgainstTheDataPayload) {
  // A mismatch is found as early as it can be: for a length of 10, chunks 4 and 7 fail at the
  // second chunk (11 bytes), but 4 and 5 only at the end (9 bytes). 18446744073709551616 is 2^64,
  // one past what 64 bits hold, and must be refused, not wrapped to 0.
  const std::vector<LengthCase> cases = {
      {"no content-length", {}, {5, 5}, ""},
      {"equal", {"10"}, {4, 6}, ""},
      {"zero and no data", {"0"}, {}, ""},
      {"zero with data", {"0"}, {1}, "data"},
      {"short", {"10"}, {4, 5}, "end"},
      {"long", {"10"}, {4, 7}, "data"},
      {"no data at all", {"1"}, {}, "head"},
      {"the same twice", {"3", "3"}, {3}, ""},
      {"two that differ", {"3", "4"}, {3}, "head"},
      {"not a number", {"1x"}, {1}, "head"},
      {"signed", {"+3"}, {3}, "head"},
      {"empty", {""}, {}, "head"},
      {"largest", {"9999999999999999999"}, {1}, "end"},
      {"too many digits", {"18446744073709551616"}, {1}, "head"},
  };
  for (const auto& c : cases) {
    // A new ledger for each case, as they all use stream 1.
    StreamLedger ledger;
    for (const auto& value : c.fields)
      ledger.lengthField(1, value);
    std::string failedAt;
    // The flag says whether the stream ends here. Without it only the fields themselves are
    // judged; with it the announced length must also have been reached, so "1" with no data fails
    // already at the head.
    if (!ledger.lengthHolds(1, c.chunks.empty())) {
      failedAt = "head";
    } else if (!c.chunks.empty()) {
      // After the first failure no more chunks are offered: the ledger has dropped the stream and
      // would accept them.
      for (const std::size_t chunk : c.chunks)
        if (failedAt.empty() && !ledger.dataFits(1, chunk)) failedAt = "data";
      if (failedAt.empty() && !ledger.lengthHolds(1, true)) failedAt = "end";
    }
    EXPECT_EQ(failedAt, c.failsAt) << c.name;
    // Judged once: nothing is left of the stream.
    EXPECT_TRUE(ledger.dataFits(1, 1)) << c.name;
    EXPECT_TRUE(ledger.lengthHolds(1, true)) << c.name;
  }
}

// An error found while an answer is still queued is parked by stream id, and answerSent() hands
// out its code once that answer is gone.
TEST(StreamLedger, AStreamErrorWaitsForTheAnswerQueuedBeforeIt) {
  StreamLedger ledger;
  ledger.resetAfterAnswer(3, NGHTTP2_PROTOCOL_ERROR);
  ledger.resetAfterAnswer(3, NGHTTP2_STREAM_CLOSED);  // the first found stands
  // Another stream's answer neither yields nor clears what waits for stream 3.
  EXPECT_EQ(ledger.answerSent(1), std::nullopt);
  EXPECT_EQ(ledger.answerSent(3), std::optional<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  EXPECT_EQ(ledger.answerSent(3), std::nullopt);
  ledger.resetAfterAnswer(7, NGHTTP2_PROTOCOL_ERROR);
  // Closing the stream drops the waiting reset, so a late answerSent() finds nothing.
  ledger.closed(7);
  EXPECT_EQ(ledger.answerSent(7), std::nullopt);
}

// However the bytes are cut, the same heads come out, with the preface and payloads around them.
TEST(InboundFrames, FindsEveryHeadHoweverTheBytesAreCut) {
  using test::raw::frame;
  // The payload is pad length 2, the content "xy" and two zero bytes. The explicit size of 5 is
  // needed because the literal contains zeros. The id is the largest that 31 bits hold.
  const std::string paddedData = frame(NGHTTP2_DATA, NGHTTP2_FLAG_PADDED | NGHTTP2_FLAG_END_STREAM,
                                       0x7fffffff, std::string("\x02xy\0\0", 5));
  const std::string stream =
      std::string(test::raw::kPreface) + test::raw::settings() +
      frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, std::string(300, 'h')) + paddedData +
      frame(NGHTTP2_DATA, NGHTTP2_FLAG_PADDED, 3) +  // padded, but no payload to hold a length
      frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
  struct Seen {
    std::uint32_t length;
    std::uint8_t type, flags;
    std::int32_t id;
    std::optional<std::uint8_t> pad;
    bool operator==(const Seen&) const = default;
  };
  // The preface yields no head. The padded frame of no payload has no pad length, and its head
  // must come out without waiting for one.
  const std::vector<Seen> expected = {
      {0, NGHTTP2_SETTINGS, 0, 0, std::nullopt},
      {300, NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, std::nullopt},
      {5, NGHTTP2_DATA, NGHTTP2_FLAG_PADDED | NGHTTP2_FLAG_END_STREAM, 0x7fffffff, 2},
      {0, NGHTTP2_DATA, NGHTTP2_FLAG_PADDED, 3, std::nullopt},
      {8, NGHTTP2_PING, 0, 0, std::nullopt},
  };
  // A frame head is 9 bytes and a pad length is the tenth. Cuts of one byte split every head, and
  // the last cut hands over the whole stream at once.
  for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{9},
                                std::size_t{10}, std::size_t{100}, stream.size()}) {
    // Lives across all the pieces of one cut, since a head begun in one input is finished in a
    // later one.
    InboundFrames frames;
    std::vector<Seen> seen;
    std::string handedOn;
    std::size_t frameEnds = 0;
    for (std::size_t at = 0; at < stream.size(); at += cut) {
      std::string_view input = std::string_view(stream).substr(at, cut);
      // next() takes what it returns off the front of `input`; an empty piece means that it needs
      // more bytes.
      for (auto piece = frames.next(input); !piece.bytes.empty(); piece = frames.next(input)) {
        if (piece.head)
          seen.push_back({piece.head->length, piece.head->type, piece.head->flags,
                          piece.head->streamId, piece.head->padLength});
        frameEnds += piece.endsFrame;
        handedOn += piece.bytes;
      }
      EXPECT_TRUE(input.empty());
    }
    // Nothing is swallowed or repeated: heads and preface are handed on along with the payloads.
    EXPECT_EQ(handedOn, stream) << "cut " << cut;
    EXPECT_EQ(seen, expected) << "cut " << cut;
    // Frames without payload must report their end too, once each.
    EXPECT_EQ(frameEnds, expected.size()) << "cut " << cut;
  }
}

}  // namespace
}  // namespace rpc
