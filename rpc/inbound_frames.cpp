#include "rpc/inbound_frames.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

namespace rpc {
namespace {

std::uint32_t byteAt(const std::array<char, InboundFrames::headSize + 1>& bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}

}  // namespace

InboundFrames::Piece InboundFrames::next(std::string_view& input) {
  if (input.empty()) return {};
  // The preface and the payloads go on as they came; nghttp2 checks them.
  if (prefaceLeft_ > 0 || payloadLeft_ > 0) {
    const bool payload = prefaceLeft_ == 0;
    std::size_t& left = payload ? payloadLeft_ : prefaceLeft_;
    const std::size_t take = std::min(left, input.size());
    left -= take;
    Piece piece{input.substr(0, take), std::nullopt, payload && left == 0};
    input.remove_prefix(take);
    return piece;
  }
  // A head: RFC 9113 §4.1, a 24-bit length, the type, the flags, R and a 31-bit stream id. A
  // padded DATA frame's pad length (§6.1) is held with it.
  const auto wanted = [this] {
    if (heldSize_ < headSize) return headSize;
    const bool padded = byteAt(held_, 3) == NGHTTP2_DATA &&
                        (byteAt(held_, 4) & NGHTTP2_FLAG_PADDED) != 0 &&
                        (byteAt(held_, 0) | byteAt(held_, 1) | byteAt(held_, 2)) != 0;
    return padded ? headSize + 1 : headSize;
  };
  while (heldSize_ < wanted()) {
    if (input.empty()) return {};
    const std::size_t take = std::min(wanted() - heldSize_, input.size());
    std::memcpy(held_.data() + heldSize_, input.data(), take);
    heldSize_ += take;
    input.remove_prefix(take);
  }
  FrameHead head;
  head.length = byteAt(held_, 0) << 16 | byteAt(held_, 1) << 8 | byteAt(held_, 2);
  head.type = static_cast<std::uint8_t>(byteAt(held_, 3));
  head.flags = static_cast<std::uint8_t>(byteAt(held_, 4));
  head.streamId =
      static_cast<std::int32_t>((byteAt(held_, 5) & 0x7f) << 24 | byteAt(held_, 6) << 16 |
                                byteAt(held_, 7) << 8 | byteAt(held_, 8));
  if (heldSize_ > headSize) head.padLength = static_cast<std::uint8_t>(byteAt(held_, headSize));
  payloadLeft_ = head.length - (heldSize_ - headSize);
  Piece piece{std::string_view(held_.data(), heldSize_), head, payloadLeft_ == 0};
  heldSize_ = 0;
  return piece;
}

}  // namespace rpc
