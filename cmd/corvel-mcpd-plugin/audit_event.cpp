#include "cmd/corvel-mcpd-plugin/audit_event.h"

#include "base/json_string.h"

namespace plugin {
namespace {

constexpr std::string_view eventKey = "{\"event\":";
constexpr std::string_view versionKey = ",\"version\":";
constexpr std::string_view methodKey = ",\"method\":";
constexpr std::string_view toolKey = ",\"tool\":";
constexpr std::string_view lineEnd = "}\n";

}  // namespace

void encodeAuditLine(const auditEvent& e, std::string& out) {
  out.reserve(out.size() + eventKey.size() + versionKey.size() + methodKey.size() + toolKey.size() +
              lineEnd.size() + base::jsonStringSize(e.event) + base::jsonStringSize(e.version) +
              base::jsonStringSize(e.method) + base::jsonStringSize(e.tool));
  out.append(eventKey);
  base::appendJsonString(out, e.event);
  out.append(versionKey);
  base::appendJsonString(out, e.version);
  out.append(methodKey);
  base::appendJsonString(out, e.method);
  out.append(toolKey);
  base::appendJsonString(out, e.tool);
  out.append(lineEnd);
}

}  // namespace plugin
