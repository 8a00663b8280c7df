// The plugin service object: the eight operations of mozilla.mcpd.plugins.v1.Plugin.
#pragma once

#include <asio/thread_pool.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/writer.h"
#include "protocol/messages.h"
#include "rpc/service.h"

namespace plugin {

inline constexpr std::string_view pluginName = "corvel-mcpd-plugin";
inline constexpr std::string_view pluginDescription =
    "Metadata-only audit telemetry for corvel tool requests";
inline constexpr std::string_view serviceName = "mozilla.mcpd.plugins.v1.Plugin";

class auditPlugin {
 public:
  // `output` receives the audit lines and must outlive the plugin; `stop` may be empty.
  auditPlugin(std::string version, base::Writer& output, std::function<void()> stop);
  auditPlugin(const auditPlugin&) = delete;
  auditPlugin& operator=(const auditPlugin&) = delete;
  // Waits for audit writes still queued, so every answered tool call has its line.
  ~auditPlugin();

  // The method table to register with the server; it refers to this object.
  [[nodiscard]] rpc::Service service();

  // The answers, built fresh for each call. A pass-through verdict holds views into `request`.
  [[nodiscard]] protocol::Metadata getMetadata() const;
  [[nodiscard]] static protocol::Capabilities getCapabilities();
  [[nodiscard]] static protocol::HTTPResponse passRequest(protocol::HTTPRequest&& request);
  [[nodiscard]] static protocol::HTTPResponse passResponse(protocol::HTTPResponse&& response);

  // Encodes and writes the audit line for `tool` under `mu`; a failed write is ignored.
  void writeAuditRecord(std::string_view tool);

  const std::string version;
  base::Writer& output;
  std::mutex mu;
  const std::function<void()> stop;

 private:
  void handleRequest(std::string_view wire, rpc::Responder responder);

  // Audit writes run here, one at a time and in the order they were handed over, so that a slow
  // or stalled output never blocks the event loop: it delays only the answers of tool calls.
  asio::thread_pool auditWriter_{1};
};

}  // namespace plugin
