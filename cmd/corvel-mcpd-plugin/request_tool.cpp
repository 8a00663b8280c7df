#include "cmd/corvel-mcpd-plugin/request_tool.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/request_target.h"

namespace plugin {
namespace {

constexpr std::string_view kToolNameStart = "corvel_";
constexpr std::size_t kMinToolName = kToolNameStart.size() + 1;
constexpr std::size_t kMaxToolName = kMinToolName + 63;

constexpr bool isLower(char c) {
  return c >= 'a' && c <= 'z';
}

constexpr std::array<bool, 256> kToolNameTailBytes = [] {
  std::array<bool, 256> table{};
  for (char c = 'a'; c <= 'z'; ++c)
    table[static_cast<std::uint8_t>(c)] = true;
  for (char c = '0'; c <= '9'; ++c)
    table[static_cast<std::uint8_t>(c)] = true;
  table['_'] = true;
  return table;
}();

// A raw form agrees when its path component, as written, is exactly `path`.
bool rawFormAgrees(std::string_view rawForm, std::string_view path) {
  // The usual raw form is the path itself, perhaps with a query. The path of a recognised call
  // holds only letters, digits, '_' and '/', so such a form has no scheme and its path component
  // ends at the '?'; only the query is left to check for control bytes.
  if (rawForm.substr(0, path.size()) == path) {
    const std::string_view rest = rawForm.substr(path.size());
    return rest.empty() || (rest[0] == '?' && !base::hasControlByte(rest));
  }
  const std::optional<std::string_view> rawPath = base::requestTargetPath(rawForm);
  return rawPath && *rawPath == path;
}

}  // namespace

bool isToolName(std::string_view name) noexcept {
  if (name.size() < kMinToolName || name.size() > kMaxToolName) return false;
  if (name.substr(0, kToolNameStart.size()) != kToolNameStart) return false;
  if (!isLower(name[kToolNameStart.size()])) return false;
  for (std::size_t i = kMinToolName; i < name.size(); ++i) {
    if (!kToolNameTailBytes[static_cast<std::uint8_t>(name[i])]) return false;
  }
  return true;
}

std::string_view requestTool(const protocol::HTTPRequest* request) noexcept {
  if (request == nullptr) return {};
  // Method and prefix first: every request that is not a corvel tool call leaves here after two
  // byte comparisons, before any parsing.
  if (request->method != "POST") return {};
  const std::string_view path = request->path;
  if (path.size() < kToolPathPrefix.size() ||
      path.substr(0, kToolPathPrefix.size()) != kToolPathPrefix) {
    return {};
  }
  const std::string_view tool = path.substr(kToolPathPrefix.size());
  if (!isToolName(tool)) return {};
  // Each raw form is checked on its own: a host that reports one clean form and one that
  // disagrees gets no audit line, since the path it routed by is then in doubt.
  for (const std::string_view rawForm : {request->url, request->request_uri}) {
    if (!rawForm.empty() && !rawFormAgrees(rawForm, path)) return {};
  }
  return tool;
}

}  // namespace plugin
