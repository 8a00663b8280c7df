// The request both codec benchmarks handle: a JSON-RPC call as the host forwards it, with eight
// headers and a body of about 1 KiB.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace bench {

inline constexpr std::string_view typicalMethod = "POST";
inline constexpr std::string_view typicalPath = "/api/v1/servers/corvel/tools";
inline constexpr std::string_view typicalUrl = "/api/v1/servers/corvel/tools?page=2";
inline constexpr std::string_view typicalRemoteAddr = "127.0.0.1:53122";

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> typicalHeaders{{
    {"Accept", "application/json, text/event-stream"},
    {"Accept-Encoding", "gzip, deflate, br"},
    {"Authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJiZW5jaCJ9.c2lnbmF0dXJl"},
    {"Content-Length", "1024"},
    {"Content-Type", "application/json"},
    {"Mcp-Session-Id", "5f0c9a3e-8d1b-4c2f-9a7e-2b6d4e1f3a90"},
    {"User-Agent", "mcp-client/1.4.2"},
    {"X-Request-Id", "0d6b1f0e-4a8c-4d3e-b7f1-9c2a5e8d7b64"},
}};

// {"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"xxx..."}}, padded to 1024.
inline std::string typicalBody() {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":")";
  const std::string tail = R"("}})";
  return head + std::string(1024 - head.size() - tail.size(), 'x') + tail;
}

}  // namespace bench
