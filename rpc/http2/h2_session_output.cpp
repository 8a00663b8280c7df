// How answers' DATA leaves the session: nghttp2 frames it, and the bytes of a long frame are copied
// once, from the answer straight into what the socket is given.
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>

#include "rpc/http2/h2_session.h"
#include "rpc/http2/nghttp2_server.h"

namespace rpc {

// Frames the next DATA of an answer. A short frame is copied into nghttp2's `buffer` at once: for
// it a second copy costs less than the round through sendAnswer(). A longer one is only framed;
// sendAnswer() then copies its bytes out, so that they are copied once, into what the socket is
// given, not first into nghttp2's own buffer.
long H2Session::frameAnswer(std::int32_t streamId, std::uint8_t* buffer, std::size_t length,
                            std::uint32_t* dataFlags) {
  // Below this a frame's bytes are copied twice.
  constexpr std::size_t kCopiedFrameAtMost = 4096;
  const auto frame = answers_.nextFrame(streamId, length);
  if (!frame) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (frame->length != 0) {
    ++answerProgress_;
    if (budget_.answersOverBound()) answersMovedAt_ = loop_->now();
  }
  if (frame->trailers) {
    *dataFlags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    const NvList trailers(frame->trailers->fields(), true);
    // Fails only without memory; nghttp2 then resets the stream (nghttp2 1.52).
    if (nghttp2_submit_trailer(session_.get(), streamId, trailers.nv.data(), trailers.size) != 0)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (frame->length <= kCopiedFrameAtMost) {
    answerGone(answers_.copyOut(*frame->answer, frame->length, reinterpret_cast<char*>(buffer)));
  } else {
    *dataFlags |= NGHTTP2_DATA_FLAG_NO_COPY;
  }
  return static_cast<long>(frame->length);
}

// One whole DATA frame framed by frameAnswer(): its head, its padding's length, its bytes, then
// the padding. A frame that does not fit what the output may still take waits for the next
// fillOutput(), which nghttp2 then asks to send it again.
// nghttp2 sends it only while the stream is open (nghttp2 1.52), and so while its answer is held.
int H2Session::sendAnswer(AnswerStore::Answer& answer, const std::uint8_t* frameHead,
                          std::size_t length, std::size_t padding) {
  constexpr std::size_t kFrameHeadLength = 9;
  if (sink_.out == nullptr) return NGHTTP2_ERR_WOULDBLOCK;
  std::string& out = *sink_.out;
  if (!out.empty() && out.size() + kFrameHeadLength + padding + length > sink_.limit)
    return NGHTTP2_ERR_WOULDBLOCK;
  out.append(reinterpret_cast<const char*>(frameHead), kFrameHeadLength);
  if (padding > 0) out.push_back(static_cast<char>(padding - 1));
  const std::size_t gone = answers_.copyOut(answer, length, out);
  if (padding > 1) out.append(padding - 1, '\0');
  answerGone(gone);
  return 0;
}

}  // namespace rpc
