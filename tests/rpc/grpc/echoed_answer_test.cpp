// Answers that send pieces of their request from the request itself: the bytes on the wire are
// those of the same answer copied whole, on every path a Responder takes (at once, later on the
// loop, from another thread, off the loop), and the request outlives what is sent from it
// (AddressSanitizer, which keeps no spare buffers, sees a request freed too early).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection_fixture.h"
#include "rpc/loop/worker_threads.h"

namespace rpc::test {
namespace {

// The answer: "<" + the request's second half + "|" + its first half + ">", the halves echoed.
struct Halves {
  std::string own = "<|>";
  std::vector<EchoedBytes> echoed;
};

Halves halves(std::string_view request) {
  const std::size_t half = request.size() / 2;
  return {.own = "<|>", .echoed = {{1, request.substr(half)}, {2, request.substr(0, half)}}};
}

std::string copiedWhole(std::string_view request) {
  const std::size_t half = request.size() / 2;
  return "<" + std::string(request.substr(half)) + "|" + std::string(request.substr(0, half)) + ">";
}

class EchoedAnswerTest : public ConnectionTest {
 protected:
  // A request of `size` bytes, answered by `method`; its stream, run until it ends.
  StreamResult run(const std::string& method, std::size_t size, WorkerThreads* workers = nullptr) {
    std::string request(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      request[i] = static_cast<char>('a' + i % 26);
    const auto id = client.request(grpcRequest("/t.S/" + method), frameMessage(request));
    for (int round = 0; round < 1000 && !client.streams[id].ended; ++round) {
      pump();
      if (workers != nullptr) workers->drain();
      std::vector<std::function<void()>> answers;
      {
        const std::lock_guard lock(laterMutex);
        answers.swap(later);
      }
      for (auto& answer : answers)
        answer();
    }
    EXPECT_EQ(client.streams[id].data, frameMessage(copiedWhole(request))) << method;
    EXPECT_EQ(client.streams[id].field("grpc-status"), "0") << method;
    return client.streams[id];
  }

  // Answers held by "Later" until the test runs them; a handler off the loop adds to them too.
  std::mutex laterMutex;
  std::vector<std::function<void()>> later;
};

TEST_F(EchoedAnswerTest, SendsTheSameBytesAsTheAnswerCopiedWhole) {
  WorkerThreads workers(1);
  offLoop = [&](const auto& queue, base::MoveOnlyTask task) {
    workers.post(queue, std::move(task));
  };
  addMethod("t.S", "Now", [](std::string_view request, Responder responder) {
    Halves answer = halves(request);
    responder.reply(std::move(answer.own), answer.echoed);
  });
  addMethod("t.S", "Later", [this](std::string_view request, Responder responder) {
    const std::lock_guard lock(laterMutex);
    later.emplace_back([answer = halves(request),
                        r = std::make_shared<Responder>(std::move(responder))]() mutable {
      r->reply(std::move(answer.own), answer.echoed);
    });
  });
  addMethod("t.S", "Thread", [](std::string_view request, Responder responder) {
    std::thread([answer = halves(request), r = std::move(responder)]() mutable {
      r.reply(std::move(answer.own), answer.echoed);
    }).join();
  });
  addMethod("t.S", "Elsewhere", [](std::string_view request, Responder responder) {
    // Pieces that are not the request's are copied in.
    const std::string copy(request);
    Halves answer = halves(copy);
    responder.reply(std::move(answer.own), answer.echoed);
  });
  // A small window, so that a large answer goes out over many turns after the handler returned.
  const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1000};
  ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &window, 1), 0);
  start({.offLoopMessageSize = 100000});
  for (const std::size_t size : {std::size_t{2}, std::size_t{5000}, std::size_t{150000}}) {
    SCOPED_TRACE(size);
    for (const char* method : {"Now", "Later", "Thread", "Elsewhere"})
      run(method, size, &workers);
  }
}

// A handler may still read its request after it answered, on the loop and off it.
TEST_F(EchoedAnswerTest, TheRequestOutlivesAnAnswerGivenInItsHandler) {
  WorkerThreads workers(1);
  offLoop = [&](const auto& queue, base::MoveOnlyTask task) {
    workers.post(queue, std::move(task));
  };
  std::atomic<std::size_t> readAfter{0};
  addMethod("t.S", "Now", [&](std::string_view request, Responder responder) {
    Halves answer = halves(request);
    responder.reply(copiedWhole(request));
    // The answer is out of the handler's hands; the loop may run meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    readAfter += static_cast<std::size_t>(std::count(request.begin(), request.end(), 'a'));
  });
  start({.offLoopMessageSize = 100000});
  for (const std::size_t size : {std::size_t{5000}, std::size_t{150000}}) {
    readAfter = 0;
    run("Now", size, &workers);
    EXPECT_EQ(readAfter, (size + 25) / 26) << size;
  }
}

// An answer whose pieces are not all the request's is copied whole at the reply: the handler's
// own bytes are its own again as soon as it has replied.
TEST_F(EchoedAnswerTest, PiecesNotAllTheRequestsAreCopiedAtTheReply) {
  std::string own;
  addMethod("t.S", "Mixed", [&](std::string_view request, Responder responder) {
    own.assign(5000, 'o');
    const std::vector<EchoedBytes> pieces{{1, own}, {2, request.substr(0, request.size() / 2)}};
    responder.reply("<|>", pieces);
    own.assign(5000, 'X');
  });
  start();
  std::string request(6000, '\0');
  for (std::size_t i = 0; i < request.size(); ++i)
    request[i] = static_cast<char>('a' + i % 26);
  const auto result = call(grpcRequest("/t.S/Mixed"), frameMessage(request));
  EXPECT_EQ(result.field("grpc-status"), "0");
  EXPECT_TRUE(result.data ==
              frameMessage("<" + std::string(5000, 'o') + "|" + request.substr(0, 3000) + ">"))
      << result.data.substr(5, 40);
}

TEST_F(EchoedAnswerTest, PiecesOutOfPlaceEndTheCallWithInternal) {
  addMethod("t.S", "Bad", [](std::string_view request, Responder responder) {
    const std::vector<EchoedBytes> backwards{{2, request}, {1, request}};
    responder.reply("abc", backwards);
  });
  addMethod("t.S", "Past", [](std::string_view request, Responder responder) {
    const std::vector<EchoedBytes> past{{4, request}};
    responder.reply("abc", past);
  });
  start();
  for (const char* method : {"/t.S/Bad", "/t.S/Past"}) {
    const auto result = call(grpcRequest(method), frameMessage("request"));
    EXPECT_EQ(result.field("grpc-status"), "13") << method;
    EXPECT_EQ(result.data, "") << method;
  }
  EXPECT_EQ(echo("still served").field("grpc-status"), "0");
}

// The client resets the stream while the answer is held: the answer, sent later, goes nowhere and
// the request it echoes is not read after it was freed.
TEST_F(EchoedAnswerTest, AStreamResetBeforeALaterAnswer) {
  std::optional<Responder> kept;
  Halves answer;
  addMethod("t.S", "Later", [&](std::string_view request, Responder responder) {
    answer = halves(request);
    kept.emplace(std::move(responder));
  });
  start();
  const auto id = client.request(grpcRequest("/t.S/Later"), frameMessage(std::string(9000, 'r')));
  pump();
  ASSERT_TRUE(kept);
  client.resetStream(id);
  pump();
  kept->reply(std::move(answer.own), answer.echoed);
  pump();
  EXPECT_EQ(client.streams[id].data, "");
  EXPECT_EQ(echo("still served").field("grpc-status"), "0");
}

}  // namespace
}  // namespace rpc::test
