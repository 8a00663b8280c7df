// The HTTP/2 session on its own, driven in memory by an nghttp2 client or by raw frames, with a
// fake layer above it that records what the session reports and answers each request by its path.
#include "rpc/http2/h2_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "h2_test_client.h"

namespace rpc::test {
namespace {

using namespace std::chrono_literals;
using raw::data;
using raw::headers;
using raw::rstStream;

// The paths the fake layer above knows; it refuses any other at its head.
const std::string kEchoPath = "/test.Echo/Echo";  // answered once complete
const std::string kHoldPath = "/t.S/Hold";        // answered only when the test says so
const std::string kResetPath = "/t.S/Reset";      // reset once complete
const std::string kNopePath = "/nope/x";          // refused: unknown
constexpr std::uint8_t kEndHeaders = NGHTTP2_FLAG_END_HEADERS;
constexpr std::uint8_t kEndStream = NGHTTP2_FLAG_END_STREAM;
const Fields kTrailers = {{"x-trailer", "t"}};
// Header fields that take more than one turn at 4096 decoded header bytes a turn: two make one.
const Fields kOverATurn = {{"x-a", std::string(3000, 'a')},
                           {"x-b", std::string(3000, 'b')},
                           {"x-c", std::string(3000, 'c')},
                           {"x-d", std::string(3000, 'd')}};

constexpr std::array<Field, 1> kAnswerHeaders{{{":status", "200"}}};
constexpr std::array<Field, 1> kOkTrailers{{{"grpc-status", "0"}}};

// The layer above in miniature. It records every event the session reports, as "begin 1",
// "field 1 name=value", "head 1" (or "head 1 end" when the block ends the stream), "trailers 1",
// "data 1 <bytes>", "dataEnd 1" and "gone 1" (once per stream), and answers each request as the
// call layer would, and when: a refusal (a trailers-only grpc-status 12 for an unknown path, 13
// for a request complete without data) or a reset from within the event, an answer once the
// receive that completed its request has returned (answerCompleted()).
class Calls final : public StreamEvents {
 public:
  void attach(H2Session& session) { session_ = &session; }

  // Answers the requests to kEchoPath completed since the last call: ":status 200", then DATA
  // "re: " and the request's data, then trailers with grpc-status 0.
  void answerCompleted() {
    for (const auto id : std::exchange(completed_, {})) {
      if (!requests_.contains(id)) continue;
      answer(id);
      ++answered;
    }
  }
  // Answers a request, unless its stream is gone.
  void answer(std::int32_t streamId) {
    const auto found = requests_.find(streamId);
    if (found == requests_.end()) return;
    session_->respond(streamId, kAnswerHeaders,
                      "re: ", AnswerMessage{.bytes = std::move(found->second.data)},
                      StaticFields::of<kOkTrailers>());
  }

  std::vector<std::string> log;
  std::vector<std::int32_t> held;               // the complete requests to kHoldPath, gone or not
  int answered = 0;                             // by answerCompleted()
  std::map<std::int32_t, TimePoint> arrivedAt;  // receivedAt() as each request began

  // StreamEvents.
  void onRequestBegin(std::int32_t streamId) override {
    note("begin", streamId);
    requests_[streamId] = {};
    arrivedAt[streamId] = session_->receivedAt();
  }
  void onTrailersBegin(std::int32_t streamId) override {
    note("trailers", streamId);
    if (Request* request = find(streamId)) request->trailers = true;
  }
  void onField(std::int32_t streamId, std::string_view name, std::string_view value) override {
    note("field", streamId, std::string(name) + "=" + std::string(value));
    Request* request = find(streamId);
    if (request != nullptr && !request->trailers && name == ":path") request->path = value;
  }
  void onHeadersEnd(std::int32_t streamId, bool endStream) override {
    note("head", streamId, endStream ? "end" : "");
    Request* request = find(streamId);
    if (request == nullptr || request->done) return;
    if (!request->trailers && request->path != kEchoPath && request->path != kHoldPath &&
        request->path != kResetPath)
      return refuse(streamId, *request, "12");
    if (endStream) complete(streamId, *request);
  }
  void onData(std::int32_t streamId, std::string_view data) override {
    note("data", streamId, data);
    if (Request* request = find(streamId); request != nullptr && !request->done)
      request->data += data;
  }
  void onDataEnd(std::int32_t streamId) override {
    note("dataEnd", streamId);
    if (Request* request = find(streamId); request != nullptr && !request->done)
      complete(streamId, *request);
  }
  void onStreamGone(std::int32_t streamId) override {
    if (gone_.insert(streamId).second) note("gone", streamId);
    requests_.erase(streamId);
  }

  // The one question only the layer above answers: a call is open while its stream is.
  [[nodiscard]] bool callsOpen() const override { return !requests_.empty(); }

 private:
  struct Request {
    std::string path;
    std::string data;
    bool trailers = false;
    bool done = false;  // complete, refused or reset: what comes later is not looked at
  };

  Request* find(std::int32_t streamId) {
    const auto found = requests_.find(streamId);
    return found == requests_.end() ? nullptr : &found->second;
  }
  void note(std::string_view event, std::int32_t streamId, std::string_view detail = {}) {
    std::string line = std::string(event) + " " + std::to_string(streamId);
    if (!detail.empty()) line += " " + std::string(detail);
    log.push_back(std::move(line));
  }
  void refuse(std::int32_t streamId, Request& request, std::string_view status) {
    request.done = true;
    const std::array<Field, 2> fields{{{":status", "200"}, {"grpc-status", status}}};
    session_->respond(streamId, fields);
  }
  void complete(std::int32_t streamId, Request& request) {
    if (request.path == kResetPath) {
      request.done = true;
      return session_->resetStream(streamId, NGHTTP2_PROTOCOL_ERROR);
    }
    if (request.data.empty()) return refuse(streamId, request, "13");
    request.done = true;
    if (request.path == kHoldPath) return held.push_back(streamId);
    completed_.push_back(streamId);
  }

  H2Session* session_ = nullptr;
  std::map<std::int32_t, Request> requests_;  // begun and not gone
  std::set<std::int32_t> gone_;
  std::vector<std::int32_t> completed_;
};

class H2SessionTest : public ::testing::Test {
 protected:
  ~H2SessionTest() override {
    saveFuzzSeed(::testing::UnitTest::GetInstance()->current_test_info()->name(), clientBytes_);
  }

  void start(ServerOptions options = {}) {
    auto hooks = std::make_shared<LoopServices>();
    hooks->now = [this] { return now; };
    hooks->streamWork = streamWork;
    session =
        std::make_unique<H2Session>(calls, std::make_shared<const ServerOptions>(options), hooks);
    calls.attach(*session);
    ASSERT_TRUE(session->start());
  }

  // What the socket side does with bytes it read; the layer above answers once they are taken.
  void receive(std::string_view bytes) {
    clientBytes_ += bytes;
    session->receive(bytes);
    calls.answerCompleted();
  }

  // Moves bytes both ways until nothing moves.
  void pump() {
    for (int round = 0; round < 10000; ++round) {
      bool moved = false;
      const std::string toServer = client.output();
      if (!toServer.empty() || session->hasPendingInput()) {
        receive(toServer);
        moved = true;
      }
      std::string toClient;
      session->fillOutput(toClient);
      if (!toClient.empty()) {
        client.receive(toClient);
        moved = true;
      }
      if (!moved) return;
    }
    FAIL() << "pump does not settle";
  }

  // The raw side: writes `bytes` as they are, then reads all the session has to say, and returns
  // the frames that came.
  std::vector<RawFrame> exchange(std::string_view bytes) {
    const std::size_t before = raw.frames.size();
    receive(bytes);
    for (int round = 0; round < 10000; ++round) {
      const bool pending = session->hasPendingInput();
      if (pending) receive({});
      std::string out;
      session->fillOutput(out);
      raw.receive(out);
      if (!pending && out.empty()) break;
    }
    return {raw.frames.begin() + static_cast<std::ptrdiff_t>(before), raw.frames.end()};
  }

  // One request: fields, then `body` as DATA with END_STREAM.
  StreamResult call(const Fields& fields, std::optional<std::string> body) {
    const auto id = client.request(fields, std::move(body));
    pump();
    return client.streams[id];
  }
  StreamResult echo(const std::string& message) {
    return call(grpcRequest(kEchoPath), frameMessage(message));
  }

  H2TestClient client;
  RawPeer raw;  // instead of `client`, for frames no client library sends
  Calls calls;  // outlives the session, which reports to it while it is torn down
  // The server's shared allowance of stream walks; none by default.
  std::shared_ptr<RateLimit> streamWork;
  std::unique_ptr<H2Session> session;
  TimePoint now{std::chrono::hours(1000)};

 private:
  std::string clientBytes_;
};

// What the layer above hears of a stream, in order; nothing after "gone".
struct Report {
  std::string name;
  std::string sends;  // after the preface and SETTINGS
  std::vector<std::string> events;
  ServerOptions options;
  friend void PrintTo(const Report& report, std::ostream* os) { *os << report.name; }
};

class ReportTest : public H2SessionTest, public ::testing::WithParamInterface<Report> {};

TEST_P(ReportTest, TellsTheLayerAboveWhatArrivesInOrder) {
  const auto& report = GetParam();
  start(report.options);
  exchange(std::string(raw::kPreface) + raw::settings());
  exchange(report.sends);
  EXPECT_EQ(calls.log, report.events);
}

const Fields kHold = {{":path", kHoldPath}};

INSTANTIATE_TEST_SUITE_P(
    Streams, ReportTest,
    ::testing::Values(Report{"HeadThenDataThenItsEnd",
                             headers(1, {{":path", kHoldPath}, {"x-a", "1"}}) + data(1, "ab") +
                                 data(1, "c", kEndStream),
                             {"begin 1", "field 1 :path=/t.S/Hold", "field 1 x-a=1", "head 1",
                              "data 1 ab", "data 1 c", "dataEnd 1"}},
                      Report{"HeadEndingTheStream",
                             headers(1, kHold, kEndHeaders | kEndStream),
                             // Refused (no data) at once: gone once the status is out.
                             {"begin 1", "field 1 :path=/t.S/Hold", "head 1 end", "gone 1"}},
                      Report{"TrailersEndTheRequest",
                             headers(1, kHold) + data(1, "ab") +
                                 headers(1, kTrailers, kEndHeaders | kEndStream),
                             {"begin 1", "field 1 :path=/t.S/Hold", "head 1", "data 1 ab",
                              "trailers 1", "field 1 x-trailer=t", "head 1 end"}},
                      Report{"AnAnsweredStreamIsGoneOnceItsAnswerIsOut",
                             headers(1, {{":path", kEchoPath}}) + data(1, "ab", kEndStream),
                             {"begin 1", "field 1 :path=/test.Echo/Echo", "head 1", "data 1 ab",
                              "dataEnd 1", "gone 1"}},
                      Report{"AClientReset",
                             headers(1, kHold) + rstStream(1),
                             {"begin 1", "field 1 :path=/t.S/Hold", "head 1", "gone 1"}},
                      Report{"ALengthThatFailsAtTheEnd",
                             headers(1, {{":path", kHoldPath}, {"content-length", "3"}}) +
                                 data(1, "ab", kEndStream),
                             {"begin 1", "field 1 :path=/t.S/Hold", "field 1 content-length=3",
                              "head 1", "data 1 ab", "dataEnd 1", "gone 1"}},
                      // Data past the length never reaches the layer above.
                      Report{"DataPastTheLength",
                             headers(1, {{":path", kHoldPath}, {"content-length", "1"}}) +
                                 data(1, "ab") + data(1, "c", kEndStream),
                             {"begin 1", "field 1 :path=/t.S/Hold", "field 1 content-length=1",
                              "head 1", "gone 1"}},
                      // The field that takes the list past the limit is not reported. The limit is
                      // 100: (5 + 9 + 32) for the path, (3 + 19 + 32) for the rest.
                      Report{"AHeaderListOverTheLimit",
                             headers(1, {{":path", kHoldPath}, {"x-a", std::string(20, 'a')}}),
                             {"begin 1", "field 1 :path=/t.S/Hold", "gone 1"},
                             {.maxHeaderListSize = 100}},
                      Report{"AHeaderListAtTheLimit",
                             headers(1, {{":path", kHoldPath}, {"x-a", std::string(19, 'a')}}),
                             {"begin 1", "field 1 :path=/t.S/Hold",
                              "field 1 x-a=" + std::string(19, 'a'), "head 1"},
                             {.maxHeaderListSize = 100}}),
    [](const auto& info) { return info.param.name; });

// One frame as the client saw it: type, stream, END_STREAM, then the payload or the fields.
std::string describe(const RawFrame& frame) {
  std::string out = frame.type == NGHTTP2_HEADERS         ? "HEADERS"
                    : frame.type == NGHTTP2_DATA          ? "DATA"
                    : frame.type == NGHTTP2_RST_STREAM    ? "RST_STREAM"
                    : frame.type == NGHTTP2_WINDOW_UPDATE ? "WINDOW_UPDATE"
                                                          : "type " + std::to_string(frame.type);
  out += " " + std::to_string(frame.streamId);
  if ((frame.flags & kEndStream) != 0 &&
      (frame.type == NGHTTP2_HEADERS || frame.type == NGHTTP2_DATA))
    out += " end";
  if (frame.type == NGHTTP2_DATA) out += " " + frame.payload;
  if (frame.type == NGHTTP2_RST_STREAM) out += " " + std::to_string(frame.code());
  for (const auto& [name, value] : frame.fields)
    out.append(" ").append(name).append("=").append(value);
  return out;
}

std::vector<std::string> describe(const std::vector<RawFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& frame : frames)
    out.push_back(describe(frame));
  return out;
}

// An answer leaves as its headers, its prefix and body as DATA, and its trailers, which end the
// stream; a status alone as one header block that ends it, then (the client still sending) a
// reset that lets the stream go.
TEST_F(H2SessionTest, AnswersLeaveAsHeadersDataAndTrailersOrAsOneBlock) {
  start();
  exchange(std::string(raw::kPreface) + raw::settings());
  EXPECT_EQ(describe(exchange(headers(1, {{":path", kEchoPath}}) + data(1, "hello", kEndStream))),
            (std::vector<std::string>{"HEADERS 1 :status=200", "DATA 1 re: hello",
                                      "HEADERS 1 end grpc-status=0"}));
  EXPECT_EQ(
      describe(exchange(headers(3, {{":path", kNopePath}}))),
      (std::vector<std::string>{"HEADERS 3 end :status=200 grpc-status=12", "RST_STREAM 3 0"}));
  EXPECT_EQ(calls.answered, 1);
}

// What fillOutput() hands the socket side at once, which it writes in one go, stays within
// 64 KiB however large the answer.
TEST_F(H2SessionTest, OutputComesInPiecesOfAtMost64KiB) {
  start();
  const std::string message(std::size_t{300} * 1024, 'a');
  const auto id = client.request(grpcRequest(kEchoPath), message);
  std::size_t largest = 0;
  for (int round = 0; round < 1000; ++round) {
    const std::string toServer = client.output();
    receive(toServer);
    std::string out;
    session->fillOutput(out);
    largest = std::max(largest, out.size());
    client.receive(out);
    if (toServer.empty() && out.empty()) break;
  }
  EXPECT_EQ(client.streams[id].data, "re: " + message);
  EXPECT_LE(largest, std::size_t{64} * 1024);
  EXPECT_GT(largest, std::size_t{2} * 16384) << "several frames at once";
}

// Header lists: the count is name + value + 32 per field, the limit 16777216 inclusive.
Fields paddedTo(std::size_t total, std::size_t extraBytes) {
  Fields fields = grpcRequest(kEchoPath);
  std::size_t size = 0;
  for (const auto& [n, v] : fields)
    size += n.size() + v.size() + 32;
  const std::size_t chunk = 16000;
  for (int i = 0; size < total; ++i) {
    const std::string name = "x-pad-" + std::to_string(i);
    const std::size_t room = total - size - name.size() - 32;
    fields.emplace_back(name, std::string(std::min(chunk, room), 'p'));
    size += name.size() + fields.back().second.size() + 32;
  }
  fields.back().second.append(extraBytes, 'p');
  return fields;
}

TEST_F(H2SessionTest, HeaderListAtTheLimitIsServedAndOneByteMoreResetsTheStream) {
  start();
  const auto atLimit = call(paddedTo(16777216, 0), frameMessage("big"));
  EXPECT_EQ(atLimit.field("grpc-status"), "0");
  const auto over = call(paddedTo(16777216, 1), frameMessage("big"));
  EXPECT_TRUE(over.reset.has_value());
  EXPECT_TRUE(over.blocks.empty());
  EXPECT_EQ(calls.answered, 1);
  EXPECT_EQ(echo("after").field("grpc-status"), "0");
  EXPECT_FALSE(client.goaway);
}

TEST_F(H2SessionTest, OneFieldOverNghttp2sCeilingEndsTheConnection) {
  // nghttp2 takes no HPACK string (a name or a value as encoded, Huffman-coded or not) above
  // 64 KiB; one is a connection error. 'v' takes 7 bits in Huffman code.
  start();
  EXPECT_EQ(call(grpcRequest(kEchoPath, {{"x-big", std::string(74000, 'v')}}), frameMessage("ok"))
                .field("grpc-status"),
            "0");
  call(grpcRequest(kEchoPath, {{"x-big", std::string(76000, 'v')}}), frameMessage("x"));
  ASSERT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway->first, NGHTTP2_COMPRESSION_ERROR);
  EXPECT_TRUE(session->finished());
}

TEST_F(H2SessionTest, AnnouncesTheHeaderListLimitAndNoStreamLimit) {
  start();
  pump();
  EXPECT_EQ(
      nghttp2_session_get_remote_settings(client.session, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE),
      16777216u);
  EXPECT_EQ(
      nghttp2_session_get_remote_settings(client.session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
      0xffffffffu);
}

// Ping policy: what the client does, step by step; every PING is acknowledged at once, the one
// that draws the GOAWAY too.
struct PingStep {
  enum Kind { ping, wait, answered, callOpen } kind;
  std::chrono::nanoseconds time{};  // wait
};
using PingSteps = std::vector<PingStep>;

PingSteps operator+(PingSteps steps, const PingSteps& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

PingSteps times(int count, const PingSteps& steps) {
  PingSteps out;
  for (int i = 0; i < count; ++i)
    out = out + steps;
  return out;
}

const PingStep kPing{PingStep::ping};
const PingStep kAnswered{PingStep::answered};  // a call answered: the server sent data
const PingStep kCallOpen{PingStep::callOpen};  // a call opened and never answered
PingStep after(std::chrono::nanoseconds time) {
  return {PingStep::wait, time};
}

struct PingRule {
  std::string name;
  PingSteps steps;
  // GOAWAY ENHANCE_YOUR_CALM "too_many_pings" after the last PING (and none before it), which
  // closes the connection.
  bool tooMany;
  friend void PrintTo(const PingRule& rule, std::ostream* os) { *os << rule.name; }
};

class PingTest : public H2SessionTest, public ::testing::WithParamInterface<PingRule> {};

TEST_P(PingTest, StrikesPingsTooCloseTogetherAndEndsTheConnectionOnTheThird) {
  const auto& rule = GetParam();
  start();
  pump();
  int pings = 0;
  for (const auto& step : rule.steps) {
    switch (step.kind) {
      case PingStep::ping:
        EXPECT_FALSE(client.goaway) << "after " << pings << " pings";
        client.ping();
        pump();
        EXPECT_EQ(client.pingAcks, ++pings);
        break;
      case PingStep::wait:
        now += step.time;
        break;
      case PingStep::answered:
        EXPECT_EQ(echo("answered").field("grpc-status"), "0");
        break;
      case PingStep::callOpen:
        client.request(grpcRequest(kEchoPath), "", false);
        pump();
        break;
    }
  }
  if (!rule.tooMany) {
    EXPECT_FALSE(client.goaway);
    return;
  }
  ASSERT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway->first, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(client.goaway->second, "too_many_pings");
  EXPECT_TRUE(session->finished());
}

INSTANTIATE_TEST_SUITE_P(
    Policy, PingTest,
    ::testing::Values(PingRule{"FourBackToBackWithoutACall", times(4, {kPing}), true},
                      PingRule{"FarEnoughApartAreNoStrikes", times(6, {kPing, after(2h)}), false},
                      PingRule{"WithACallOpenFiveMinutesApartAreAllowedAndFourAreNot",
                               PingSteps{kCallOpen} + times(6, {kPing, after(5min)}) +
                                   times(4, {kPing, after(4min)}),
                               true},
                      // The first after data is no strike, then two strikes.
                      PingRule{"StrikesReturnToZeroAfterTheServerSentData",
                               times(3, times(3, {kPing}) + PingSteps{kAnswered}), false},
                      // The first PING after an answer is no strike, the three after that are.
                      PingRule{"AnAnswerForgivesOnlyTheStrikesBeforeIt",
                               PingSteps{kAnswered} + times(4, {kPing}), true}),
    [](const auto& info) { return info.param.name; });

TEST_F(H2SessionTest, APingFloodThatNeverReadsItsGoawayIsClosedAnyway) {
  start();
  pump();
  for (int i = 0; i < 4; ++i)
    client.ping();
  receive(client.output());  // the answer is never taken
  EXPECT_FALSE(session->wantsRead());
  EXPECT_FALSE(session->finished());
  now += 20s;
  session->onTimer();
  EXPECT_TRUE(session->finished());
}

// Handshake and keepalive.
TEST_F(H2SessionTest, ClosesWhenThePrefaceDoesNotComeInTime) {
  start({.handshakeTimeout = 120s});
  std::string out;
  session->fillOutput(out);  // the server's SETTINGS
  EXPECT_FALSE(out.empty());
  now += 119s;
  session->onTimer();
  EXPECT_FALSE(session->finished());
  ASSERT_TRUE(session->nextDeadline());
  EXPECT_EQ(*session->nextDeadline() - now, 1s);
  // The preface alone is not enough: the client's SETTINGS must follow.
  receive(raw::kPreface);
  now += 1s;
  session->onTimer();
  EXPECT_TRUE(session->finished());
}

TEST_F(H2SessionTest, BadPrefaceOrFirstFrameClosesTheConnection) {
  start();
  receive("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(session->finished());
}

TEST_F(H2SessionTest, FirstFrameOtherThanSettingsClosesTheConnection) {
  start();
  // Preface, then a PING frame.
  receive(std::string(raw::kPreface) + raw::frame(NGHTTP2_PING, 0, 0, std::string(8, '\0')));
  std::string out;
  session->fillOutput(out);
  EXPECT_TRUE(session->finished());
}

TEST_F(H2SessionTest, KeepalivePingsAfterSilenceAndClosesWithoutAnAnswer) {
  start();
  pump();
  now += 2h - 1s;
  session->onTimer();
  pump();
  EXPECT_EQ(client.pingsReceived, 0);
  now += 1s;
  session->onTimer();
  pump();  // the client acknowledges
  EXPECT_EQ(client.pingsReceived, 1);
  now += 20s;
  session->onTimer();
  EXPECT_FALSE(session->finished());
  // Another 2 h of silence: a PING nobody answers.
  now += 2h;
  session->onTimer();
  std::string out;
  session->fillOutput(out);
  EXPECT_FALSE(out.empty());
  now += 19s;
  session->onTimer();
  EXPECT_FALSE(session->finished());
  now += 1s;
  session->onTimer();
  EXPECT_TRUE(session->finished());
}

// Graceful stop.
TEST_F(H2SessionTest, GracefulShutdownLetsTheStreamInFlightFinish) {
  start();
  const auto id = client.request(grpcRequest(kHoldPath), frameMessage(""));
  pump();
  session->shutdown();
  pump();
  ASSERT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway->first, NGHTTP2_NO_ERROR);
  EXPECT_FALSE(session->finished());
  // A stream opened after the GOAWAY is not taken.
  client.request(grpcRequest(kEchoPath), frameMessage("new"));
  pump();
  EXPECT_EQ(calls.answered, 0);
  ASSERT_EQ(calls.held, std::vector<std::int32_t>{id});
  calls.answer(id);
  pump();
  EXPECT_EQ(client.streams[id].field("grpc-status"), "0");
  EXPECT_TRUE(session->finished());
}

TEST_F(H2SessionTest, GracefulShutdownWithNoStreamFinishesAtOnce) {
  start();
  pump();
  session->shutdown();
  pump();
  EXPECT_TRUE(session->finished());
}

TEST_F(H2SessionTest, StopsReadingWhileAnswersPileUpUnsent) {
  start({.headerBlocksPerTurn = 10000});  // all of them in one turn
  pump();
  // Thousands of refused calls whose answers nobody takes: the session asks for no more input
  // until its output has been taken.
  for (int i = 0; i < 5000; ++i)
    client.request(grpcRequest("/no/such"), std::nullopt);
  receive(client.output());
  EXPECT_FALSE(session->wantsRead());
  std::string out;
  while (true) {
    out.clear();
    session->fillOutput(out);
    if (out.empty()) break;
    client.receive(out);
  }
  EXPECT_TRUE(session->wantsRead());
  EXPECT_EQ(client.streams.size(), 5000u);
}

// Stream states (RFC 9113 §5.1, §5.1.1, §6.1, §8.1.1), sent as raw frames.
using StreamCodes = std::vector<std::pair<std::int32_t, std::uint32_t>>;
using StreamStatuses = std::vector<std::pair<std::int32_t, std::string>>;

struct StreamRule {
  std::string name;
  // Written one after another; the session's answer to each is read before the next.
  std::vector<std::string> sends;
  // What the session answers the last of them: a connection error with this code, or none and
  // then a new request on stream `next` is served.
  std::optional<std::uint32_t> goaway;
  StreamCodes resets;       // RST_STREAMs, in order
  StreamStatuses statuses;  // grpc-status of the answers
  std::int32_t next = 101;
  friend void PrintTo(const StreamRule& rule, std::ostream* os) { *os << rule.name; }
};

class StreamStateTest : public H2SessionTest, public ::testing::WithParamInterface<StreamRule> {
 protected:
  void SetUp() override {
    start();
    exchange(std::string(raw::kPreface) + raw::settings());
  }

  static StreamCodes resetsIn(const std::vector<RawFrame>& frames) {
    StreamCodes codes;
    for (const auto& frame : frames)
      if (frame.type == NGHTTP2_RST_STREAM) codes.emplace_back(frame.streamId, frame.code());
    return codes;
  }
  static StreamStatuses statusesIn(const std::vector<RawFrame>& frames) {
    StreamStatuses statuses;
    for (const auto& frame : frames)
      if (auto status = frame.field("grpc-status")) statuses.emplace_back(frame.streamId, *status);
    return statuses;
  }
  static std::optional<std::uint32_t> goawayIn(const std::vector<RawFrame>& frames) {
    for (const auto& frame : frames)
      if (frame.type == NGHTTP2_GOAWAY) return frame.code();
    return std::nullopt;
  }
};

TEST_P(StreamStateTest, AnswersAsRfc9113Says) {
  const auto& rule = GetParam();
  std::vector<RawFrame> last;
  for (const auto& bytes : rule.sends)
    last = exchange(bytes);
  EXPECT_EQ(goawayIn(last), rule.goaway);
  EXPECT_EQ(resetsIn(last), rule.resets);
  EXPECT_EQ(statusesIn(last), rule.statuses);
  if (rule.goaway) {
    EXPECT_TRUE(session->finished());
    return;
  }
  // Late answers of held requests go nowhere once their streams are gone.
  for (const auto id : calls.held)
    calls.answer(id);
  const auto after = exchange(raw::call(rule.next, kEchoPath));
  EXPECT_EQ(statusesIn(after), (StreamStatuses{{rule.next, "0"}}));
  EXPECT_FALSE(goawayIn(after));
}

// A trailers-only refusal while the client still sends: the session resets the stream
// (NO_ERROR) once the answer is out.
const std::string kRefusedWhileSending = headers(1, grpcRequest(kNopePath));
// The layer above resets a stream (PROTOCOL_ERROR, as for trailers with a pseudo-field) that the
// client had ended with its trailers.
const std::string kResetOnAClosedSide =
    raw::call(1, kResetPath, {}, true) + headers(1, kTrailers, kEndHeaders | kEndStream);
// A DATA frame whose pad length (3) is not smaller than its payload (3 bytes).
const std::string kBadPadding = raw::frame(NGHTTP2_DATA, NGHTTP2_FLAG_PADDED, 1, "\x03pp");
std::string withLength(std::int32_t id, const std::string& path, const std::string& length,
                       std::string_view body, std::uint8_t flags = kEndStream) {
  return headers(id, grpcRequest(path, {{"content-length", length}})) + data(id, body, flags);
}
const std::string kMessage = frameMessage("m");  // 6 bytes

INSTANTIATE_TEST_SUITE_P(
    Rules, StreamStateTest,
    ::testing::Values(
        // DATA on a stream the client closed: stream error STREAM_CLOSED.
        StreamRule{"DataAfterEndStream",
                   {raw::call(1, kHoldPath), data(1, "x")},
                   {},
                   {{1, NGHTTP2_STREAM_CLOSED}}},
        StreamRule{"DataAfterEndStreamInOneWrite",
                   {raw::call(1, kHoldPath) + data(1, "x")},
                   {},
                   {{1, NGHTTP2_STREAM_CLOSED}}},
        StreamRule{"DataAfterClientReset",
                   {headers(1, grpcRequest(kEchoPath)) + rstStream(1), data(1, "x")},
                   {},
                   {{1, NGHTTP2_STREAM_CLOSED}}},
        StreamRule{"DataAfterBothSidesClosed",
                   {raw::call(1, kEchoPath), data(1, "x")},
                   {},
                   {{1, NGHTTP2_STREAM_CLOSED}}},
        StreamRule{"WellPaddedDataAfterBothSidesClosed",
                   {raw::call(1, kEchoPath), data(1, "xy", 0, std::uint8_t{2})},
                   {},
                   {{1, NGHTTP2_STREAM_CLOSED}}},
        StreamRule{"DataOnASkippedStream",
                   {raw::call(5, kEchoPath), data(3, "x")},
                   {},
                   {{3, NGHTTP2_STREAM_CLOSED}}},
        // HEADERS on a stream the client closed: connection error STREAM_CLOSED.
        StreamRule{"HeadersAfterEndStream",
                   {raw::call(1, kHoldPath), headers(1, kTrailers, kEndHeaders | kEndStream)},
                   NGHTTP2_STREAM_CLOSED},
        StreamRule{"HeadersAfterClientReset",
                   {headers(1, grpcRequest(kEchoPath)) + rstStream(1),
                    headers(1, kTrailers, kEndHeaders | kEndStream)},
                   NGHTTP2_STREAM_CLOSED},
        StreamRule{"HeadersAfterBothSidesClosed",
                   {raw::call(1, kEchoPath), raw::call(1, kEchoPath)},
                   NGHTTP2_STREAM_CLOSED},
        // Frames on a stream the session reset are ignored.
        StreamRule{"DataAndTrailersAfterARefusalsReset",
                   {kRefusedWhileSending,
                    data(1, kMessage) + headers(1, kTrailers, kEndHeaders | kEndStream)}},
        StreamRule{"DataAfterAResetQueuedOnAClosedSide",
                   {kResetOnAClosedSide + data(1, "x")},
                   {},
                   {{1, NGHTTP2_PROTOCOL_ERROR}}},
        StreamRule{"HeadersAfterAResetQueuedOnAClosedSide",
                   {kResetOnAClosedSide + headers(1, kTrailers, kEndHeaders | kEndStream)},
                   {},
                   {{1, NGHTTP2_PROTOCOL_ERROR}}},
        StreamRule{
            "DataAndHeadersAfterAResetSent",
            {kResetOnAClosedSide, data(1, "x") + headers(1, kTrailers, kEndHeaders | kEndStream)}},
        StreamRule{"MoreAfterAStreamClosedReset",
                   {raw::call(1, kEchoPath), data(1, "x"),
                    data(1, "y") + headers(1, kTrailers, kEndHeaders | kEndStream)}},
        // A new stream's identifier must be greater than all the client used.
        StreamRule{"HeadersOnASkippedLowerStream",
                   {raw::call(5, kEchoPath), raw::call(3, kEchoPath)},
                   NGHTTP2_PROTOCOL_ERROR},
        StreamRule{"HeadersOnASkippedLowerStreamInOneWrite",
                   {raw::call(5, kEchoPath) + raw::call(3, kEchoPath)},
                   NGHTTP2_PROTOCOL_ERROR},
        StreamRule{"HeadersOnTheFirstStreamWhenTheClientBeganHigher",
                   {raw::call(3, kEchoPath), raw::call(1, kEchoPath)},
                   NGHTTP2_PROTOCOL_ERROR},
        // A frame malformed in itself is a connection error whatever its stream's state.
        StreamRule{"BadPaddingOnAnOpenStream",
                   {headers(1, grpcRequest(kEchoPath)), kBadPadding},
                   NGHTTP2_PROTOCOL_ERROR},
        StreamRule{"BadPaddingOnAHalfClosedStream",
                   {raw::call(1, kHoldPath), kBadPadding},
                   NGHTTP2_PROTOCOL_ERROR},
        StreamRule{"BadPaddingOnAClosedStream",
                   {raw::call(1, kEchoPath), kBadPadding},
                   NGHTTP2_PROTOCOL_ERROR},
        StreamRule{"BadPaddingOnAStreamTheServerReset",
                   {kRefusedWhileSending, kBadPadding},
                   NGHTTP2_PROTOCOL_ERROR},
        StreamRule{"BadPaddingOnAnUnknownStream", {kBadPadding}, NGHTTP2_PROTOCOL_ERROR},
        StreamRule{"PaddedWithoutPayload",
                   {raw::call(1, kEchoPath), raw::frame(NGHTTP2_DATA, NGHTTP2_FLAG_PADDED, 1)},
                   NGHTTP2_PROTOCOL_ERROR},
        // content-length against the DATA payload: a stream error PROTOCOL_ERROR.
        StreamRule{
            "LengthThatHolds", {withLength(1, kEchoPath, "6", kMessage)}, {}, {}, {{1, "0"}}},
        StreamRule{"LengthThatHoldsWithTrailers",
                   {withLength(1, kEchoPath, "6", kMessage, 0) +
                    headers(1, kTrailers, kEndHeaders | kEndStream)},
                   {},
                   {},
                   {{1, "0"}}},
        StreamRule{"LengthLongerThanTheData",
                   {withLength(1, kEchoPath, "7", kMessage)},
                   {},
                   {{1, NGHTTP2_PROTOCOL_ERROR}}},
        StreamRule{"LengthLongerThanTheDataBeforeTrailers",
                   {withLength(1, kEchoPath, "7", kMessage, 0) +
                    headers(1, kTrailers, kEndHeaders | kEndStream)},
                   {},
                   {{1, NGHTTP2_PROTOCOL_ERROR}}},
        StreamRule{"LengthShorterThanTheData",
                   {withLength(1, kEchoPath, "5", kMessage, 0)},
                   {},
                   {{1, NGHTTP2_PROTOCOL_ERROR}}},
        StreamRule{"LengthWithoutData",  // and no message: refused, then reset
                   {headers(1, grpcRequest(kHoldPath, {{"content-length", "6"}}),
                            kEndHeaders | kEndStream)},
                   {},
                   {{1, NGHTTP2_PROTOCOL_ERROR}},
                   {{1, "13"}}},
        StreamRule{"LengthThatIsNoNumber",
                   {withLength(1, kEchoPath, "6x", kMessage)},
                   {},
                   {{1, NGHTTP2_PROTOCOL_ERROR}}},
        StreamRule{"TwoLengthsThatDiffer",
                   {headers(1, grpcRequest(kEchoPath,
                                           {{"content-length", "6"}, {"content-length", "7"}})) +
                    data(1, kMessage, kEndStream)},
                   {},
                   {{1, NGHTTP2_PROTOCOL_ERROR}}},
        // The refusal table holds: the refusal is answered, then the stream is reset.
        StreamRule{"RefusedCallWithALengthThatFails",
                   {withLength(1, kNopePath, "7", kMessage)},
                   {},
                   {{1, NGHTTP2_PROTOCOL_ERROR}},
                   {{1, "12"}}},
        StreamRule{"RefusedCallStillSendingPastItsLength",
                   {withLength(1, kNopePath, "3", kMessage, 0)},
                   {},
                   {{1, NGHTTP2_PROTOCOL_ERROR}},
                   {{1, "12"}}},
        StreamRule{
            "EmptyPathIsStillARefusal", {withLength(1, "", "6", kMessage)}, {}, {}, {{1, "12"}}}),
    [](const auto& info) { return info.param.name; });

// Ignored DATA still counts against the connection's window, and is credited back.
TEST_F(H2SessionTest, IgnoredDataIsCreditedToTheConnectionWindow) {
  start({.connectionWindow = 65535});
  exchange(std::string(raw::kPreface) + raw::settings());
  exchange(raw::call(1, kHoldPath));
  // On the half-closed stream: the first is a stream error, the rest are ignored. Past half the
  // window nghttp2 credits what it consumed.
  std::uint64_t credited = 0;
  for (const auto& frame :
       exchange(data(1, std::string(16000, 'x')) + data(1, std::string(16000, 'y')) +
                data(1, std::string(16000, 'z')))) {
    EXPECT_NE(frame.type, NGHTTP2_GOAWAY);
    if (frame.type == NGHTTP2_WINDOW_UPDATE && frame.streamId == 0) credited += frame.code();
  }
  EXPECT_EQ(credited, 6u + 3 * 16000);
  ASSERT_EQ(calls.held, std::vector<std::int32_t>{1});
  calls.answer(1);
  EXPECT_TRUE(exchange("").empty());
}

// A turn that pauses inside a header block hands back what it did not take, so that the frame
// heads after the block are still found and judged: DATA on a stream whose side the client ended
// is a stream error, not a connection error nghttp2 would make of it.
TEST_F(H2SessionTest, FramesAfterATurnsPauseInAHeaderBlockAreStillJudged) {
  start({.headerBytesPerTurn = 4096});
  exchange(std::string(raw::kPreface) + raw::settings());
  exchange(raw::call(1, kHoldPath));
  ASSERT_EQ(calls.held, std::vector<std::int32_t>{1});
  receive(headers(3, grpcRequest(kEchoPath, kOverATurn)) + data(1, "x"));
  ASSERT_TRUE(session->hasPendingInput()) << "the block on stream 3 takes more than one turn";
  StreamCodes resets;
  for (const auto& frame : exchange("")) {
    EXPECT_NE(frame.type, NGHTTP2_GOAWAY) << "GOAWAY with code " << frame.code();
    if (frame.type == NGHTTP2_RST_STREAM) resets.emplace_back(frame.streamId, frame.code());
  }
  EXPECT_EQ(resets, (StreamCodes{{1, NGHTTP2_STREAM_CLOSED}}));
  // Stream 3 goes on.
  const auto answered = exchange(data(3, kMessage, kEndStream));
  ASSERT_FALSE(answered.empty());
  EXPECT_EQ(answered.back().field("grpc-status"), "0");
  EXPECT_EQ(answered.back().streamId, 3);
}

// The streams the session reset are remembered up to a bound; past it the oldest reads as closed
// by the client.
TEST_F(H2SessionTest, RemembersOnlyTheMostRecentResets) {
  start();
  exchange(std::string(raw::kPreface) + raw::settings());
  const auto count = static_cast<std::int32_t>(StreamLedger::kMaxResets) + 10;
  std::string refusals;
  for (std::int32_t i = 0; i < count; ++i)
    refusals += headers(1 + 2 * i, grpcRequest(kNopePath));
  std::size_t reset = 0;
  for (const auto& frame : exchange(refusals))
    reset += frame.type == NGHTTP2_RST_STREAM && frame.code() == NGHTTP2_NO_ERROR;
  EXPECT_EQ(reset, static_cast<std::size_t>(count));
  const std::int32_t newest = 1 + 2 * (count - 1);
  EXPECT_TRUE(exchange(data(newest, "x")).empty());
  const auto oldest = exchange(data(1, "x"));
  ASSERT_EQ(oldest.size(), 1u);
  EXPECT_EQ(oldest[0].type, NGHTTP2_RST_STREAM);
  EXPECT_EQ(oldest[0].code(), static_cast<std::uint32_t>(NGHTTP2_STREAM_CLOSED));
}

// The open streams of a connection stay bounded whatever its client sends.
TEST_F(H2SessionTest, StreamsBeyondTheCapAreRefusedAndTheCapFreesAsStreamsEnd) {
  start({.maxOpenStreams = 3});
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(client.request(grpcRequest(kHoldPath), frameMessage("")));
  pump();
  EXPECT_EQ(calls.held.size(), 3u);
  EXPECT_EQ(client.streams[ids[3]].reset, NGHTTP2_REFUSED_STREAM);
  EXPECT_TRUE(client.streams[ids[3]].blocks.empty());
  calls.answer(calls.held.front());
  pump();
  EXPECT_EQ(client.streams[ids[0]].field("grpc-status"), "0");
  EXPECT_EQ(echo("room again").field("grpc-status"), "0");
  EXPECT_FALSE(client.goaway);
}

// SETTINGS floods. The walks of a connection's open streams that SETTINGS frames cause come out
// of its own allowance, then out of the one all connections share; a connection with few streams
// costs neither.
TEST_F(H2SessionTest, SettingsOverManyStreamsDrawOnTheirOwnAllowanceThenTheServers) {
  streamWork = std::make_shared<RateLimit>(500, 10, now);
  start();
  pump();
  const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535};
  for (int i = 0; i < 20; ++i) {  // with a few streams open: free
    client.request(grpcRequest(kEchoPath), std::nullopt, false);
    ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &entry, 1), 0);
  }
  pump();
  EXPECT_FALSE(client.goaway);
  for (int i = 0; i < 180; ++i)
    client.request(grpcRequest(kEchoPath), std::nullopt, false);
  pump();
  // 200 streams a walk: its own 10000 cover 50, all of them.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &entry, 1), 0);
  pump();
  EXPECT_FALSE(client.goaway) << "its own allowance";
  ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &entry, 1), 0);
  pump();
  EXPECT_FALSE(client.goaway) << "200 streams of the shared 500";
  ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &entry, 1), 0);
  pump();
  EXPECT_FALSE(client.goaway) << "400";
  ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &entry, 1), 0);
  pump();
  ASSERT_TRUE(client.goaway) << "600";
  EXPECT_EQ(client.goaway->first, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(client.goaway->second, "too_many_settings");
}

// Other connections keep the shared allowance drained: a host with 150 calls open and a SETTINGS
// a second is served for ten minutes on its own allowance, and only a connection that spends its
// own is refused.
TEST_F(H2SessionTest, AConnectionWithinItsOwnAllowanceIsNotRefusedForOthersWalks) {
  streamWork = std::make_shared<RateLimit>(500, 10, now);
  const auto othersDrain = [this] {
    for (int i = 0; i < 1000 && streamWork->take(now, 1); ++i) {
    }
  };
  start();
  for (int i = 0; i < 150; ++i)
    client.request(grpcRequest(kHoldPath), frameMessage(""));
  pump();
  ASSERT_EQ(calls.held.size(), 150u);
  const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535};
  for (int second = 0; second < 600; ++second) {
    now += 1s;
    othersDrain();
    ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &entry, 1), 0);
    pump();
    ASSERT_FALSE(client.goaway) << "at " << second << " s";
  }
  // At once, 150 streams a walk: its own 10000 cover 66, then nothing does.
  now += 1s;
  for (int i = 0; i < 66; ++i)
    ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &entry, 1), 0);
  pump();
  EXPECT_FALSE(client.goaway);
  ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &entry, 1), 0);
  pump();
  ASSERT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway->first, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(client.goaway->second, "too_many_settings");
}

TEST_F(H2SessionTest, ASettingsFloodEndsTheConnection) {
  start();
  pump();
  const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535};
  for (int i = 0; i < 99; ++i)
    ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &entry, 1), 0);
  pump();
  EXPECT_FALSE(client.goaway) << "a burst of 100, the client's first included, passes";
  now += 1s;  // ten more
  for (int i = 0; i < 11; ++i)
    ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &entry, 1), 0);
  pump();
  ASSERT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway->first, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(client.goaway->second, "too_many_settings");
  EXPECT_TRUE(session->finished());
}

// A client that opens with the whole SETTINGS burst (its first SETTINGS and 99 more), then sends
// one every `every` on its own clock, for half a minute of the hand-moved one. The session gets
// to the opening `late`: accepted behind other connections, or, `inTurns`, read on time but
// taken in a later turn, behind a header block longer than a turn's share.
struct SettingsPace {
  std::string name;
  std::chrono::nanoseconds every;
  std::chrono::milliseconds late;
  bool inTurns;
  bool closed;
  friend void PrintTo(const SettingsPace& c, std::ostream* os) { *os << c.name; }
};

class SettingsPaceTest : public H2SessionTest,
                         public ::testing::WithParamInterface<SettingsPace> {};

TEST_P(SettingsPaceTest, OnlyAClientAboveTheRateIsClosed) {
  const SettingsPace& c = GetParam();
  const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535};
  const TimePoint sent = now;
  std::string opening;
  if (c.inTurns) {
    client.request(grpcRequest(kEchoPath, {{"x-a", std::string(3000, 'a')},
                                           {"x-b", std::string(3000, 'b')},
                                           {"x-c", std::string(3000, 'c')}}),
                   frameMessage("before the burst"));
    opening = client.output();
  }
  for (int i = 0; i < 99; ++i)
    ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &entry, 1), 0);
  opening += client.output();
  if (!c.inTurns) now += c.late;
  start({.headerBytesPerTurn = 4096});
  receive(opening);
  if (c.inTurns) {
    ASSERT_TRUE(session->hasPendingInput());
    now += c.late;  // the other connections' turns
    while (session->hasPendingInput())
      receive({});
  }
  pump();
  const auto paced = 30s / c.every;
  for (std::int64_t k = 1; k <= paced && !client.goaway; ++k) {
    // What the client sent while the session was not yet there is read at once.
    now = std::max(now, sent + k * c.every);
    ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &entry, 1), 0);
    pump();
  }
  if (!c.closed) {
    EXPECT_FALSE(client.goaway);
    EXPECT_EQ(echo("still served").field("grpc-status"), "0");
    return;
  }
  ASSERT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway->first, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(client.goaway->second, "too_many_settings");
}

constexpr std::chrono::nanoseconds kSecond = 1s;

INSTANTIATE_TEST_SUITE_P(
    ABurstThenAPace, SettingsPaceTest,
    ::testing::Values(SettingsPace{"NineASecond", kSecond / 9, 0ms, false, false},
                      SettingsPace{"TenASecond", 100ms, 0ms, false, false},
                      SettingsPace{"NineASecondAcceptedLate", kSecond / 9, 100ms, false, false},
                      SettingsPace{"NineASecondTakenInALateTurn", kSecond / 9, 1s, true, false},
                      SettingsPace{"ElevenASecond", kSecond / 11, 0ms, false, true},
                      SettingsPace{"ElevenASecondAcceptedLate", kSecond / 11, 100ms, false, true},
                      SettingsPace{"ElevenASecondTakenInALateTurn", kSecond / 11, 1s, true, true}),
    [](const auto& info) { return info.param.name; });

// Turns: past its share of header work a connection lets the others go first.
TEST_F(H2SessionTest, HeaderBytesAreTakenInTurns) {
  start({.headerBytesPerTurn = 4096});
  pump();
  client.request(grpcRequest(kEchoPath, kOverATurn), frameMessage("turns"));
  receive(client.output());
  EXPECT_TRUE(session->hasPendingInput());
  EXPECT_FALSE(session->wantsRead());
  EXPECT_EQ(calls.answered, 0);
  receive({});
  EXPECT_TRUE(session->hasPendingInput()) << "about 4 KiB a turn";
  EXPECT_EQ(calls.answered, 0);
  receive({});
  EXPECT_FALSE(session->hasPendingInput());
  EXPECT_EQ(calls.answered, 1);
}

// A request arrived with the read that brought it, not with the turn that reached it: the layer
// above counts its deadline from there.
TEST_F(H2SessionTest, ARequestTakenInALaterTurnArrivedWithTheReadThatBroughtIt) {
  start({.headerBytesPerTurn = 4096});
  pump();
  client.request(grpcRequest(kEchoPath, kOverATurn), frameMessage("first"));
  const auto behind = client.request(grpcRequest(kEchoPath), frameMessage("behind"));
  const TimePoint read = now;
  receive(client.output());
  for (int turns = 0; session->hasPendingInput() && turns < 100; ++turns) {
    now += 1s;
    receive({});
  }
  EXPECT_GT(now, read) << "taken in more than one turn";
  EXPECT_EQ(calls.arrivedAt.at(behind), read);
  now += 1s;
  const auto next = client.request(grpcRequest(kEchoPath), frameMessage("next"));
  pump();
  EXPECT_EQ(calls.arrivedAt.at(next), now);
}

// Small header blocks are cheap in bytes but each opens a stream: they are taken in turns too.
TEST_F(H2SessionTest, HeaderBlocksAreTakenInTurns) {
  start({.headerBlocksPerTurn = 10});
  std::string requests = std::string(raw::kPreface) + raw::settings();
  for (int i = 0; i < 25; ++i)
    requests += raw::call(2 * i + 1, kEchoPath);
  receive(requests);
  EXPECT_TRUE(session->hasPendingInput());
  EXPECT_EQ(calls.answered, 10);
  receive({});
  EXPECT_EQ(calls.answered, 21) << "the block paused in the turn before, then ten";
  receive({});
  EXPECT_FALSE(session->hasPendingInput());
  EXPECT_EQ(calls.answered, 25);
}

// A stream refused at the cap costs a header block's decoding all the same: it counts among the
// turn's blocks.
TEST_F(H2SessionTest, StreamsRefusedAtTheCapCountAmongATurnsHeaderBlocks) {
  start({.maxOpenStreams = 1, .headerBlocksPerTurn = 4});
  client.request(grpcRequest(kHoldPath), frameMessage(""));
  pump();
  ASSERT_EQ(calls.held.size(), 1u);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 20; ++i)
    ids.push_back(client.request(grpcRequest(kEchoPath), frameMessage("x")));
  receive(client.output());
  EXPECT_TRUE(session->hasPendingInput());
  pump();
  for (const auto id : ids)
    EXPECT_EQ(client.streams[id].reset, NGHTTP2_REFUSED_STREAM) << id;
  EXPECT_EQ(calls.answered, 0);
}

}  // namespace
}  // namespace rpc::test
