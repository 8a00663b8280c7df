// The HTTP/2 + gRPC call layer, driven in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <latch>
#include <mutex>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "connection_fixture.h"
#include "rpc/grpc/wire_text.h"
#include "rpc/loop/worker_threads.h"

namespace rpc::test {
namespace {

using namespace std::chrono_literals;

struct Refusal {
  std::string name;
  std::string path;
  Fields extra;
  std::optional<std::string> body;
  std::string status;
  std::string message;  // as carried in "grpc-message", percent-encoded
  friend void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }
};

class RefusalTest : public ConnectionTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, IsATrailersOnlyAnswerAndReachesNoHandler) {
  bool pluginRan = false;
  addMethod(std::string(kPluginService), "Stop", [&](std::string_view, Responder responder) {
    pluginRan = true;
    responder.reply("");
  });
  start();
  const auto& refusal = GetParam();
  const auto result = call(grpcRequest(refusal.path, refusal.extra), refusal.body);
  ASSERT_EQ(result.blocks.size(), 1u) << "trailers-only";
  EXPECT_TRUE(result.ended);
  EXPECT_EQ(result.data, "") << "no message";
  EXPECT_EQ(result.field(":status"), "200");
  EXPECT_EQ(result.field("content-type"), "application/grpc");
  EXPECT_EQ(result.field("grpc-status"), refusal.status);
  EXPECT_EQ(result.field("grpc-message"), refusal.message);
  EXPECT_FALSE(result.field("grpc-encoding"));
  EXPECT_FALSE(pluginRan);
  EXPECT_EQ(handled, 0);
}

const std::string kStop = "/mozilla.mcpd.plugins.v1.Plugin/Stop";

INSTANTIATE_TEST_SUITE_P(
    AlgorithmOrder, RefusalTest,
    ::testing::Values(
        Refusal{"ExpiredDeadline",
                kStop,
                {{"grpc-timeout", "0S"}},
                frameMessage(""),
                "4",
                "context deadline exceeded"},
        // The deadline comes before the path.
        Refusal{"ExpiredDeadlineBeforePath",
                "nope",
                {{"grpc-timeout", "0m"}},
                frameMessage(""),
                "4",
                "context deadline exceeded"},
        Refusal{"PathWithoutLeadingSlash",
                "mozilla.mcpd.plugins.v1.Plugin/Stop",
                {},
                frameMessage(""),
                "12",
                "malformed method name: \"mozilla.mcpd.plugins.v1.Plugin/Stop\""},
        Refusal{"PathWithoutSecondSlash",
                "/Stop",
                {},
                frameMessage(""),
                "12",
                "malformed method name: \"/Stop\""},
        Refusal{"EmptyPath", "", {}, frameMessage(""), "12", "malformed method name: \"\""},
        // %q escapes, then percent-encoding: "é" stays UTF-8 inside the quotes, '%' and the
        // bytes above 0x7e are encoded.
        Refusal{"PathQuotedAndPercentEncoded",
                "caf\xc3\xa9%\"\\\xff",
                {},
                frameMessage(""),
                "12",
                "malformed method name: \"caf%C3%A9%25\\\"\\\\\\xff\""},
        Refusal{"ServiceInOtherCase",
                "/mozilla.mcpd.plugins.v1.plugin/Stop",
                {},
                frameMessage(""),
                "12",
                "unknown service mozilla.mcpd.plugins.v1.plugin"},
        Refusal{"HealthService",
                "/grpc.health.v1.Health/Check",
                {},
                frameMessage(""),
                "12",
                "unknown service grpc.health.v1.Health"},
        Refusal{"EmptyService", "//Stop", {}, frameMessage(""), "12", "unknown service%20"},
        Refusal{"MethodInOtherCase",
                "/mozilla.mcpd.plugins.v1.Plugin/stop",
                {},
                frameMessage(""),
                "12",
                "unknown method stop for service mozilla.mcpd.plugins.v1.Plugin"},
        // The method table comes before the encoding.
        Refusal{"UnknownServiceBeforeEncoding",
                "/x.Y/Stop",
                {{"grpc-encoding", "gzip"}},
                frameMessage("x", 1),
                "12",
                "unknown service x.Y"},
        Refusal{"UnknownMethodBeforeEncoding",
                "/mozilla.mcpd.plugins.v1.Plugin/Nope",
                {{"grpc-encoding", "gzip"}},
                frameMessage("x", 1),
                "12",
                "unknown method Nope for service mozilla.mcpd.plugins.v1.Plugin"},
        Refusal{"Gzip",
                kStop,
                {{"grpc-encoding", "gzip"}},
                frameMessage("x", 1),
                "12",
                "grpc: Decompressor is not installed for grpc-encoding \"gzip\""},
        Refusal{"TooLarge",
                kStop,
                {},
                prefixOnly(4194305),
                "8",
                "grpc: received message larger than max (4194305 vs. 4194304)"},
        Refusal{"LargestLength",
                kStop,
                {},
                prefixOnly(0xffffffff),
                "8",
                "grpc: received message larger than max (4294967295 vs. 4194304)"},
        Refusal{"CompressedFlag",
                kStop,
                {},
                frameMessage("x", 1),
                "13",
                "grpc: compressed flag set with identity or empty encoding"},
        Refusal{"CompressedFlagWithIdentity",
                kStop,
                {{"grpc-encoding", "identity"}},
                frameMessage("x", 1),
                "13",
                "grpc: compressed flag set with identity or empty encoding"},
        Refusal{"UnknownPayloadFormat",
                kStop,
                {},
                frameMessage("x", 2),
                "13",
                "grpc: received unexpected payload format 2"},
        Refusal{"NoMessage",
                kStop,
                {},
                std::nullopt,
                "13",
                "grpc: received no request message for a unary call"},
        Refusal{"TruncatedMessage",
                kStop,
                {},
                prefixOnly(10) + "abc",
                "13",
                "grpc: received an incomplete request message"},
        Refusal{"TwoMessages",
                kStop,
                {},
                frameMessage("a") + frameMessage("b"),
                "13",
                "grpc: received more than one request message for a unary call"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConnectionTest, ServesIdentityAndNoEncodingAndEchoesTheContentSubtype) {
  start();
  for (const Fields& extra : {Fields{}, Fields{{"grpc-encoding", "identity"}},
                              Fields{{"grpc-encoding", ""}}, Fields{{"grpc-timeout", "1S"}}}) {
    const auto result = echo("hello", extra);
    EXPECT_EQ(result.blocks.size(), 2u);
    EXPECT_EQ(result.data, frameMessage("hello"));
    EXPECT_EQ(result.field(":status"), "200");
    EXPECT_EQ(result.field("content-type"), "application/grpc");
    EXPECT_EQ(result.field("grpc-status"), "0");
    EXPECT_FALSE(result.field("grpc-message"));
    EXPECT_FALSE(result.field("grpc-encoding"));
  }
  auto fields = grpcRequest("/test.Echo/Echo");
  fields[4].second = "application/grpc+proto";
  EXPECT_EQ(call(fields, frameMessage("x")).field("content-type"), "application/grpc+proto");
  EXPECT_EQ(handled, 5);
}

// Requests and answers, one call after another, take their room from the loop's spare buffers
// and give it back, without a byte of one call reaching another.
TEST_F(ConnectionTest, CallsShareTheLoopsBuffersWithoutMixingThem) {
  if (BufferPool::kKeptAtMost == 0) GTEST_SKIP() << "nothing is kept under AddressSanitizer";
  start();
  for (const char c : {'a', 'b', 'c'}) {
    const std::string message(3000 - 1000 * (c - 'a'), c);
    EXPECT_EQ(echo(message).data, frameMessage(message)) << c;
  }
  // The last call's request and answer are both back.
  EXPECT_EQ(buffers->kept(), 2u);
  EXPECT_GE(buffers->lend().bytes().capacity(), 1000u);
}

TEST_F(ConnectionTest, AcceptsAMessageOfExactlyTheLimit) {
  start();
  const auto result = echo(std::string(4194304, 'a'));
  EXPECT_EQ(result.field("grpc-status"), "0");
  EXPECT_EQ(lastRequestSize, 4194304u);
  EXPECT_EQ(result.data.size(), 4194304u + 5);
}

TEST_F(ConnectionTest, RefusesAnOversizedMessageFromItsPrefixAndResetsTheStream) {
  start();
  // Only the prefix is sent, and the stream stays open: the refusal must not wait for the body.
  const auto id = client.request(grpcRequest("/test.Echo/Echo"), prefixOnly(4194305), false);
  pump();
  const auto& result = client.streams[id];
  EXPECT_EQ(result.field("grpc-status"), "8");
  EXPECT_EQ(result.reset, NGHTTP2_NO_ERROR);
  EXPECT_EQ(connection->openCalls(), 0u);
  EXPECT_EQ(echo("still here").field("grpc-status"), "0");
}

TEST_F(ConnectionTest, GzipIsRefusedBeforeTheMessageArrives) {
  start();
  const auto id =
      client.request(grpcRequest("/test.Echo/Echo", {{"grpc-encoding", "gzip"}}), "", false);
  pump();
  EXPECT_EQ(client.streams[id].field("grpc-status"), "12");
  EXPECT_EQ(client.streams[id].reset, NGHTTP2_NO_ERROR);
}

struct ProtocolBreach {
  std::string name;
  Fields fields;
  std::optional<std::string> httpStatus;  // nullopt: the stream is reset with PROTOCOL_ERROR
  std::string message;
  friend void PrintTo(const ProtocolBreach& breach, std::ostream* os) { *os << breach.name; }
};

class ProtocolBreachTest : public ConnectionTest,
                           public ::testing::WithParamInterface<ProtocolBreach> {};

TEST_P(ProtocolBreachTest, IsRefusedBeforeTheChecks) {
  start();
  const auto& breach = GetParam();
  const auto result = call(breach.fields, frameMessage("x"));
  EXPECT_EQ(handled, 0);
  if (!breach.httpStatus) {
    EXPECT_EQ(result.reset, NGHTTP2_PROTOCOL_ERROR);
    EXPECT_TRUE(result.blocks.empty());
  } else {
    EXPECT_EQ(result.field(":status"), breach.httpStatus);
    EXPECT_EQ(result.field("grpc-status"), "13");
    EXPECT_EQ(result.field("grpc-message"), breach.message);
  }
  EXPECT_EQ(echo("next").field("grpc-status"), "0");
}

Fields with(Fields fields, std::size_t index, std::string value) {
  fields[index].second = std::move(value);
  return fields;
}

Fields without(Fields fields, std::string_view name) {
  std::erase_if(fields, [&](const auto& field) { return field.first == name; });
  return fields;
}

const Fields kBase = grpcRequest("/test.Echo/Echo");

INSTANTIATE_TEST_SUITE_P(
    Headers, ProtocolBreachTest,
    ::testing::Values(
        ProtocolBreach{"ContentTypeJson", with(kBase, 4, "application/json"), "415",
                       "invalid gRPC request content-type \"application/json\""},
        ProtocolBreach{"ContentTypeGrpcLookalike", with(kBase, 4, "application/grpcx"), "415",
                       "invalid gRPC request content-type \"application/grpcx\""},
        ProtocolBreach{"ContentTypeMissing", without(kBase, "content-type"), "415",
                       "invalid gRPC request content-type \"\""},
        ProtocolBreach{"MethodGet", with(kBase, 0, "GET"), "405",
                       "invalid gRPC request method \"GET\""},
        ProtocolBreach{"TimeoutWithoutUnit",
                       grpcRequest("/test.Echo/Echo", {{"grpc-timeout", "5"}}), "400",
                       "malformed grpc-timeout: \"5\""},
        ProtocolBreach{"TimeoutTooLong",
                       grpcRequest("/test.Echo/Echo", {{"grpc-timeout", "123456789S"}}), "400",
                       "malformed grpc-timeout: \"123456789S\""},
        ProtocolBreach{"TimeoutNegative", grpcRequest("/test.Echo/Echo", {{"grpc-timeout", "-1S"}}),
                       "400", "malformed grpc-timeout: \"-1S\""},
        ProtocolBreach{"ConnectionField", grpcRequest("/test.Echo/Echo", {{"connection", "close"}}),
                       std::nullopt, ""},
        ProtocolBreach{"TransferEncoding",
                       grpcRequest("/test.Echo/Echo", {{"transfer-encoding", "chunked"}}),
                       std::nullopt, ""},
        ProtocolBreach{"TeNotTrailers", with(kBase, 5, "gzip"), std::nullopt, ""},
        // (nghttp2 lower-cases names on sending, so upper case cannot be tried from here.)
        ProtocolBreach{"BadNameCharacter", grpcRequest("/test.Echo/Echo", {{"x bad", "1"}}),
                       std::nullopt, ""},
        ProtocolBreach{"NewlineInValue", grpcRequest("/test.Echo/Echo", {{"x-v", "a\r\nb"}}),
                       std::nullopt, ""},
        ProtocolBreach{"MissingScheme", without(kBase, ":scheme"), std::nullopt, ""},
        ProtocolBreach{"MissingPath", without(kBase, ":path"), std::nullopt, ""},
        ProtocolBreach{"PseudoAfterRegular",
                       grpcRequest("/test.Echo/Echo", {{":authority", "again"}}), std::nullopt, ""},
        ProtocolBreach{"UnknownPseudo", grpcRequest("/test.Echo/Echo", {{":protocol", "x"}}),
                       std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConnectionTest, ARefusalEndsOnlyItsOwnCall) {
  start();
  // A call left open, waiting for its message, while others on the connection are refused.
  const auto open = client.request(grpcRequest("/test.Echo/Echo"), "", false);
  pump();
  EXPECT_EQ(call(grpcRequest("/nope/x"), frameMessage("")).field("grpc-status"), "12");
  EXPECT_EQ(call(grpcRequest("/test.Echo/Echo"), prefixOnly(5000000)).field("grpc-status"), "8");
  EXPECT_EQ(echo("other").field("grpc-status"), "0");
  client.sendData(open, frameMessage("late"), true);
  pump();
  EXPECT_EQ(client.streams[open].data, frameMessage("late"));
  EXPECT_EQ(client.streams[open].field("grpc-status"), "0");
  EXPECT_FALSE(client.goaway);
}

TEST_F(ConnectionTest, HandlerFailureAndDroppedResponder) {
  addMethod("t.S", "Fail", [](std::string_view, Responder responder) {
    responder.fail({StatusCode::INTERNAL, "grpc: error unmarshalling request: bad 100%"});
  });
  addMethod("t.S", "Drop", [](std::string_view, Responder) {});
  start();
  const auto failed = call(grpcRequest("/t.S/Fail"), frameMessage(""));
  EXPECT_EQ(failed.blocks.size(), 1u);
  EXPECT_EQ(failed.field("grpc-status"), "13");
  EXPECT_EQ(failed.field("grpc-message"), "grpc: error unmarshalling request: bad 100%25");
  const auto dropped = call(grpcRequest("/t.S/Drop"), frameMessage(""));
  EXPECT_EQ(dropped.field("grpc-status"), "2");
}

TEST_F(ConnectionTest, ResponderMovedToAnotherThreadAnswersLater) {
  std::vector<std::thread> threads;
  std::latch go(1);
  addMethod("t.S", "Later", [&](std::string_view request, Responder responder) {
    threads.emplace_back([&go, message = std::string(request), r = std::move(responder)]() mutable {
      go.wait();
      r.reply(message + "!");
    });
  });
  start();
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 20; ++i)
    ids.push_back(client.request(grpcRequest("/t.S/Later"), frameMessage(std::to_string(i))));
  pump();
  EXPECT_EQ(connection->openCalls(), 20u);
  go.count_down();
  for (auto& thread : threads)
    thread.join();
  pump();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(client.streams[ids[i]].data, frameMessage(std::to_string(i) + "!"));
    EXPECT_EQ(client.streams[ids[i]].field("grpc-status"), "0");
  }
  EXPECT_EQ(connection->openCalls(), 0u);
}

TEST_F(ConnectionTest, TurnEndTasksRunOnceTheInputsHandlersHaveAllRunAndTheirAnswersGoWithIt) {
  std::vector<std::pair<Responder, std::string>> held;
  std::vector<std::size_t> heldAtTurnEnd;
  addMethod("t.S", "Batch", [&](std::string_view request, Responder responder) {
    if (held.empty()) {
      EXPECT_TRUE(responder.atTurnEnd([&] {
        heldAtTurnEnd.push_back(held.size());
        for (auto& [r, message] : held)
          r.reply(message + "!");
        held.clear();
      }));
    }
    held.emplace_back(std::move(responder), std::string(request));
  });
  start();
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(client.request(grpcRequest("/t.S/Batch"), frameMessage(std::to_string(i))));
  connection->receive(client.output());
  EXPECT_EQ(heldAtTurnEnd, std::vector<std::size_t>{5});
  // Answered within the turn: nothing was posted, the answers are ready to go.
  EXPECT_FALSE(runPosted());
  std::string out;
  connection->fillOutput(out);
  client.receive(out);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(client.streams[ids[i]].data, frameMessage(std::to_string(i) + "!")) << i;
  EXPECT_EQ(connection->openCalls(), 0u);
}

TEST_F(ConnectionTest, AClientResetDropsTheCallAndItsLateAnswer) {
  std::optional<Responder> kept;
  addMethod("t.S", "Hold",
            [&](std::string_view, Responder responder) { kept = std::move(responder); });
  start();
  const auto id = client.request(grpcRequest("/t.S/Hold"), frameMessage(""));
  pump();
  client.resetStream(id);
  pump();
  EXPECT_EQ(connection->openCalls(), 0u);
  kept->reply("too late");
  pump();
  EXPECT_TRUE(client.streams[id].blocks.empty());
  EXPECT_EQ(echo("fine").field("grpc-status"), "0");
}

TEST_F(ConnectionTest, ResponderOutlivingTheConnectionIsHarmless) {
  std::optional<Responder> kept;
  addMethod("t.S", "Hold",
            [&](std::string_view, Responder responder) { kept = std::move(responder); });
  start();
  client.request(grpcRequest("/t.S/Hold"), frameMessage(""));
  pump();
  connection.reset();
  EXPECT_FALSE(kept->atTurnEnd([] { ADD_FAILURE() << "no turn ends without the connection"; }));
  kept->reply("nobody listens");
  EXPECT_FALSE(kept->atTurnEnd([] { ADD_FAILURE() << "nor without a call"; }));
  kept.reset();
}

TEST_F(ConnectionTest, GracefulShutdownLetsTheCallInFlightFinish) {
  std::optional<Responder> kept;
  addMethod("t.S", "Hold",
            [&](std::string_view, Responder responder) { kept = std::move(responder); });
  start();
  const auto id = client.request(grpcRequest("/t.S/Hold"), frameMessage(""));
  pump();
  connection->shutdown();
  pump();
  ASSERT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway->first, NGHTTP2_NO_ERROR);
  EXPECT_FALSE(connection->finished());
  // A call opened after the GOAWAY is not taken.
  client.request(grpcRequest("/test.Echo/Echo"), frameMessage("new"));
  pump();
  EXPECT_EQ(handled, 0);
  kept->reply("done");
  pump();
  EXPECT_EQ(client.streams[id].field("grpc-status"), "0");
  EXPECT_TRUE(connection->finished());
}

TEST_F(ConnectionTest, GracefulShutdownWithNoCallFinishesAtOnce) {
  start();
  pump();
  connection->shutdown();
  pump();
  EXPECT_TRUE(connection->finished());
}

// Header lists: the count is name + value + 32 per field, the limit 16777216 inclusive.
Fields paddedTo(std::size_t total, std::size_t extraBytes) {
  Fields fields = grpcRequest("/test.Echo/Echo");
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

TEST_F(ConnectionTest, HeaderListAtTheLimitIsServedAndOneByteMoreResetsTheStream) {
  start();
  const auto atLimit = call(paddedTo(16777216, 0), frameMessage("big"));
  EXPECT_EQ(atLimit.field("grpc-status"), "0");
  const auto over = call(paddedTo(16777216, 1), frameMessage("big"));
  EXPECT_TRUE(over.reset.has_value());
  EXPECT_TRUE(over.blocks.empty());
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(echo("after").field("grpc-status"), "0");
  EXPECT_FALSE(client.goaway);
}

TEST_F(ConnectionTest, OneFieldOverNghttp2sCeilingEndsTheConnection) {
  // nghttp2 takes no HPACK string (a name or a value as encoded, Huffman-coded or not) above
  // 64 KiB; one is a connection error. 'v' takes 7 bits in Huffman code.
  start();
  EXPECT_EQ(
      call(grpcRequest("/test.Echo/Echo", {{"x-big", std::string(74000, 'v')}}), frameMessage("ok"))
          .field("grpc-status"),
      "0");
  call(grpcRequest("/test.Echo/Echo", {{"x-big", std::string(76000, 'v')}}), frameMessage("x"));
  ASSERT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway->first, NGHTTP2_COMPRESSION_ERROR);
  EXPECT_TRUE(connection->finished());
}

TEST_F(ConnectionTest, AnnouncesTheHeaderListLimitAndNoStreamLimit) {
  start();
  pump();
  EXPECT_EQ(
      nghttp2_session_get_remote_settings(client.session, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE),
      16777216u);
  EXPECT_EQ(
      nghttp2_session_get_remote_settings(client.session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
      0xffffffffu);
}

// Ping policy.
TEST_F(ConnectionTest, FourPingsBackToBackWithoutACallEndTheConnection) {
  start();
  pump();
  for (int i = 0; i < 3; ++i) {
    client.ping();
    pump();
  }
  EXPECT_FALSE(client.goaway);
  EXPECT_EQ(client.pingAcks, 3);
  client.ping();
  pump();
  EXPECT_EQ(client.pingAcks, 4);
  ASSERT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway->first, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(client.goaway->second, "too_many_pings");
  EXPECT_TRUE(connection->finished());
}

TEST_F(ConnectionTest, APingFloodThatNeverReadsItsGoawayIsClosedAnyway) {
  start();
  pump();
  for (int i = 0; i < 4; ++i)
    client.ping();
  connection->receive(client.output());  // the answer is never taken
  EXPECT_FALSE(connection->wantsRead());
  EXPECT_FALSE(connection->finished());
  now += 20s;
  connection->onTimer();
  EXPECT_TRUE(connection->finished());
}

TEST_F(ConnectionTest, PingsFarEnoughApartAreNoStrikes) {
  start();
  pump();
  for (int i = 0; i < 6; ++i) {
    client.ping();
    pump();
    now += 2h;
  }
  EXPECT_FALSE(client.goaway);
  EXPECT_EQ(client.pingAcks, 6);
}

TEST_F(ConnectionTest, WithACallOpenPingsFiveMinutesApartAreAllowed) {
  start();
  client.request(grpcRequest("/test.Echo/Echo"), "", false);  // open, never answered
  pump();
  for (int i = 0; i < 6; ++i) {
    client.ping();
    pump();
    now += 5min;
  }
  EXPECT_FALSE(client.goaway);
  for (int i = 0; i < 4; ++i) {
    client.ping();
    pump();
    now += 4min;
  }
  ASSERT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway->second, "too_many_pings");
}

TEST_F(ConnectionTest, StrikesReturnToZeroAfterTheServerSentData) {
  start();
  pump();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {  // the first is no strike after data, then two strikes
      client.ping();
      pump();
    }
    EXPECT_EQ(echo("reset").field("grpc-status"), "0");
  }
  EXPECT_FALSE(client.goaway);
  EXPECT_EQ(client.pingAcks, 9);
}

// An answer forgives the strikes before it, not those after: the first PING after it is no strike,
// the three after that are.
TEST_F(ConnectionTest, AnAnswerForgivesOnlyTheStrikesBeforeIt) {
  start();
  EXPECT_EQ(echo("answered").field("grpc-status"), "0");
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(client.goaway) << "after " << i << " pings";
    client.ping();
    pump();
  }
  ASSERT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway->first, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(client.goaway->second, "too_many_pings");
}

// Handshake and keepalive.
TEST_F(ConnectionTest, ClosesWhenThePrefaceDoesNotComeInTime) {
  start({.handshakeTimeout = 120s});
  std::string out;
  connection->fillOutput(out);  // the server's SETTINGS
  EXPECT_FALSE(out.empty());
  now += 119s;
  connection->onTimer();
  EXPECT_FALSE(connection->finished());
  ASSERT_TRUE(connection->nextDeadline());
  EXPECT_EQ(*connection->nextDeadline() - now, 1s);
  // The preface alone is not enough: the client's SETTINGS must follow.
  connection->receive("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  now += 1s;
  connection->onTimer();
  EXPECT_TRUE(connection->finished());
}

TEST_F(ConnectionTest, BadPrefaceOrFirstFrameClosesTheConnection) {
  start();
  connection->receive("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(connection->finished());
}

TEST_F(ConnectionTest, FirstFrameOtherThanSettingsClosesTheConnection) {
  start();
  // Preface, then a PING frame.
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes += std::string("\x00\x00\x08\x06\x00\x00\x00\x00\x00", 9) + std::string(8, '\0');
  connection->receive(bytes);
  std::string out;
  connection->fillOutput(out);
  EXPECT_TRUE(connection->finished());
}

TEST_F(ConnectionTest, KeepalivePingsAfterSilenceAndClosesWithoutAnAnswer) {
  start();
  pump();
  now += 2h - 1s;
  connection->onTimer();
  pump();
  EXPECT_EQ(client.pingsReceived, 0);
  now += 1s;
  connection->onTimer();
  pump();  // the client acknowledges
  EXPECT_EQ(client.pingsReceived, 1);
  now += 20s;
  connection->onTimer();
  EXPECT_FALSE(connection->finished());
  // Another 2 h of silence: a PING nobody answers.
  now += 2h;
  connection->onTimer();
  std::string out;
  connection->fillOutput(out);
  EXPECT_FALSE(out.empty());
  now += 19s;
  connection->onTimer();
  EXPECT_FALSE(connection->finished());
  now += 1s;
  connection->onTimer();
  EXPECT_TRUE(connection->finished());
}

TEST_F(ConnectionTest, ADeadlineRunsFromTheArrivalOfTheHeaderBlock) {
  start();
  clockStep = 1ns;  // each reading of the clock is a nanosecond later than the one before
  const auto expired = call(grpcRequest("/nope/x", {{"grpc-timeout", "1n"}}), frameMessage(""));
  EXPECT_EQ(expired.field("grpc-status"), "4");
  EXPECT_EQ(expired.field("grpc-message"), "context deadline exceeded");
  EXPECT_EQ(echo("in time", {{"grpc-timeout", "10S"}}).field("grpc-status"), "0");
}

// A call behind a header block taken over several turns arrived with the read that brought it:
// the turns it waited count against its deadline.
TEST_F(ConnectionTest, ADeadlineRunsFromTheReadThatBroughtItsHeaderBlockNotTheTurnThatReachedIt) {
  start({.headerBytesPerTurn = 4096});
  pump();
  const auto first =
      client.request(grpcRequest("/test.Echo/Echo", {{"x-a", std::string(3000, 'a')},
                                                     {"x-b", std::string(3000, 'b')},
                                                     {"x-c", std::string(3000, 'c')},
                                                     {"x-d", std::string(3000, 'd')}}),
                     frameMessage("first"));
  const auto timed =
      client.request(grpcRequest("/test.Echo/Echo", {{"grpc-timeout", "1S"}}), frameMessage("t"));
  connection->receive(client.output());
  int turns = 1;
  for (; connection->hasPendingInput() && turns < 100; ++turns) {
    now += 1s;
    connection->receive({});
  }
  EXPECT_GT(turns, 1);
  pump();
  EXPECT_EQ(client.streams[first].field("grpc-status"), "0");
  EXPECT_EQ(client.streams[timed].field("grpc-status"), "4");
  EXPECT_EQ(client.streams[timed].field("grpc-message"), "context deadline exceeded");
  EXPECT_EQ(handled, 1);
}

// Answers nghttp2 cannot send end their call all the same.
TEST_F(ConnectionTest, ARefusalTooLongForOneHeaderBlockIsCutToFit) {
  start();
  // Quoted, each 0xff byte takes four: the message alone is over nghttp2's 64 KiB per block.
  const auto result = call(grpcRequest(std::string(17000, '\xff')), frameMessage(""));
  EXPECT_TRUE(result.ended);
  EXPECT_EQ(result.field("grpc-status"), "12");
  const auto message = result.field("grpc-message").value_or("");
  std::string whole = "malformed method name: \"";
  for (int i = 0; i < 17000; ++i)
    whole += "\\xff";
  EXPECT_TRUE(whole.starts_with(message)) << message.substr(0, 40);
  EXPECT_GT(message.size(), 60000u);
  EXPECT_LT(message.size(), 65536u);
  EXPECT_EQ(connection->openCalls(), 0u);
  EXPECT_EQ(echo("next").field("grpc-status"), "0");
}

TEST_F(ConnectionTest, AnAnswerWhoseHeadersCannotBeSentResetsItsStream) {
  start({.maxSendHeaderBlock = 200});
  auto fields = grpcRequest("/test.Echo/Echo");
  fields[4].second = "application/grpc+" + std::string(300, 'p');  // echoed in the answer
  const auto result = call(fields, frameMessage("x"));
  EXPECT_TRUE(result.blocks.empty());
  EXPECT_EQ(result.reset, NGHTTP2_INTERNAL_ERROR);
  EXPECT_EQ(connection->openCalls(), 0u);
  EXPECT_EQ(echo("next").field("grpc-status"), "0");
  EXPECT_FALSE(client.goaway);
}

TEST_F(ConnectionTest, OutOfMemoryWhileAnsweringClosesTheConnection) {
  std::optional<Responder> kept;
  addMethod("t.S", "Hold",
            [&](std::string_view, Responder responder) { kept = std::move(responder); });
  start({}, failingMemory.get());
  const auto id = client.request(grpcRequest("/t.S/Hold"), frameMessage(""));
  pump();
  ASSERT_TRUE(kept);
  failingMemory.failing = true;
  kept->reply("answer");
  failingMemory.failing = false;
  EXPECT_TRUE(connection->finished());
  pump();
  EXPECT_TRUE(client.streams[id].blocks.empty());
}

// Memory that runs out in a handler ends its call alone; the connection goes on.
TEST_F(ConnectionTest, OutOfMemoryInAHandlerEndsThatCallAlone) {
  std::optional<Responder> kept;
  addMethod("t.S", "Lost", [](std::string_view, Responder) { throw std::bad_alloc(); });
  addMethod("t.S", "HandedOn", [&](std::string_view, Responder responder) {
    kept = std::move(responder);
    throw std::bad_alloc();
  });
  start();
  const auto lost = call(grpcRequest("/t.S/Lost"), frameMessage(""));
  EXPECT_EQ(lost.field("grpc-status"), "2");
  EXPECT_EQ(lost.field("grpc-message"), "the call ended without an answer");
  const auto handedOn = call(grpcRequest("/t.S/HandedOn"), frameMessage(""));
  EXPECT_EQ(handedOn.reset, NGHTTP2_INTERNAL_ERROR);
  kept->reply("late");  // nothing more is sent for the stream
  pump();
  EXPECT_EQ(echo("still served").field("grpc-status"), "0");
  EXPECT_FALSE(client.goaway);
}

TEST_F(ConnectionTest, ALargeRequestIsHandledOffTheLoop) {
  WorkerThreads workers(1);
  offLoop = [&](const auto& queue, base::MoveOnlyTask task) {
    workers.post(queue, std::move(task));
  };
  std::thread::id ranOn;
  bool hadATurn = true;
  addMethod("t.S", "Size", [&](std::string_view request, Responder responder) {
    ranOn = std::this_thread::get_id();
    hadATurn = responder.atTurnEnd([] {});
    std::string answer = responder.buffer();  // the loop's spare buffers stay the loop's
    answer.assign(std::to_string(request.size()));
    responder.reply(std::move(answer));
  });
  start({.offLoopMessageSize = 1000});
  const auto small = call(grpcRequest("/t.S/Size"), frameMessage(std::string(1000, 's')));
  EXPECT_EQ(small.data.substr(5), "1000");
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(hadATurn);
  const auto id = client.request(grpcRequest("/t.S/Size"), frameMessage(std::string(1001, 'l')));
  for (int round = 0; round < 100 && !client.streams[id].ended; ++round) {
    pump();
    workers.drain();
  }
  EXPECT_EQ(client.streams[id].data.substr(5), "1001");
  EXPECT_EQ(client.streams[id].field("grpc-status"), "0");
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(hadATurn) << "a handler off the loop has no turn to join";
}

// Memory that runs out in a handler off the loop ends its call alone, as on the loop: the call
// gets UNKNOWN, no fault reaches the loop, and the connection and its threads go on.
TEST_F(ConnectionTest, OutOfMemoryOffTheLoopEndsThatCallAlone) {
  WorkerThreads workers(1);
  offLoop = [&](const auto& queue, base::MoveOnlyTask task) {
    workers.post(queue, std::move(task));
  };
  addMethod("t.S", "Lost", [](std::string_view, Responder) { throw std::bad_alloc(); });
  start({.offLoopMessageSize = 1000});
  const auto untilEnded = [&](std::int32_t id) {
    for (int round = 0; round < 100 && !client.streams[id].ended; ++round) {
      pump();
      workers.drain();
    }
    return client.streams[id];
  };
  StreamResult lost;
  EXPECT_NO_THROW(lost = untilEnded(client.request(grpcRequest("/t.S/Lost"),
                                                   frameMessage(std::string(2000, 'l')))));
  EXPECT_EQ(lost.field("grpc-status"), "2");
  EXPECT_EQ(lost.field("grpc-message"), "the call ended without an answer");
  const std::string large(2000, 'e');
  StreamResult next;
  EXPECT_NO_THROW(
      next = untilEnded(client.request(grpcRequest("/test.Echo/Echo"), frameMessage(large))));
  EXPECT_EQ(next.field("grpc-status"), "0");
  EXPECT_EQ(next.data, frameMessage(large));
  EXPECT_FALSE(client.goaway);
}

// Any other exception from a handler is a fault that ends serving: on the loop it leaves
// receive(), off the loop it is rethrown by the task it posts to the loop.
TEST_F(ConnectionTest, AHandlersFaultOffTheLoopEndsServingAsOnTheLoop) {
  WorkerThreads workers(1);
  offLoop = [&](const auto& queue, base::MoveOnlyTask task) {
    workers.post(queue, std::move(task));
  };
  addMethod("t.S", "Fault", [](std::string_view, Responder) { throw std::logic_error("a bug"); });
  start({.offLoopMessageSize = 1000});
  client.request(grpcRequest("/t.S/Fault"), frameMessage("on the loop"));
  EXPECT_THROW(connection->receive(client.output()), std::logic_error);
  client.request(grpcRequest("/t.S/Fault"), frameMessage(std::string(2000, 'f')));
  connection->receive(client.output());
  workers.drain();
  try {
    while (runPosted()) {
    }
    ADD_FAILURE() << "the fault off the loop did not reach the loop";
  } catch (const std::logic_error& fault) {
    EXPECT_STREQ(fault.what(), "a bug");
  }
}

}  // namespace
}  // namespace rpc::test

namespace rpc::test {
namespace {

TEST_F(ConnectionTest, StopsReadingWhileAnswersPileUpUnsent) {
  start({.headerBlocksPerTurn = 10000});  // all of them in one turn
  pump();
  // Thousands of refused calls whose answers nobody takes: the connection asks for no more input
  // until its output has been taken.
  for (int i = 0; i < 5000; ++i)
    client.request(grpcRequest("/no/such"), std::nullopt);
  connection->receive(client.output());
  EXPECT_FALSE(connection->wantsRead());
  std::string out;
  while (true) {
    out.clear();
    connection->fillOutput(out);
    if (out.empty()) break;
    client.receive(out);
  }
  EXPECT_TRUE(connection->wantsRead());
  EXPECT_EQ(client.streams.size(), 5000u);
}

}  // namespace
}  // namespace rpc::test

// Stream states (RFC 9113 §5.1, §5.1.1, §6.1, §8.1.1), sent as raw frames.
namespace rpc::test {
namespace {

using raw::call;
using raw::data;
using raw::headers;
using raw::rstStream;

const std::string kEchoPath = "/test.Echo/Echo";
const std::string kHoldPath = "/t.S/Hold";  // answered only when the test says so
const std::string kNopePath = "/nope/x";    // refused: unknown service
constexpr std::uint8_t kEndHeaders = NGHTTP2_FLAG_END_HEADERS;
constexpr std::uint8_t kEndStream = NGHTTP2_FLAG_END_STREAM;
const Fields kTrailers = {{"x-trailer", "t"}};

using StreamCodes = std::vector<std::pair<std::int32_t, std::uint32_t>>;
using StreamStatuses = std::vector<std::pair<std::int32_t, std::string>>;

struct StreamRule {
  std::string name;
  // Written one after another; the server's answer to each is read before the next.
  std::vector<std::string> sends;
  // What the server answers the last of them: a connection error with this code, or none and
  // then a new call on stream `next` is served.
  std::optional<std::uint32_t> goaway;
  StreamCodes resets;       // RST_STREAMs, in order
  StreamStatuses statuses;  // grpc-status of the answers
  std::int32_t next = 101;
  friend void PrintTo(const StreamRule& rule, std::ostream* os) { *os << rule.name; }
};

class StreamStateTest : public ConnectionTest, public ::testing::WithParamInterface<StreamRule> {
 protected:
  void SetUp() override {
    addMethod("t.S", "Hold", [this](std::string_view, Responder responder) {
      held.push_back(std::move(responder));
    });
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

  std::vector<Responder> held;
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
    EXPECT_TRUE(connection->finished());
    return;
  }
  // Late answers of held calls go nowhere once their streams are gone.
  for (auto& responder : held)
    responder.reply("late");
  const auto after = exchange(raw::call(rule.next, kEchoPath));
  EXPECT_EQ(statusesIn(after), (StreamStatuses{{rule.next, "0"}}));
  EXPECT_FALSE(goawayIn(after));
}

// A trailers-only refusal while the client still sends: the server resets the stream
// (NO_ERROR) once the answer is out.
const std::string kRefusedWhileSending = headers(1, grpcRequest(kNopePath));
// Trailers with a pseudo-field: the server resets the stream (PROTOCOL_ERROR); the client had
// ended its side with them.
const std::string kBadTrailers =
    call(1, kEchoPath, {}, true) + headers(1, {{":path", "/x"}}, kEndHeaders | kEndStream);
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
                   {call(1, kHoldPath), data(1, "x")},
                   {},
                   {{1, NGHTTP2_STREAM_CLOSED}}},
        StreamRule{"DataAfterEndStreamInOneWrite",
                   {call(1, kHoldPath) + data(1, "x")},
                   {},
                   {{1, NGHTTP2_STREAM_CLOSED}}},
        StreamRule{"DataAfterClientReset",
                   {headers(1, grpcRequest(kEchoPath)) + rstStream(1), data(1, "x")},
                   {},
                   {{1, NGHTTP2_STREAM_CLOSED}}},
        StreamRule{"DataAfterBothSidesClosed",
                   {call(1, kEchoPath), data(1, "x")},
                   {},
                   {{1, NGHTTP2_STREAM_CLOSED}}},
        StreamRule{"WellPaddedDataAfterBothSidesClosed",
                   {call(1, kEchoPath), data(1, "xy", 0, std::uint8_t{2})},
                   {},
                   {{1, NGHTTP2_STREAM_CLOSED}}},
        StreamRule{"DataOnASkippedStream",
                   {call(5, kEchoPath), data(3, "x")},
                   {},
                   {{3, NGHTTP2_STREAM_CLOSED}}},
        // HEADERS on a stream the client closed: connection error STREAM_CLOSED.
        StreamRule{"HeadersAfterEndStream",
                   {call(1, kHoldPath), headers(1, kTrailers, kEndHeaders | kEndStream)},
                   NGHTTP2_STREAM_CLOSED},
        StreamRule{"HeadersAfterClientReset",
                   {headers(1, grpcRequest(kEchoPath)) + rstStream(1),
                    headers(1, kTrailers, kEndHeaders | kEndStream)},
                   NGHTTP2_STREAM_CLOSED},
        StreamRule{"HeadersAfterBothSidesClosed",
                   {call(1, kEchoPath), call(1, kEchoPath)},
                   NGHTTP2_STREAM_CLOSED},
        // Frames on a stream the server reset are ignored.
        StreamRule{"DataAndTrailersAfterARefusalsReset",
                   {kRefusedWhileSending,
                    data(1, kMessage) + headers(1, kTrailers, kEndHeaders | kEndStream)}},
        StreamRule{"DataAfterAResetQueuedOnAClosedSide",
                   {kBadTrailers + data(1, "x")},
                   {},
                   {{1, NGHTTP2_PROTOCOL_ERROR}}},
        StreamRule{"HeadersAfterAResetQueuedOnAClosedSide",
                   {kBadTrailers + headers(1, kTrailers, kEndHeaders | kEndStream)},
                   {},
                   {{1, NGHTTP2_PROTOCOL_ERROR}}},
        StreamRule{"DataAndHeadersAfterAResetSent",
                   {kBadTrailers, data(1, "x") + headers(1, kTrailers, kEndHeaders | kEndStream)}},
        StreamRule{"MoreAfterAStreamClosedReset",
                   {call(1, kEchoPath), data(1, "x"),
                    data(1, "y") + headers(1, kTrailers, kEndHeaders | kEndStream)}},
        // A new stream's identifier must be greater than all the client used.
        StreamRule{"HeadersOnASkippedLowerStream",
                   {call(5, kEchoPath), call(3, kEchoPath)},
                   NGHTTP2_PROTOCOL_ERROR},
        StreamRule{"HeadersOnASkippedLowerStreamInOneWrite",
                   {call(5, kEchoPath) + call(3, kEchoPath)},
                   NGHTTP2_PROTOCOL_ERROR},
        StreamRule{"HeadersOnTheFirstStreamWhenTheClientBeganHigher",
                   {call(3, kEchoPath), call(1, kEchoPath)},
                   NGHTTP2_PROTOCOL_ERROR},
        // A frame malformed in itself is a connection error whatever its stream's state.
        StreamRule{"BadPaddingOnAnOpenStream",
                   {headers(1, grpcRequest(kEchoPath)), kBadPadding},
                   NGHTTP2_PROTOCOL_ERROR},
        StreamRule{"BadPaddingOnAHalfClosedStream",
                   {call(1, kHoldPath), kBadPadding},
                   NGHTTP2_PROTOCOL_ERROR},
        StreamRule{
            "BadPaddingOnAClosedStream", {call(1, kEchoPath), kBadPadding}, NGHTTP2_PROTOCOL_ERROR},
        StreamRule{"BadPaddingOnAStreamTheServerReset",
                   {kRefusedWhileSending, kBadPadding},
                   NGHTTP2_PROTOCOL_ERROR},
        StreamRule{"BadPaddingOnAnUnknownStream", {kBadPadding}, NGHTTP2_PROTOCOL_ERROR},
        StreamRule{"PaddedWithoutPayload",
                   {call(1, kEchoPath), raw::frame(NGHTTP2_DATA, NGHTTP2_FLAG_PADDED, 1)},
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
TEST_F(ConnectionTest, IgnoredDataIsCreditedToTheConnectionWindow) {
  std::optional<Responder> kept;
  addMethod("t.S", "Hold",
            [&](std::string_view, Responder responder) { kept = std::move(responder); });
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
  ASSERT_TRUE(kept);
  kept->reply("late");
  EXPECT_TRUE(exchange("").empty());
}

// A turn that pauses inside a header block hands back what it did not take, so that the frame
// heads after the block are still found and judged: DATA on a stream whose side the client ended
// is a stream error, not a connection error nghttp2 would make of it.
TEST_F(ConnectionTest, FramesAfterATurnsPauseInAHeaderBlockAreStillJudged) {
  std::optional<Responder> kept;
  addMethod("t.S", "Hold",
            [&](std::string_view, Responder responder) { kept = std::move(responder); });
  start({.headerBytesPerTurn = 4096});
  exchange(std::string(raw::kPreface) + raw::settings());
  exchange(raw::call(1, kHoldPath));
  ASSERT_TRUE(kept);
  const Fields large = {{"x-a", std::string(3000, 'a')},
                        {"x-b", std::string(3000, 'b')},
                        {"x-c", std::string(3000, 'c')},
                        {"x-d", std::string(3000, 'd')}};
  connection->receive(headers(3, grpcRequest(kEchoPath, large)) + data(1, "x"));
  ASSERT_TRUE(connection->hasPendingInput()) << "the block on stream 3 takes more than one turn";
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

// The streams the server reset are remembered up to a bound; past it the oldest reads as closed
// by the client.
TEST_F(ConnectionTest, RemembersOnlyTheMostRecentResets) {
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

}  // namespace
}  // namespace rpc::test

namespace rpc::test {
namespace {

constexpr std::size_t kKib = 1024;

// What one connection holds stays bounded whatever its client sends.
TEST_F(ConnectionTest, StreamsBeyondTheCapAreRefusedAndTheCapFreesAsCallsEnd) {
  std::vector<Responder> kept;
  addMethod("t.S", "Hold",
            [&](std::string_view, Responder responder) { kept.push_back(std::move(responder)); });
  start({.maxOpenStreams = 3});
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(client.request(grpcRequest("/t.S/Hold"), frameMessage("")));
  pump();
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(client.streams[ids[3]].reset, NGHTTP2_REFUSED_STREAM);
  EXPECT_TRUE(client.streams[ids[3]].blocks.empty());
  kept.front().reply("done");
  pump();
  EXPECT_EQ(client.streams[ids[0]].field("grpc-status"), "0");
  EXPECT_EQ(echo("room again").field("grpc-status"), "0");
  EXPECT_FALSE(client.goaway);
}

// The walks of a connection's open streams that SETTINGS frames cause come out of its own
// allowance, then out of the one all connections share; a connection with few streams costs
// neither.
TEST_F(ConnectionTest, SettingsOverManyStreamsDrawOnTheirOwnAllowanceThenTheServers) {
  streamWork = std::make_shared<RateLimit>(500, 10, now);
  start();
  pump();
  const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535};
  for (int i = 0; i < 20; ++i) {  // with a few streams open: free
    client.request(grpcRequest("/test.Echo/Echo"), std::nullopt, false);
    ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &entry, 1), 0);
  }
  pump();
  EXPECT_FALSE(client.goaway);
  for (int i = 0; i < 180; ++i)
    client.request(grpcRequest("/test.Echo/Echo"), std::nullopt, false);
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
TEST_F(ConnectionTest, AConnectionWithinItsOwnAllowanceIsNotRefusedForOthersWalks) {
  streamWork = std::make_shared<RateLimit>(500, 10, now);
  const auto othersDrain = [this] {
    for (int i = 0; i < 1000 && streamWork->take(now, 1); ++i) {
    }
  };
  std::vector<Responder> kept;
  addMethod("t.S", "Hold",
            [&](std::string_view, Responder responder) { kept.push_back(std::move(responder)); });
  start();
  for (int i = 0; i < 150; ++i)
    client.request(grpcRequest("/t.S/Hold"), frameMessage(""));
  pump();
  ASSERT_EQ(kept.size(), 150u);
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

TEST_F(ConnectionTest, ASettingsFloodEndsTheConnection) {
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
  EXPECT_TRUE(connection->finished());
}

// A client that opens with the whole SETTINGS burst (its first SETTINGS and 99 more), then sends
// one every `every` on its own clock, for half a minute of the hand-moved one. The server gets to
// the opening `late`: accepted behind other connections, or, `inTurns`, read on time but taken
// in a later turn, behind a header block longer than a turn's share.
struct SettingsPace {
  std::string name;
  std::chrono::nanoseconds every;
  std::chrono::milliseconds late;
  bool inTurns;
  bool closed;
  friend void PrintTo(const SettingsPace& c, std::ostream* os) { *os << c.name; }
};

class SettingsPaceTest : public ConnectionTest,
                         public ::testing::WithParamInterface<SettingsPace> {};

TEST_P(SettingsPaceTest, OnlyAClientAboveTheRateIsClosed) {
  const SettingsPace& c = GetParam();
  const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535};
  const TimePoint sent = now;
  std::string opening;
  if (c.inTurns) {
    client.request(grpcRequest("/test.Echo/Echo", {{"x-a", std::string(3000, 'a')},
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
  connection->receive(opening);
  if (c.inTurns) {
    ASSERT_TRUE(connection->hasPendingInput());
    now += c.late;  // the other connections' turns
    while (connection->hasPendingInput())
      connection->receive({});
  }
  pump();
  const auto paced = 30s / c.every;
  for (std::int64_t k = 1; k <= paced && !client.goaway; ++k) {
    // What the client sent while the server was not yet there is read at once.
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

TEST_F(ConnectionTest, InterleavedMessagesOverTheRequestBudgetAllComplete) {
  // Sixteen messages of 100 KiB against a budget of 64 KiB: only the focus stream gets window
  // past it, and one after the other they all complete.
  start({.requestBudget = 64 * kKib,
         .requestLimit = 1024 * kKib,
         .streamWindow = 32 * 1024,
         .connectionWindow = 128 * 1024});
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 16; ++i)
    ids.push_back(
        client.request(grpcRequest("/test.Echo/Echo"), frameMessage(std::string(100 * kKib, 'm'))));
  pump();
  for (const auto id : ids) {
    EXPECT_EQ(client.streams[id].field("grpc-status"), "0") << id;
    EXPECT_FALSE(client.streams[id].reset) << id;
  }
  EXPECT_EQ(handled, 16);
}

TEST_F(ConnectionTest, MessagesThatNeverCompleteAreRefusedPastTheHardLimit) {
  // Messages count by the memory they take: 100 KiB of one takes 128 KiB, so the limit keeps two
  // of them with room for a small call.
  start({.requestBudget = 64 * kKib,
         .requestLimit = 320 * kKib,
         .streamWindow = 128 * 1024,
         .connectionWindow = 1024 * 1024});
  // Each announces 1 MiB and sends 100 KiB of it, then nothing.
  const int refused = refusedOfIncomplete(8, 100 * kKib);
  EXPECT_GE(refused, 4) << "at most about 256 KiB is kept";
  EXPECT_LT(refused, 8) << "the focus is kept";
  EXPECT_EQ(echo("still served").field("grpc-status"), "0");
}

// What a refused stream sent is given back to the connection's window: else refused streams
// would use the window up, and nothing more could come on the connection.
TEST_F(ConnectionTest, ARefusedStreamsDataIsGivenBackToTheConnectionWindow) {
  // A message counts by the memory it takes: 64 KiB from its prefix on. The hard limit leaves
  // room for one of them and a small call, which without spare buffers takes only its own size.
  buffers = nullptr;
  start({.requestBudget = 1 * kKib, .requestLimit = 72 * kKib, .connectionWindow = 65535});
  // Each announces 1 MiB and sends 6000 bytes of it, then nothing: the first is the focus, each
  // one after it takes the buffered bytes past the hard limit, and the twelve refused send more
  // than the connection window.
  const int refused = refusedOfIncomplete(13, 6000);
  EXPECT_EQ(refused, 12);
  EXPECT_EQ(echo("still served").field("grpc-status"), "0");
}

TEST_F(ConnectionTest, RunningCallsHoldTheirRequestsAgainstTheHeldBound) {
  std::vector<Responder> kept;
  addMethod("t.S", "Hold",
            [&](std::string_view, Responder responder) { kept.push_back(std::move(responder)); });
  // With the default 64 KiB windows nghttp2 credits back once half of one is used.
  start({.maxHeldAnswerBytes = 1000, .streamWindow = 65535, .connectionWindow = 65535});
  pump();
  // The first request, credited at once, leaves too little window for a third; the second, held
  // back while the first runs, would have made the WINDOW_UPDATE that lets the third come.
  for (int i = 0; i < 3; ++i) {
    client.request(grpcRequest("/t.S/Hold"), frameMessage(std::string(30000, 'r')));
    pump();
  }
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_TRUE(connection->wantsRead()) << "the client's WINDOW_UPDATEs must still be read";
  kept[0].reply("");
  pump();
  EXPECT_EQ(kept.size(), 2u) << "the second still holds its request";
  kept[1].reply("");
  pump();
  EXPECT_EQ(kept.size(), 3u);
}

// Answers once sent no longer count against what the connection holds, short ones (copied into
// nghttp2's frame at once) and longer ones (copied out when their frame goes) alike: else the
// connection would soon credit no more window, and a large request would never complete.
class SentAnswersTest : public ConnectionTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SentAnswersTest, ReleaseWhatTheyHeld) {
  start({.maxHeldAnswerBytes = 1000, .streamWindow = 65535, .connectionWindow = 65535});
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(echo(std::string(GetParam(), 's')).field("grpc-status"), "0") << i;
  const std::string large(100 * kKib, 'L');
  const auto result = echo(large);
  EXPECT_EQ(result.field("grpc-status"), "0");
  EXPECT_EQ(result.data.size(), large.size() + 5);
  EXPECT_TRUE(result.data == frameMessage(large));
}

INSTANTIATE_TEST_SUITE_P(ShortAndLonger, SentAnswersTest, ::testing::Values(100, 5000));

TEST_F(ConnectionTest, RefusalsPastTheHeldBoundPauseReading) {
  start({.maxHeldAnswerBytes = 1000, .headerBlocksPerTurn = 64});  // all of them in one turn
  pump();
  // Refusals quoting a long path, to a client that does not read them.
  for (int i = 0; i < 20; ++i)
    client.request(grpcRequest(std::string(200, 'p')), std::nullopt);
  connection->receive(client.output());
  EXPECT_FALSE(connection->wantsRead());
  std::string out;
  connection->fillOutput(out);
  client.receive(out);
  EXPECT_TRUE(connection->wantsRead());
}

// The process as a whole past its limit: the other connections (one share here) hold it all.
TEST_F(ConnectionTest, PastTheProcessLimitAConnectionIsRefusedWhatWouldTakeItOverItsShare) {
  budget = std::make_shared<ProcessBudget>(ProcessBudget::Limits{1024 * kKib, 200 * kKib});
  ProcessBudget::Share others(budget);
  start({.streamWindow = 128 * 1024, .connectionWindow = 1024 * 1024});
  others.set(2048 * kKib);
  EXPECT_EQ(echo("served").field("grpc-status"), "0") << "a connection holding little";
  // Each announces 1 MiB and sends 100 KiB of it (128 KiB of memory): past its share, the
  // connection is refused what comes.
  const int refused = refusedOfIncomplete(4, 100 * kKib);
  EXPECT_GE(refused, 2);
  EXPECT_LT(refused, 4);
  EXPECT_EQ(echo("still served").field("grpc-status"), "0");
  others.set(0);
  const auto id = client.request(grpcRequest("/test.Echo/Echo"),
                                 prefixOnly(1 << 20) + std::string(100 * kKib, 'x'), false);
  pump();
  EXPECT_FALSE(client.streams[id].reset) << "the pressure is gone";
}

TEST_F(ConnectionTest, PastTheProcessLimitRefusalsOverTheShareOfAConnectionPauseItsReading) {
  budget = std::make_shared<ProcessBudget>(ProcessBudget::Limits{1024 * kKib, 10 * kKib});
  ProcessBudget::Share others(budget);
  start({.headerBlocksPerTurn = 64});  // all of them in one turn
  pump();
  others.set(2048 * kKib);
  // Refusals of about 4 KiB each: past the share after three (streams count 1 KiB each).
  for (int i = 0; i < 20; ++i)
    client.request(grpcRequest(std::string(4000, 'p')), std::nullopt);
  connection->receive(client.output());
  EXPECT_FALSE(connection->wantsRead());
  others.set(0);
  EXPECT_TRUE(connection->wantsRead()) << "the pressure is gone";
  others.set(2048 * kKib);
  std::string out;
  connection->fillOutput(out);
  client.receive(out);
  EXPECT_TRUE(connection->wantsRead()) << "its refusals are out";
}

TEST_F(ConnectionTest, HeaderBytesAreTakenInTurns) {
  start({.headerBytesPerTurn = 4096});
  pump();
  // Two of these fields make a turn.
  client.request(grpcRequest("/test.Echo/Echo", {{"x-a", std::string(3000, 'a')},
                                                 {"x-b", std::string(3000, 'b')},
                                                 {"x-c", std::string(3000, 'c')},
                                                 {"x-d", std::string(3000, 'd')}}),
                 frameMessage("turns"));
  connection->receive(client.output());
  EXPECT_TRUE(connection->hasPendingInput());
  EXPECT_FALSE(connection->wantsRead());
  EXPECT_EQ(handled, 0);
  connection->receive({});
  EXPECT_TRUE(connection->hasPendingInput()) << "about 4 KiB a turn";
  EXPECT_EQ(handled, 0);
  connection->receive({});
  EXPECT_FALSE(connection->hasPendingInput());
  EXPECT_EQ(handled, 1);
}

// Small header blocks are cheap in bytes but each opens a stream: they are taken in turns too.
TEST_F(ConnectionTest, HeaderBlocksAreTakenInTurns) {
  start({.headerBlocksPerTurn = 10});
  std::string calls = std::string(raw::kPreface) + raw::settings();
  for (int i = 0; i < 25; ++i)
    calls += raw::call(2 * i + 1, "/test.Echo/Echo");
  connection->receive(calls);
  EXPECT_TRUE(connection->hasPendingInput());
  EXPECT_EQ(handled, 10);
  connection->receive({});
  EXPECT_EQ(handled, 21) << "the block paused in the turn before, then ten";
  connection->receive({});
  EXPECT_FALSE(connection->hasPendingInput());
  EXPECT_EQ(handled, 25);
}

// A stream refused at the cap costs a header block's decoding all the same: it counts among the
// turn's blocks.
TEST_F(ConnectionTest, StreamsRefusedAtTheCapCountAmongATurnsHeaderBlocks) {
  std::optional<Responder> kept;
  addMethod("t.S", "Hold",
            [&](std::string_view, Responder responder) { kept = std::move(responder); });
  start({.maxOpenStreams = 1, .headerBlocksPerTurn = 4});
  client.request(grpcRequest("/t.S/Hold"), frameMessage(""));
  pump();
  ASSERT_TRUE(kept);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 20; ++i)
    ids.push_back(client.request(grpcRequest("/test.Echo/Echo"), frameMessage("x")));
  connection->receive(client.output());
  EXPECT_TRUE(connection->hasPendingInput());
  pump();
  for (const auto id : ids)
    EXPECT_EQ(client.streams[id].reset, NGHTTP2_REFUSED_STREAM) << id;
  EXPECT_EQ(handled, 0);
}

}  // namespace
}  // namespace rpc::test

// Memory held for a client: an answer counts what it keeps until it has gone, a connection whose
// client does not take its answers is refused new streams and then closed, and a connection within
// its share completes its calls while the process as a whole is past its limit.
namespace rpc::test {
namespace {

const std::string kEchoFromPath = "/t.S/EchoFrom";  // answers with the request itself
constexpr std::size_t kMib = 1024 * kKib;

std::string settingsOf(std::uint16_t id, std::uint32_t value) {
  const std::string payload{static_cast<char>(id >> 8),     static_cast<char>(id),
                            static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                            static_cast<char>(value >> 8),  static_cast<char>(value)};
  return raw::frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_NONE, 0, payload);
}

std::string windowUpdate(std::int32_t streamId, std::uint32_t increment) {
  const std::string payload{static_cast<char>(increment >> 24), static_cast<char>(increment >> 16),
                            static_cast<char>(increment >> 8), static_cast<char>(increment)};
  return raw::frame(NGHTTP2_WINDOW_UPDATE, NGHTTP2_FLAG_NONE, streamId, payload);
}

// A call whose message is `size` bytes, in DATA frames of the largest size.
std::string callOfSize(std::int32_t streamId, const std::string& path, std::size_t size) {
  std::string out = raw::headers(streamId, grpcRequest(path));
  const std::string message = frameMessage(std::string(size, 'q'));
  constexpr std::size_t kFrame = 16384;
  for (std::size_t at = 0; at < message.size(); at += kFrame) {
    const bool last = at + kFrame >= message.size();
    out += raw::data(streamId, std::string_view(message).substr(at, kFrame),
                     last ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE);
  }
  return out;
}

std::size_t dataOn(const std::vector<RawFrame>& frames, std::int32_t streamId) {
  std::size_t bytes = 0;
  for (const auto& frame : frames)
    if (frame.type == NGHTTP2_DATA && frame.streamId == streamId) bytes += frame.payload.size();
  return bytes;
}

std::optional<std::pair<std::uint32_t, std::string>> goawayOf(const std::vector<RawFrame>& frames) {
  for (const auto& frame : frames)
    if (frame.type == NGHTTP2_GOAWAY) return std::pair(frame.code(), frame.payload.substr(8));
  return std::nullopt;
}

class HeldMemoryTest : public ConnectionTest {
 protected:
  static constexpr std::size_t kMessage = 40000;

  HeldMemoryTest() {
    addMethod("t.S", "EchoFrom", [](std::string_view request, Responder responder) {
      const std::array<EchoedBytes, 1> echoed{{{0, request}}};
      responder.reply({}, echoed);
    });
  }

  // A raw client whose streams' windows stop one byte short of each echoed answer, with room on
  // the connection for all of them.
  void open(ServerOptions options) {
    start(options);
    exchange(std::string(raw::kPreface) +
             settingsOf(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kMessage + 5 - 1) +
             windowUpdate(0, 1 << 30));
  }

  // Echoed calls on `streams`, each answered but for its last byte.
  void holdAnswers(std::initializer_list<std::int32_t> streams) {
    for (const auto id : streams) {
      const auto frames = exchange(callOfSize(id, kEchoFromPath, kMessage));
      ASSERT_EQ(dataOn(frames, id), kMessage + 5 - 1) << id;
    }
  }

  // The clock past the answers' deadline, and what the connection then sends.
  std::vector<RawFrame> afterTheDeadline() {
    now += ServerOptions{}.heldAnswersTimeout + 1s;
    connection->onTimer();
    return exchange({});
  }

  std::shared_ptr<ProcessBudget> process = std::make_shared<ProcessBudget>(
      ProcessBudget::Limits{.budget = 1024 * kKib, .share = 50 * kKib});
};

TEST_F(HeldMemoryTest, AnAnswerOneByteShortCountsItsWholeBufferAndItsKeptRequest) {
  budget = process;
  open({});
  holdAnswers({1});
  EXPECT_GE(budget->held(), kMessage + kKib) << "the request it echoes, and the stream";
  const auto last = exchange(windowUpdate(1, 1));
  EXPECT_EQ(dataOn(last, 1), 1u);
  EXPECT_EQ(budget->held(), 0u) << "all given back once it went";
}

TEST_F(HeldMemoryTest, AConnectionOverItsBoundIsRefusedNewStreamsThenClosed) {
  open({.maxHeldAnswerBytes = 100 * kKib});
  holdAnswers({1, 3, 5});  // 120000 bytes of requests kept: past the bound
  const auto refused = exchange(callOfSize(7, kEchoFromPath, 10));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].type, NGHTTP2_RST_STREAM);
  EXPECT_EQ(refused[0].code(), NGHTTP2_REFUSED_STREAM);
  ASSERT_TRUE(connection->nextDeadline());
  EXPECT_LE(*connection->nextDeadline(), now + ServerOptions{}.heldAnswersTimeout);
  EXPECT_FALSE(goawayOf(exchange({})));
  const auto goaway = goawayOf(afterTheDeadline());
  ASSERT_TRUE(goaway);
  EXPECT_EQ(goaway->first, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(goaway->second, "answers_not_taken");
  EXPECT_TRUE(connection->finished());
}

// With the process past its limit, a connection whose answers hold more than its share goes unless
// its client takes one of them whole before each deadline.
TEST_F(HeldMemoryTest, PastTheProcessLimitAConnectionOverItsShareGoesOnlyWhileItsClientTakesNone) {
  struct Case {
    const char* name;
    bool pressed;      // the others hold the process past its limit
    bool takeOne;      // the client takes one answer whole before the first deadline
    bool closedFirst;  // closed at the first deadline
    bool closedLater;  // or at the one after
  };
  for (const auto& c : {Case{"takes none", true, false, true, true},
                        Case{"takes one, then none", true, true, false, true},
                        Case{"no pressure", false, false, false, false}}) {
    SCOPED_TRACE(c.name);
    budget = process;
    ProcessBudget::Share others(budget);
    open({});
    holdAnswers({1, 3, 5, 7});
    if (c.pressed) others.set(2048 * kKib);
    if (c.takeOne) {
      EXPECT_EQ(dataOn(exchange(windowUpdate(1, 1)), 1), 1u);
    }
    EXPECT_EQ(goawayOf(afterTheDeadline()).has_value(), c.closedFirst);
    if (!c.closedFirst) {
      EXPECT_EQ(goawayOf(afterTheDeadline()).has_value(), c.closedLater);
    }
    connection.reset();
    raw.frames.clear();
  }
}

// The host's large calls while others hold the process past its limit: each message takes the
// room its prefix announces and no more, so four of 1 MiB and a few bytes (a HandleRequest of a
// 1 MiB body) fit the connection's share of 5 MiB.
TEST_F(ConnectionTest, FourCallsOfOneMibWithinTheShareCompleteWhileTheProcessIsPastItsLimit) {
  constexpr std::size_t kSize = kMib + 20;
  budget = std::make_shared<ProcessBudget>(
      ProcessBudget::Limits{.budget = 256 * kMib, .share = 5 * kMib});
  ProcessBudget::Share others(budget);
  others.set(300 * kMib);
  start();
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(client.request(grpcRequest("/test.Echo/Echo"),
                                 frameMessage(std::string(kSize, static_cast<char>('a' + i)))));
  pump();
  for (const auto id : ids) {
    EXPECT_FALSE(client.streams[id].reset) << id;
    EXPECT_EQ(client.streams[id].field("grpc-status"), "0") << id;
    EXPECT_EQ(client.streams[id].data.size(), 5 + kSize) << id;
  }
  EXPECT_EQ(handled, 4);
}

}  // namespace
}  // namespace rpc::test
