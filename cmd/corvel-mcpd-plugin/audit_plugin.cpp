#include "cmd/corvel-mcpd-plugin/audit_plugin.h"

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cmd/corvel-mcpd-plugin/audit_event.h"
#include "cmd/corvel-mcpd-plugin/request_tool.h"

namespace plugin {
namespace {

// A request that does not decode is refused here and never reaches its operation.
template <class Request>
bool decodeInto(std::string_view wire, Request& request, rpc::Responder& responder) {
  if (const auto reason = protocol::decode(wire, request)) {
    responder.fail(
        {rpc::StatusCode::INTERNAL, "grpc: error unmarshalling request: " + std::string(*reason)});
    return false;
  }
  return true;
}

template <class Request>
std::optional<Request> decodeRequest(std::string_view wire, rpc::Responder& responder) {
  Request request;
  if (!decodeInto(wire, request, responder)) return std::nullopt;
  return request;
}

// Fields at least this long are sent from the request they echo rather than copied into the
// answer; shorter ones cost less to copy than to keep apart.
constexpr std::size_t kEchoedAtLeast = 4096;

// An encoded answer and the request's bytes it echoes.
struct EncodedAnswer {
  std::string bytes;
  std::vector<rpc::EchoedBytes> echoed;
};

// `wire` is the request that `answer` echoes; no field of a shorter one is long enough to leave
// out.
EncodedAnswer encodeEchoing(const protocol::HTTPResponse& answer, std::string_view wire,
                            rpc::Responder& responder) {
  EncodedAnswer encoded{.bytes = responder.buffer(), .echoed = {}};
  if (wire.size() < kEchoedAtLeast) {
    protocol::encodeTo(answer, encoded.bytes);
    return encoded;
  }
  std::vector<protocol::LeftOut> leftOut;
  protocol::encodeTo(answer, encoded.bytes, kEchoedAtLeast, leftOut);
  encoded.echoed.reserve(leftOut.size());
  for (const protocol::LeftOut& field : leftOut)
    encoded.echoed.push_back({.at = field.at, .bytes = field.bytes});
  return encoded;
}

template <class Request, class Answer>
void unary(std::string_view wire, rpc::Responder& responder, const Answer& answer) {
  if (auto request = decodeRequest<Request>(wire, responder)) {
    if constexpr (std::is_same_v<decltype(answer(std::move(*request))), protocol::HTTPResponse>) {
      EncodedAnswer encoded = encodeEchoing(answer(std::move(*request)), wire, responder);
      responder.reply(std::move(encoded.bytes), encoded.echoed);
    } else {
      std::string out = responder.buffer();
      protocol::encodeTo(answer(std::move(*request)), out);
      responder.reply(std::move(out));
    }
  }
}

template <class Request, class Answer>
rpc::Method method(std::string name, Answer answer) {
  return {std::move(name),
          [answer = std::move(answer)](std::string_view wire, rpc::Responder responder) {
            unary<Request>(wire, responder, answer);
          }};
}

}  // namespace

auditPlugin::auditPlugin(std::string version, base::Writer& output, std::function<void()> stop,
                         asio::io_context* loop)
    : version(std::move(version)),
      output(output),
      stop(std::move(stop)),
      audit_(output, loop),
      lines_(this->version) {}

protocol::Metadata auditPlugin::getMetadata() const {
  return {.name = kPluginName, .version = version, .description = kPluginDescription};
}

protocol::Capabilities auditPlugin::getCapabilities() {
  return {.flows = {protocol::Flow::FLOW_REQUEST}};
}

protocol::HTTPResponse auditPlugin::passRequest(protocol::HTTPRequest&& request) {
  return {.status_code = 0,
          .headers = std::move(request.headers),
          .body = request.body,
          .continue_ = true};
}

protocol::HTTPResponse auditPlugin::passResponse(protocol::HTTPResponse&& response) {
  return {.status_code = response.status_code,
          .headers = std::move(response.headers),
          .body = response.body,
          .continue_ = true};
}

void auditPlugin::handleRequest(std::string_view wire, rpc::Responder responder) {
  const bool offLoop = responder.runsOffLoop();
  // On the loop, one call at a time: its request is decoded into the plugin's own, whose headers
  // keep their storage from one call to the next.
  protocol::HTTPRequest ownRequest;
  protocol::HTTPRequest& request = offLoop ? ownRequest : loopRequest_;
  if (!decodeInto(wire, request, responder)) return;
  const std::string_view tool = requestTool(&request);
  // The answer is built now, while the request bytes are alive; it is sent only after the audit
  // record has been written (or its write failed).
  protocol::HTTPResponse verdict = passRequest(std::move(request));
  EncodedAnswer answer = encodeEchoing(verdict, wire, responder);
  // Made anew around the headers' storage, without views of this call's request.
  verdict.headers.clear();
  request = protocol::HTTPRequest{.headers = std::move(verdict.headers)};
  if (tool.empty()) {
    responder.reply(std::move(answer.bytes), answer.echoed);
    return;
  }
  const auto encode = [&](std::string& line) { lines_.encode(tool, line); };
  // A broken or closed output must not change the answer; the next record tries again. The lines
  // of the tool calls that one read of the connection brings go out together at the end of the
  // loop's turn, before the answers of that turn are sent.
  const bool written = audit_.write(
      encode,
      [&] {
        return audit::AuditWriter::Completion(
            [responder = std::move(responder), answer = std::move(answer)]() mutable {
              responder.reply(std::move(answer.bytes), answer.echoed);
            });
      },
      [&](std::function<void()> flush) { return responder.atTurnEnd(std::move(flush)); }, offLoop);
  if (written) responder.reply(std::move(answer.bytes), answer.echoed);
}

rpc::Service auditPlugin::service() {
  using protocol::Empty;
  const auto empty = [](auto&&) { return Empty{}; };
  rpc::Service service{.name = std::string(kServiceName), .methods = {}};
  service.methods.push_back(method<protocol::PluginConfig>("Configure", empty));
  service.methods.push_back(method<Empty>("Stop", [this](Empty&&) {
    if (stop) stop();
    return Empty{};
  }));
  service.methods.push_back(
      method<Empty>("GetMetadata", [this](Empty&&) { return getMetadata(); }));
  service.methods.push_back(
      method<Empty>("GetCapabilities", [](Empty&&) { return getCapabilities(); }));
  service.methods.push_back(method<Empty>("CheckHealth", empty));
  service.methods.push_back(method<Empty>("CheckReady", empty));
  service.methods.push_back(
      {"HandleRequest", [this](std::string_view wire, rpc::Responder responder) {
         handleRequest(wire, std::move(responder));
       }});
  service.methods.push_back(method<protocol::HTTPResponse>(
      "HandleResponse",
      [](protocol::HTTPResponse&& response) { return passResponse(std::move(response)); }));
  return service;
}

}  // namespace plugin
