// The plugin service object: the eight operations of mozilla.mcpd.plugins.v1.Plugin.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "audit/audit_writer.h"
#include "base/writer.h"
#include "cmd/corvel-mcpd-plugin/audit_event.h"
#include "protocol/messages.h"
#include "rpc/service.h"

namespace plugin {

inline constexpr std::string_view kPluginName = "corvel-mcpd-plugin";
inline constexpr std::string_view kPluginDescription =
    "Metadata-only audit telemetry for corvel tool requests";
inline constexpr std::string_view kServiceName = "mozilla.mcpd.plugins.v1.Plugin";

class auditPlugin {
 public:
  // `output` receives the audit lines and must outlive the plugin (and the process, should a
  // write be stuck when the plugin goes: see audit::AuditWriterThread); `stop` may be empty.
  // `loop`, if given, is the event loop that runs the calls (see audit::AuditWriter).
  auditPlugin(std::string version, base::Writer& output, std::function<void()> stop,
              asio::io_context* loop = nullptr);

  // The method table to register with the server; it refers to this object.
  [[nodiscard]] rpc::Service service();

  // The answers, built fresh for each call. A pass-through verdict holds views into `request`.
  [[nodiscard]] protocol::Metadata getMetadata() const;
  [[nodiscard]] static protocol::Capabilities getCapabilities();
  [[nodiscard]] static protocol::HTTPResponse passRequest(protocol::HTTPRequest&& request);
  [[nodiscard]] static protocol::HTTPResponse passResponse(protocol::HTTPResponse&& response);

  const std::string version;
  base::Writer& output;
  const std::function<void()> stop;

 private:
  void handleRequest(std::string_view wire, rpc::Responder responder);

  // Orders the audit lines under the lock `mu`, which lives there: a thread stuck in a write at
  // exit may outlive the plugin and still take it. A slow or stalled output delays only the
  // answers of tool calls, never the event loop.
  audit::AuditWriter audit_;
  const ToolRequestLines lines_;
  // The request of the call that HandleRequest runs on the loop (see handleRequest).
  protocol::HTTPRequest loopRequest_;
};

}  // namespace plugin
