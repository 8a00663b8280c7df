// H2Session's input: taken in turns, and handed to nghttp2 frame by frame, each frame judged by
// its head first (StreamLedger) against what nghttp2 no longer holds of its streams.
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "rpc/http2/h2_session.h"

namespace rpc {

void H2Session::receive(std::string_view bytes) {
  if (state_ == State::closing || state_ == State::closed) return;
  if (!bytes.empty()) deadlines_.received(loop_->now());
  turns_.take(bytes, [this](std::string_view input) { return process(input); });
}

// Frame by frame, so that each head is judged with the streams as the frames before it left them.
// Returns how many of the last bytes wait for the next turn.
std::size_t H2Session::process(std::string_view bytes) {
  while (reading()) {
    const auto piece = inbound_.next(bytes);
    if (piece.bytes.empty()) return 0;
    if (piece.head && !admit(*piece.head)) return 0;
    const auto rv = nghttp2_session_mem_recv(
        session_.get(), reinterpret_cast<const std::uint8_t*>(piece.bytes.data()),
        piece.bytes.size());
    // A bad preface, a flood, a callback failure or no memory: nghttp2 has said what it had to
    // (nghttp2 1.52).
    if (rv < 0) {
      terminate(std::nullopt);
      return 0;
    }
    const auto taken = static_cast<std::size_t>(rv);
    const bool whole = taken == piece.bytes.size();
    if (whole && piece.endsFrame && closeAfterFrame_) {
      terminate(*std::exchange(closeAfterFrame_, {}));
      return 0;
    }
    // Paused at the end of this turn's share of header work: the rest waits for the next turn.
    // (Only header fields pause, so that is within a payload, never within a head.)
    if (!whole || turns_.spent()) {
      const std::size_t untaken = piece.bytes.size() - taken;
      inbound_.untake(untaken);
      return untaken + bytes.size();
    }
  }
  return 0;
}

bool H2Session::admit(const FrameHead& head) {
  // A SETTINGS frame may walk every open stream; one whose connection has many draws on the
  // connection's own allowance, or beyond it on the server's shared one, before nghttp2 does the
  // work.
  if (head.type == NGHTTP2_SETTINGS && (head.flags & NGHTTP2_FLAG_ACK) == 0 && loop_->streamWork &&
      budget_.openStreams() > flood_limits::kFreeStreamWalk &&
      !streamWalks_.take(deadlines_.lastReceived(), budget_.openStreams())) {
    terminate(NGHTTP2_ENHANCE_YOUR_CALM, "too_many_settings");
    return false;
  }
  // -1: nghttp2 holds no such stream (stream 0 included).
  const int remoteClosed = nghttp2_session_get_stream_remote_close(session_.get(), head.streamId);
  const auto held = remoteClosed < 0   ? StreamLedger::Held::none
                    : remoteClosed > 0 ? StreamLedger::Held::remoteClosed
                                       : StreamLedger::Held::open;
  const auto verdict = ledger_.admit(
      head, held,
      nghttp2_session_get_local_settings(session_.get(), NGHTTP2_SETTINGS_MAX_FRAME_SIZE));
  switch (verdict.action) {
    case StreamLedger::Action::pass:
      return true;
    case StreamLedger::Action::resetThenPass:
      streamError(head.streamId, NGHTTP2_STREAM_CLOSED);
      [[fallthrough]];
    case StreamLedger::Action::forgetThenPass:
      takeFramesBeforeReset(head.streamId);
      return reading();
    case StreamLedger::Action::passThenClose:
      closeAfterFrame_ = verdict.errorCode;
      return true;
    case StreamLedger::Action::close:
      terminate(verdict.errorCode);
      return false;
  }
  return true;
}

// nghttp2 takes DATA or HEADERS on a stream it holds half-closed (remote) for a connection error.
// Once the stream's RST_STREAM is out it forgets the stream and ignores the frame, still counting
// DATA against the connection window (nghttp2 1.52). So the frames queued up to that RST_STREAM are
// taken now (control frames and header blocks queued before it: RST_STREAM goes ahead of DATA), and
// go out first at the next fillOutput().
void H2Session::takeFramesBeforeReset(std::int32_t streamId) {
  const SinkScope sink(sink_, early_, SIZE_MAX);
  while (reading() && nghttp2_session_find_stream(session_.get(), streamId) != nullptr) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) return terminate(std::nullopt);  // only fatal errors come back here
    if (n == 0) return;  // nothing can go out: nghttp2 (1.52) judges the frame itself
    early_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

}  // namespace rpc
