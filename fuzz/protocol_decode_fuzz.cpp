// Decodes arbitrary bytes as one of the protocol's messages, chosen by the first byte in the order
// of fixtures::Kind, which the seed corpus follows. Decoding must never crash, hang or read out of
// bounds, and whatever decodes must encode to exactly its computed size and decode again to the
// same fields.
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/messages.h"
#include "tests/protocol/message_kinds.h"

namespace {

using namespace protocol;

template <class Message>
bool same(const Message& a, const Message& b) {
  return a == b;
}

// Doubles compare by their bits, so that a NaN read from the wire equals itself.
bool same(const TelemetryConfig& a, const TelemetryConfig& b) {
  if (std::bit_cast<std::uint64_t>(a.sample_ratio) != std::bit_cast<std::uint64_t>(b.sample_ratio))
    return false;
  TelemetryConfig x = a;
  TelemetryConfig y = b;
  x.sample_ratio = y.sample_ratio = 0;
  return x == y;
}

bool same(const PluginConfig& a, const PluginConfig& b) {
  if (a.custom_config != b.custom_config || a.telemetry.has_value() != b.telemetry.has_value()) {
    return false;
  }
  return !a.telemetry || same(*a.telemetry, *b.telemetry);
}

template <class Message>
void roundTrip(std::string_view wire) {
  Message first;
  if (decode(wire, first)) return;
  const std::string encoded = encode(first);
  if (encoded.size() != encodedSize(first)) __builtin_trap();
  Message second;
  if (decode(encoded, second) || !same(first, second)) __builtin_trap();
  if (encode(second) != encoded) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto kind = static_cast<fixtures::Kind>(data[0] % fixtures::kKindCount);
  fixtures::withMessageType(kind,
                            [&](auto type) { roundTrip<typename decltype(type)::type>(wire); });
  return 0;
}
