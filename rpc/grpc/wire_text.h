// Texts of the gRPC wire: the percent-encoded "grpc-message" and the "grpc-timeout" value.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace rpc {

inline constexpr std::string_view kGrpcContentType = "application/grpc";

// Space and visible ASCII stay as they are, except '%' and a blank at either end; every other
// byte becomes "%XX". At most `maxLength` bytes: a longer text is cut between two characters.
[[nodiscard]] std::string percentEncode(std::string_view text,
                                        std::size_t maxLength = std::string_view::npos);

// One to eight ASCII digits and a unit (H, M, S, m, u, n). Nullopt when malformed. Values too
// large to represent are clamped (a timeout of years is as good as none).
[[nodiscard]] std::optional<std::chrono::nanoseconds> parseGrpcTimeout(std::string_view value);

}  // namespace rpc
