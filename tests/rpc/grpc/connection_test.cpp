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

// The client's HPACK table makes its fields come as the same buffers every time they are
// referred to: one found malformed is refused each time it comes, a well-formed one is served each
// time, and a field at the place of one found well formed before is judged as itself.
TEST_F(ConnectionTest, FieldsFromTheClientsTableAreJudgedEachTime) {
  start();
  const Fields good{{"x-trace", "abc"}, {"user-agent", "grpc-go/1.64.0"}};
  const Fields bad{{"x-trace", "a\x01c"}, {"user-agent", "grpc-go/1.64.0"}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(echo("hi", good).field("grpc-status"), "0");
    EXPECT_EQ(echo("hi", bad).reset, NGHTTP2_PROTOCOL_ERROR);
  }
  EXPECT_EQ(echo("hi", {{"x trace", "abc"}, {"user-agent", "grpc-go/1.64.0"}}).reset,
            NGHTTP2_PROTOCOL_ERROR);
  EXPECT_EQ(echo("hi", {{"x-trace", "abc"}, {"user-agent", "grpc-go/1.64.0\r"}}).reset,
            NGHTTP2_PROTOCOL_ERROR);
  EXPECT_EQ(echo("hi", good).field("grpc-status"), "0");
  EXPECT_EQ(handled, 4);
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

// Request messages against the connection's and the process's budgets: what one connection
// holds stays bounded whatever its client sends, and the calls within the bounds complete.
constexpr std::size_t kKib = 1024;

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

// Memory held for a client: an answer counts what it keeps until it has gone, a connection whose
// client does not take its answers is refused new streams and then closed, and a connection within
// its share completes its calls while the process as a whole is past its limit.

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
  holdAnswers({1, 3, 5});          // 120000 bytes of requests kept: past the bound
  now += std::chrono::seconds(1);  // and for a second none of them moved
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
