// Arbitrary bytes into an in-memory connection: the preface and frames as a client would send
// them, in chunks, with the clock moving, answers completed late and a graceful stop at the end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/grpc/connection.h"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kEmptySettings{"\0\0\0\x04\0\0\0\0\0", 9};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto now = rpc::TimePoint(std::chrono::hours(1));
  std::vector<std::function<void()>> posted;
  auto loop = std::make_shared<rpc::LoopServices>();
  loop->now = [&now] { return now; };
  loop->post = [&posted](std::function<void()> task) { posted.push_back(std::move(task)); };
  loop->onLoop = [] { return true; };

  std::vector<rpc::Responder> held;
  auto methods = std::make_shared<rpc::MethodTable>();
  // The names the seed corpus (the unit tests' frames) calls.
  const auto echo = [](std::string_view request, rpc::Responder responder) {
    responder.reply(std::string(request));
  };
  methods->add({"test.Echo", {{"Echo", echo}}});
  methods->add({"mozilla.mcpd.plugins.v1.Plugin", {{"Stop", echo}}});
  const auto hold = [&held](std::string_view, rpc::Responder responder) {
    held.push_back(std::move(responder));
  };
  methods->add(
      {"t.S",
       {{"Later", hold},
        {"Hold", [&held](std::string_view,
                         rpc::Responder responder) { held.push_back(std::move(responder)); }},
        {"Fail",
         [](std::string_view, rpc::Responder responder) {
           responder.fail({rpc::StatusCode::INTERNAL, "no\n%"});
         }},
        {"Drop", [](std::string_view, rpc::Responder) {}}}});
  rpc::ServerOptions options;
  options.maxReceiveMessageSize = 1 << 16;  // reachable by the fuzzer
  options.maxHeaderListSize = 1 << 16;
  // Every bound within the fuzzer's reach: turns, the stream cap, the budgets.
  options.headerBytesPerTurn = 4096;
  options.maxOpenStreams = 8;
  options.requestBudget = 1 << 14;
  options.requestLimit = 1 << 16;
  options.maxHeldAnswerBytes = 1 << 15;
  auto connection =
      rpc::Connection::create(methods, std::make_shared<const rpc::ServerOptions>(options), loop);
  if (!connection) return 0;

  // Without the preface every input would end at once; give it one unless it brings its own.
  std::string bytes;
  if (input.substr(0, kPreface.size()) != kPreface) {
    bytes.append(kPreface);
    bytes.append(kEmptySettings);
  }
  bytes.append(input);

  std::string out;
  std::size_t offset = 0;
  for (int round = 0; offset < bytes.size() && !connection->finished(); ++round) {
    // Chunk sizes vary with the data so that frames straddle reads.
    const std::size_t chunk = 1 + static_cast<unsigned char>(bytes[offset]) * 7;
    connection->receive(std::string_view(bytes).substr(offset, chunk));
    for (int turn = 0; turn < 64 && connection->hasPendingInput(); ++turn)
      connection->receive({});
    offset += chunk;
    out.clear();
    connection->fillOutput(out);
    if (round % 4 == 3 && !held.empty()) {
      held.back().reply("late");
      held.pop_back();
    }
    for (auto& task : std::exchange(posted, {}))
      task();
    now += std::chrono::minutes(1);
    connection->onTimer();
  }
  connection->shutdown();
  held.clear();  // dropped Responders end their calls
  for (int i = 0; i < 64 && !connection->finished(); ++i) {
    out.clear();
    connection->fillOutput(out);
    if (out.empty()) break;
  }
  return 0;
}
