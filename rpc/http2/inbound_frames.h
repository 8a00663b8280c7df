// Where the frames begin in what a client sends. nghttp2 parses every frame; this only finds each
// frame's 9-byte head (length, type, flags, stream id), and a padded DATA frame's pad length, so
// that the session can judge a frame on a stream nghttp2 no longer holds before nghttp2 acts on
// it. nghttp2 keeps no closed streams and decides on DATA before its callbacks see it (its
// on_begin_frame_callback comes after that decision, or not at all for a frame it ignores;
// nghttp2 1.52), so
// this is the one place where the session looks at frame bytes itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rpc {

struct FrameHead {
  std::uint32_t length = 0;  // of the payload
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t streamId = 0;
  // A DATA frame with PADDED and a payload: the pad length, its payload's first byte.
  std::optional<std::uint8_t> padLength;
};

class InboundFrames {
 public:
  static constexpr std::size_t kPrefaceSize = 24;  // the client connection preface
  static constexpr std::size_t kHeadSize = 9;

  struct Piece {
    std::string_view bytes;  // to hand on, in order; empty: the input is used up
    // Set: `bytes` begin a frame with this head: the head (with its pad length, if any), and as
    // much of the payload as the input holds when the head was whole in it.
    std::optional<FrameHead> head;
    bool endsFrame = false;  // `bytes` end a frame
  };

  // Takes the next piece from the front of `input`. A head split across reads is held until it
  // is whole; its bytes then come from here and stay valid until the next call.
  Piece next(std::string_view& input);
  // The last `count` bytes of the last piece, a payload's, were not taken after all: they come
  // again (with the rest of the input the caller keeps).
  void untake(std::size_t count) { payloadLeft_ += count; }

 private:
  std::size_t prefaceLeft_ = kPrefaceSize;
  std::size_t payloadLeft_ = 0;
  std::array<char, kHeadSize + 1> held_{};
  std::size_t heldSize_ = 0;
};

}  // namespace rpc
