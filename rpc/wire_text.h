// Texts of the gRPC wire: the percent-encoded "grpc-message" and the "grpc-timeout" value.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace rpc {

// Space and visible ASCII stay as they are, except '%' and a blank at either end; every other
// byte becomes "%XX".
[[nodiscard]] std::string percentEncode(std::string_view text);

// One to eight ASCII digits and a unit (H, M, S, m, u, n). Nullopt when malformed. Values too
// large to represent are clamped (a timeout of years is as good as none).
[[nodiscard]] std::optional<std::chrono::nanoseconds> parseGrpcTimeout(std::string_view value);

}  // namespace rpc
