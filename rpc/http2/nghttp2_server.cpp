/*
 * Connects nghttp2's C callback interface to one H2Session. newServerSession() registers the
 * callbacks and options and passes the owner as user data; from then on each callback recovers
 * that owner, turns frame fields into plain arguments and returns the owner's result to nghttp2.
 * Answer bodies take two steps: answerReadCb has the owner frame the next piece of a stream's
 * answer, and answerSendCb has it write out a frame from the Answer that answerProvider() stored
 * as the source.
 */
#include "rpc/http2/nghttp2_server.h"

#include <new>
#include <string_view>

#include "rpc/http2/h2_session.h"

namespace rpc {
namespace {

// A 16 KiB frame of CONTINUATION per 16 KiB of header list, twice over, with room to spare.
constexpr std::size_t kContinuationFrameSize = 16384;

// `userData` is the address given to nghttp2_session_server_new3(), so the H2Session must stay at
// that address for as long as nghttp2 can call back.
H2Session& self(void* userData) {
  return *static_cast<H2Session*>(userData);
}

// Nothing may unwind through nghttp2's C frames: memory running out in a callback fails the
// callback, which ends the connection.
template <class Callback>
auto guarded(Callback&& callback) noexcept -> decltype(callback()) {
  // Only std::bad_alloc becomes an error code; any other exception meets noexcept and terminates
  // the process.
  try {
    return callback();
  } catch (const std::bad_alloc&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

// Copies nothing: the view is good only while nghttp2's buffer is, so whatever must outlast the
// callback has to be copied by the session.
std::string_view view(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

int beginHeadersCb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  // `frame->headers` is a union member that is meaningful only for HEADERS, so the type is checked
  // before the category is read. The category then tells a request's head from a later block on
  // the same stream, its trailers.
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  return guarded([&] {
    return self(user).onBeginHeaders(frame->hd.stream_id,
                                     frame->headers.cat == NGHTTP2_HCAT_REQUEST);
  });
}

int headerCb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
             std::uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  return guarded([&] {
    return self(user).onHeader(frame->hd.stream_id, frame->headers.cat == NGHTTP2_HCAT_REQUEST,
                               view(name, nameLength), view(value, valueLength));
  });
}

int frameRecvCb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return guarded([&] {
    // The opaque data is read from the union for PING alone; for other types the session gets
    // null.
    return self(user).onFrameRecv(
        frame->hd.type, frame->hd.flags, frame->hd.stream_id,
        frame->hd.type == NGHTTP2_PING ? frame->ping.opaque_data : nullptr);
  });
}

int dataChunkCb(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
                std::size_t length, void* user) {
  return guarded([&] { return self(user).onDataChunk(streamId, view(data, length)); });
}

int streamCloseCb(nghttp2_session*, std::int32_t streamId, std::uint32_t, void* user) {
  return guarded([&] { return self(user).onStreamClose(streamId); });
}

int frameSendCb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return guarded(
      [&] { return self(user).onFrameSend(frame->hd.type, frame->hd.flags, frame->hd.stream_id); });
}

int frameNotSendCb(nghttp2_session*, const nghttp2_frame* frame, int error, void* user) {
  return guarded(
      [&] { return self(user).onFrameNotSend(frame->hd.type, frame->hd.stream_id, error); });
}

ssize_t answerReadCb(nghttp2_session*, std::int32_t streamId, std::uint8_t* buffer,
                     std::size_t length, std::uint32_t* dataFlags, nghttp2_data_source*,
                     void* user) {
  return guarded([&] {
    // The cast also fixes guarded()'s return type as ssize_t, so a byte count and a negative
    // nghttp2 error code share one signed type.
    return static_cast<ssize_t>(self(user).frameAnswer(streamId, buffer, length, dataFlags));
  });
}

// nghttp2 calls this instead of copying the payload itself when the read callback set
// NGHTTP2_DATA_FLAG_NO_COPY. The frame head and any padding must then be written along with the
// data, hence both are passed on.
int answerSendCb(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frameHead,
                 std::size_t length, nghttp2_data_source* source, void* user) {
  return guarded([&] {
    return self(user).sendAnswer(*static_cast<AnswerStore::Answer*>(source->ptr), frameHead, length,
                                 frame->data.padlen);
  });
}

using Callbacks = std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)>;
using Option = std::unique_ptr<nghttp2_option, void (*)(nghttp2_option*)>;

}  // namespace

Nghttp2Session newServerSession(H2Session& owner, const ServerOptions& options,
                                nghttp2_mem* memory) {
  nghttp2_session_callbacks* rawCallbacks = nullptr;
  if (nghttp2_session_callbacks_new(&rawCallbacks) != 0) return nullptr;
  // Owned from here on, so that each return below frees it. nghttp2 copies callbacks and options
  // into the session, which lets both go when this function ends.
  const Callbacks callbacks(rawCallbacks, nghttp2_session_callbacks_del);
  nghttp2_session_callbacks_set_on_begin_headers_callback(rawCallbacks, beginHeadersCb);
  nghttp2_session_callbacks_set_on_header_callback(rawCallbacks, headerCb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(rawCallbacks, frameRecvCb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(rawCallbacks, dataChunkCb);
  nghttp2_session_callbacks_set_on_stream_close_callback(rawCallbacks, streamCloseCb);
  nghttp2_session_callbacks_set_on_frame_send_callback(rawCallbacks, frameSendCb);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(rawCallbacks, frameNotSendCb);
  nghttp2_session_callbacks_set_send_data_callback(rawCallbacks, answerSendCb);

  nghttp2_option* rawOption = nullptr;
  if (nghttp2_option_new(&rawOption) != 0) return nullptr;
  const Option option(rawOption, nghttp2_option_del);
  // Every PING passes the ping policy before it is acknowledged.
  nghttp2_option_set_no_auto_ping_ack(rawOption, 1);
  // The call layer validates the request header block itself, so that a malformed path reaches
  // its gRPC refusal instead of a stream reset.
  nghttp2_option_set_no_http_messaging(rawOption, 1);
  // The division rounds down: a 64 KiB header list allows 2 * 4 + 8 = 16 CONTINUATION frames, and
  // one below 16 KiB still allows 8.
  nghttp2_option_set_max_continuations(
      rawOption, 2 * (options.maxHeaderListSize / kContinuationFrameSize) + 8);
  nghttp2_option_set_max_outbound_ack(rawOption, flood_limits::kMaxOutboundAcks);
  nghttp2_option_set_max_settings(rawOption, flood_limits::kMaxSettingsEntries);
  nghttp2_option_set_stream_reset_rate_limit(rawOption, flood_limits::kResetBurst,
                                             flood_limits::kResetsPerSecond);
  nghttp2_option_set_max_send_header_block_length(rawOption, options.maxSendHeaderBlock);
  // Closed streams are kept only for priorities (nghttp2 1.52), which nothing here uses; with no
  // limit on concurrent streams they would pile up for the life of the connection.
  nghttp2_option_set_no_closed_streams(rawOption, 1);
  // Request data is credited by hand (ReceiveCredit decides when).
  nghttp2_option_set_no_auto_window_update(rawOption, 1);
  nghttp2_session* session = nullptr;
  if (nghttp2_session_server_new3(&session, rawCallbacks, &owner, rawOption, memory) != 0)
    return nullptr;
  return Nghttp2Session(session);
}

// The provider borrows `answer`, which must stay alive until nghttp2 has no more DATA to send from
// it.
nghttp2_data_provider answerProvider(AnswerStore::Answer* answer) {
  nghttp2_data_provider provider{};
  provider.source.ptr = answer;
  provider.read_callback = answerReadCb;
  return provider;
}

}  // namespace rpc
