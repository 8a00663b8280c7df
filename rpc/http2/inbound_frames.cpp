#include "rpc/http2/inbound_frames.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

namespace rpc {
namespace {

std::uint32_t byteAt(const char* bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}

// How many bytes of `bytes` (at least the 9 of a head) make the head: a padded DATA frame's pad
// length (§6.1) goes with it.
std::size_t headLength(const char* bytes) {
  const bool padded = byteAt(bytes, 3) == NGHTTP2_DATA &&
                      (byteAt(bytes, 4) & NGHTTP2_FLAG_PADDED) != 0 &&
                      (byteAt(bytes, 0) | byteAt(bytes, 1) | byteAt(bytes, 2)) != 0;
  return padded ? InboundFrames::kHeadSize + 1 : InboundFrames::kHeadSize;
}

// RFC 9113 §4.1: a 24-bit length, the type, the flags, R and a 31-bit stream id.
FrameHead parseHead(const char* bytes, std::size_t length) {
  FrameHead head;
  head.length = byteAt(bytes, 0) << 16 | byteAt(bytes, 1) << 8 | byteAt(bytes, 2);
  head.type = static_cast<std::uint8_t>(byteAt(bytes, 3));
  head.flags = static_cast<std::uint8_t>(byteAt(bytes, 4));
  head.streamId =
      static_cast<std::int32_t>((byteAt(bytes, 5) & 0x7f) << 24 | byteAt(bytes, 6) << 16 |
                                byteAt(bytes, 7) << 8 | byteAt(bytes, 8));
  if (length > InboundFrames::kHeadSize)
    head.padLength = static_cast<std::uint8_t>(byteAt(bytes, InboundFrames::kHeadSize));
  return head;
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
  // A head whole in the input goes on with as much of its payload as the input holds: one piece
  // for nghttp2 to take in one go.
  if (heldSize_ == 0 && input.size() >= kHeadSize) {
    const std::size_t length = headLength(input.data());
    if (input.size() >= length) {
      const FrameHead head = parseHead(input.data(), length);
      const std::size_t frame = kHeadSize + head.length;
      const std::size_t take = std::min(input.size(), frame);
      payloadLeft_ = frame - take;
      Piece piece{input.substr(0, take), head, payloadLeft_ == 0};
      input.remove_prefix(take);
      return piece;
    }
  }
  // A head cut across reads is held until it is whole.
  const auto wanted = [this] {
    return heldSize_ < kHeadSize ? kHeadSize : headLength(held_.data());
  };
  while (heldSize_ < wanted()) {
    if (input.empty()) return {};
    const std::size_t take = std::min(wanted() - heldSize_, input.size());
    std::memcpy(held_.data() + heldSize_, input.data(), take);
    heldSize_ += take;
    input.remove_prefix(take);
  }
  const FrameHead head = parseHead(held_.data(), heldSize_);
  payloadLeft_ = head.length - (heldSize_ - kHeadSize);
  Piece piece{std::string_view(held_.data(), heldSize_), head, payloadLeft_ == 0};
  heldSize_ = 0;
  return piece;
}

}  // namespace rpc
