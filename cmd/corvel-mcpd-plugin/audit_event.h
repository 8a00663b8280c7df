// The audit record of one recognised tool call, and its encoding as one JSON line.
#pragma once

#include <string>
#include <string_view>

namespace plugin {

inline constexpr std::string_view kToolRequestEvent = "corvel.tool.request";
// Only POST is ever recognised, so the record names the constant rather than echoing the request.
inline constexpr std::string_view kToolRequestMethod = "POST";

// Views only: an auditEvent lives for one write and never outlives the texts it names.
struct auditEvent {
  std::string_view event;
  std::string_view version;
  std::string_view method;
  std::string_view tool;
};

[[nodiscard]] constexpr auditEvent makeToolRequestEvent(std::string_view version,
                                                        std::string_view tool) {
  return {kToolRequestEvent, version, kToolRequestMethod, tool};
}

// Appends {"event":...,"version":...,"method":...,"tool":...} and a line feed to `out`, with no
// other whitespace, reserving the exact size first so that the line is built in one allocation.
void encodeAuditLine(const auditEvent& e, std::string& out);

// The same lines for one version: what comes before the tool's value is the same in every line
// of a plugin, so it is encoded once.
class ToolRequestLines {
 public:
  explicit ToolRequestLines(std::string_view version);
  // Appends the line of makeToolRequestEvent(version, tool), as encodeAuditLine does.
  void encode(std::string_view tool, std::string& out) const;

 private:
  std::string head_;
};

}  // namespace plugin
