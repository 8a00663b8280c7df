#include "cmd/corvel-mcpd-plugin/audit_event.h"

#include "base/json_string.h"

namespace plugin {
namespace {

constexpr std::string_view kEventKey = "{\"event\":";
constexpr std::string_view kVersionKey = ",\"version\":";
constexpr std::string_view kMethodKey = ",\"method\":";
constexpr std::string_view kToolKey = ",\"tool\":";
constexpr std::string_view kLineEnd = "}\n";

// Everything up to the tool's value, and its size.
std::size_t headSize(const auditEvent& e) {
  return kEventKey.size() + kVersionKey.size() + kMethodKey.size() + kToolKey.size() +
         base::jsonStringSize(e.event) + base::jsonStringSize(e.version) +
         base::jsonStringSize(e.method);
}

void appendHead(const auditEvent& e, std::string& out) {
  out.append(kEventKey);
  base::appendJsonString(out, e.event);
  out.append(kVersionKey);
  base::appendJsonString(out, e.version);
  out.append(kMethodKey);
  base::appendJsonString(out, e.method);
  out.append(kToolKey);
}

void appendTail(std::string_view tool, std::string& out) {
  base::appendJsonString(out, tool);
  out.append(kLineEnd);
}

std::size_t tailSize(std::string_view tool) {
  return base::jsonStringSize(tool) + kLineEnd.size();
}

}  // namespace

void encodeAuditLine(const auditEvent& e, std::string& out) {
  out.reserve(out.size() + headSize(e) + tailSize(e.tool));
  appendHead(e, out);
  appendTail(e.tool, out);
}

ToolRequestLines::ToolRequestLines(std::string_view version) {
  const auditEvent e = makeToolRequestEvent(version, {});
  head_.reserve(headSize(e));
  appendHead(e, head_);
}

void ToolRequestLines::encode(std::string_view tool, std::string& out) const {
  // A tool name of plain bytes, as every recognised one is, stands in its JSON string as it is.
  if (base::isJsonPlain(tool)) {
    out.reserve(out.size() + head_.size() + tool.size() + 2 + kLineEnd.size());
    out.append(head_);
    out.push_back('"');
    out.append(tool);
    out.push_back('"');
    out.append(kLineEnd);
    return;
  }
  out.reserve(out.size() + head_.size() + tailSize(tool));
  out.append(head_);
  appendTail(tool, out);
}

}  // namespace plugin
