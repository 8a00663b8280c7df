// Feeds arbitrary requests to tool-call recognition and the request-target parser, and the
// request's texts to the audit-line encoder.
//
// Input layout: three length bytes for `method`, `path` and `url`, then those texts, then the rest
// as `request_uri`. Short inputs leave the later fields empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_string.h"
#include "base/request_target.h"
#include "base/utf8.h"
#include "cmd/corvel-mcpd-plugin/audit_event.h"
#include "cmd/corvel-mcpd-plugin/request_tool.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// The tool-name rules, restated byte by byte rather than calling the code under test.
bool toolNameBytesOk(std::string_view name) {
  if (name.size() < 8 || name.size() > 71 || name.substr(0, 7) != "corvel_") return false;
  if (name[7] < 'a' || name[7] > 'z') return false;
  for (const char c : name.substr(8)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

void checkTarget(std::string_view target, std::string_view path, bool mustAgree) {
  const std::optional<std::string_view> component = base::requestTargetPath(target);
  if (component) {
    require(within(*component, target));
    for (const char c : *component) {
      require(static_cast<std::uint8_t>(c) >= 0x20 && c != 0x7F && c != '?');
    }
  }
  if (mustAgree) require(component && *component == path);
}

void checkAuditLine(std::string_view version, std::string_view tool) {
  std::string line;
  plugin::encodeAuditLine(plugin::makeToolRequestEvent(version, tool), line);
  // 40 bytes of keys and punctuation, plus the quoted event (21) and method (6).
  require(line.size() == 67 + base::jsonStringSize(version) + base::jsonStringSize(tool));
  require(base::isValidUtf8(line));
  require(line.back() == '\n');
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const char c = line[i];
    require(static_cast<std::uint8_t>(c) >= 0x20 && c != '<' && c != '>' && c != '&');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t lengths[3] = {0, 0, 0};
  for (std::size_t& length : lengths) {
    if (input.empty()) break;
    length = static_cast<std::uint8_t>(input[0]);
    input.remove_prefix(1);
  }
  const auto take = [&](std::size_t length) {
    const std::string_view part = input.substr(0, length);
    input.remove_prefix(part.size());
    return part;
  };
  protocol::HTTPRequest request;
  request.method = take(lengths[0]);
  request.path = take(lengths[1]);
  request.url = take(lengths[2]);
  request.request_uri = input;

  const std::string_view tool = plugin::requestTool(&request);
  if (!tool.empty()) {
    require(request.method == "POST");
    require(request.path.substr(0, plugin::kToolPathPrefix.size()) == plugin::kToolPathPrefix);
    require(tool.size() == request.path.size() - plugin::kToolPathPrefix.size());
    require(tool.data() + tool.size() == request.path.data() + request.path.size());
    require(toolNameBytesOk(tool));
  }
  checkTarget(request.url, request.path, !tool.empty() && !request.url.empty());
  checkTarget(request.request_uri, request.path, !tool.empty() && !request.request_uri.empty());

  checkAuditLine(request.path, request.url);
  return 0;
}
