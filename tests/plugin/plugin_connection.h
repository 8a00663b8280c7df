// The plugin's method table served on an in-memory connection and called as the host calls it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/corvel-mcpd-plugin/audit_plugin.h"
#include "connection_fixture.h"
#include "protocol/messages.h"

namespace plugin::test {

inline constexpr std::string_view toolPath = "/api/v1/servers/corvel/tools/";

inline std::string auditLine(std::string_view tool) {
  return R"({"event":"corvel.tool.request","version":"v2.3.0","method":"POST","tool":")" +
         std::string(tool) + "\"}\n";
}

inline std::string handleRequestMessage(std::string_view path, std::string_view body) {
  return protocol::encode(protocol::HTTPRequest{
      .method = "POST", .url = path, .path = path, .body = body, .request_uri = path});
}

// The pass-through answer of a request with no headers, as framed on the wire.
inline std::string passThrough(std::string_view body) {
  return rpc::test::frameMessage(
      protocol::encode(protocol::HTTPResponse{.status_code = 0, .body = body, .continue_ = true}));
}

class PluginConnectionTest : public rpc::test::ConnectionTest {
 protected:
  // Registers `plugin`'s methods and starts the connection.
  void serve(auditPlugin& plugin, rpc::ServerOptions options = {}) {
    for (auto& method : plugin.service().methods)
      addMethod(std::string(kServiceName), method.name, std::move(method.handler));
    start(options);
  }

  std::int32_t send(std::string_view method, const std::string& message) {
    const auto id = client.request(
        rpc::test::grpcRequest("/mozilla.mcpd.plugins.v1.Plugin/" + std::string(method)),
        rpc::test::frameMessage(message));
    pump();
    return id;
  }
  // A tool call with a body of its own, to tell the answers apart.
  std::int32_t sendTool(std::string_view tool) {
    return send("HandleRequest", handleRequestMessage(std::string(toolPath) + std::string(tool),
                                                      "body of " + std::string(tool)));
  }
  const rpc::test::StreamResult& result(std::int32_t id) { return client.streams[id]; }

  // Pumps until `done` holds, or fails after a generous liveness limit.
  template <class Done>
  bool pumpUntil(Done done) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
      pump();
    }
    return true;
  }
};

}  // namespace plugin::test
