// Recognition of tool calls to the corvel server.
#pragma once

#include <string_view>

#include "protocol/messages.h"

namespace plugin {

// The host's path for tool calls of the corvel server; the tool name follows it directly.
inline constexpr std::string_view kToolPathPrefix = "/api/v1/servers/corvel/tools/";

// The documented form of a tool name (RE2 syntax, applied to the tool name alone). isToolName
// tests the same bytes directly, which needs no compiled state and runs in a handful of
// comparisons; a test keeps the two in agreement.
inline constexpr std::string_view kToolNamePattern = "^corvel_[a-z][a-z0-9_]{0,63}$";

// Whether `name` has the form of toolNamePattern: "corvel_", a lower-case letter, then up to 63
// lower-case letters, digits or '_'.
[[nodiscard]] bool isToolName(std::string_view name) noexcept;

// The tool name of a POST to toolPathPrefix + tool name whose non-empty raw request targets (`url`
// and `request_uri`) both name exactly `path`, as a view into request->path; otherwise, and for a
// null request, the empty view. Never allocates; safe to call from any thread.
[[nodiscard]] std::string_view requestTool(const protocol::HTTPRequest* request) noexcept;

}  // namespace plugin
