#include "rpc/grpc/wire_text.h"

#include <algorithm>
#include <cstdint>

namespace rpc {

std::string percentEncode(std::string_view text, std::size_t maxLength) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::min(text.size(), maxLength));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // A field value may not begin or end with a blank, so blanks there are escaped too: strict
    // clients refuse the whole answer otherwise, and the decoded text is the same.
    const bool edgeBlank = byte == ' ' && (i == 0 || i + 1 == text.size());
    const bool plain = byte >= 0x20 && byte <= 0x7e && byte != '%' && !edgeBlank;
    if (out.size() + (plain ? 1 : 3) > maxLength) {
      // Cut short between two characters; the blanks before the cut are now at the end.
      while (!out.empty() && out.back() == ' ')
        out.pop_back();
      break;
    }
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  return out;
}

std::optional<std::chrono::nanoseconds> parseGrpcTimeout(std::string_view value) {
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t amount = 0;
  for (const char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    amount = amount * 10 + (c - '0');
  }
  using std::chrono::nanoseconds;
  // Eight digits of hours overflow 64-bit nanoseconds; a hundred years is plenty.
  constexpr std::int64_t kMaxSeconds = std::int64_t{100} * 365 * 24 * 3600;
  const auto clampSeconds = [&](std::int64_t perUnit) {
    const std::int64_t seconds = amount > kMaxSeconds / perUnit ? kMaxSeconds : amount * perUnit;
    return nanoseconds(std::chrono::seconds(seconds));
  };
  switch (value.back()) {
    case 'H':
      return clampSeconds(3600);
    case 'M':
      return clampSeconds(60);
    case 'S':
      return clampSeconds(1);
    case 'm':
      return std::chrono::milliseconds(amount);
    case 'u':
      return std::chrono::microseconds(amount);
    case 'n':
      return nanoseconds(amount);
    default:
      return std::nullopt;
  }
}

}  // namespace rpc
