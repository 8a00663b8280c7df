/*
 * Plays the client's side of HTTP/2 in memory, with no socket. H2TestClient drives an nghttp2
 * session: its request and control methods only queue frames, output() drains them as bytes for
 * the server, and receive() takes the server's bytes, from which the callbacks fill in the
 * streams, the GOAWAY and the ping counts. The functions in raw build frames by hand, without a
 * session to object, and RawPeer cuts a server's bytes back into frames. Both receivers carry
 * header compression state from block to block, so they need all of a connection's bytes, in
 * order.
 */
#include "h2_test_client.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace rpc::test {
namespace {

// The user pointer is the `this` given to the session in the constructor, so a client must stay at
// its address as long as its session lives.
H2TestClient& self(void* user) {
  return *static_cast<H2TestClient*>(user);
}

// Borrows the strings. nghttp2 wants non-const pointers but, with no NO_COPY flag set, copies
// names and values when they are submitted, so the fields need not outlive that call.
nghttp2_nv nv(const std::pair<std::string, std::string>& field) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(field.first.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(field.second.data())),
          field.first.size(), field.second.size(), NGHTTP2_NV_FLAG_NONE};
}

// nghttp2 calls this while output() runs, as often as it needs. A body of 20000 bytes read with a
// length of 16384 goes out as 16384 and then 3616 bytes, the second call setting EOF. An empty
// body sets EOF at once and yields an empty DATA frame.
ssize_t readBody(nghttp2_session*, std::int32_t streamId, std::uint8_t* buf, std::size_t length,
                 std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto& body = self(user).bodies[streamId];
  const std::size_t take = std::min(length, body.bytes.size() - body.sent);
  // Binary DATA, no terminator.
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  std::memcpy(buf, body.bytes.data() + body.sent, take);
  body.sent += take;
  if (body.sent == body.bytes.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // EOF alone would put END_STREAM on the last frame of a request; this flag keeps the stream
    // open for a later sendData().
    if (!body.endStream) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
  }
  return static_cast<ssize_t>(take);
}

}  // namespace

// One flag byte and the length in big-endian order: 11 gives 00 00 00 00 0b. The length is not
// tied to any message, so a test can announce more than it sends.
std::string prefixOnly(std::uint32_t length, std::uint8_t flag) {
  std::string out(1, static_cast<char>(flag));
  for (const int shift : {24, 16, 8, 0})
    out.push_back(static_cast<char>(length >> shift));
  return out;
}

std::string frameMessage(std::string_view message, std::uint8_t flag) {
  return prefixOnly(static_cast<std::uint32_t>(message.size()), flag) + std::string(message);
}

// Pseudo-fields come first, as HTTP/2 demands, so regular fields passed as extra keep the block
// well formed.
Fields grpcRequest(std::string path, const Fields& extra) {
  Fields fields = {{":method", "POST"},
                   {":scheme", "http"},
                   {":path", std::move(path)},
                   {":authority", "localhost"},
                   {"content-type", "application/grpc"},
                   {"te", "trailers"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

// Does nothing unless the variable names a directory, which must exist: a file that cannot be
// opened is passed over in silence. A second save under the same name replaces the first.
void saveFuzzSeed(std::string testName, std::string_view clientBytes) {
  const char* dir = std::getenv("RPC_FUZZ_SEED_DIR");
  if (dir == nullptr || clientBytes.empty() || clientBytes.size() > std::size_t{256} * 1024) return;
  // Names of parameterised tests contain slashes, which would be read as directories.
  for (char& c : testName)
    if (c == '/') c = '_';
  std::ofstream(std::string(dir) + "/" + testName, std::ios::binary) << clientBytes;
}

// The last match wins across all blocks, so a field in the trailers hides one of the same name in
// the headers.
std::optional<std::string> StreamResult::field(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& block : blocks)
    for (const auto& [n, v] : block)
      if (n == name) found = v;
  return found;
}

H2TestClient::H2TestClient() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        // Opens a new block for each header section, which keeps headers and trailers apart and
        // gives the next callback a back() to append to.
        if (frame->hd.type == NGHTTP2_HEADERS)
          self(user).streams[frame->hd.stream_id].blocks.emplace_back();
        return 0;
      });
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                    std::uint8_t, void* user) {
        if (frame->hd.type == NGHTTP2_HEADERS)
          self(user).streams[frame->hd.stream_id].blocks.back().emplace_back(
              std::string(reinterpret_cast<const char*>(name), nameLength),
              std::string(reinterpret_cast<const char*>(value), valueLength));
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
                    std::size_t length, void* user) {
        self(user).streams[streamId].data.append(reinterpret_cast<const char*>(data), length);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& client = self(user);
        // Runs once the frame is complete, so the fields and data of a stream are all stored
        // before ended is set.
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
          client.streams[frame->hd.stream_id].ended = true;
        if (frame->hd.type == NGHTTP2_RST_STREAM)
          client.streams[frame->hd.stream_id].reset = frame->rst_stream.error_code;
        if (frame->hd.type == NGHTTP2_GOAWAY)
          client.goaway = {frame->goaway.error_code,
                           std::string(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                                       frame->goaway.opaque_data_len)};
        if (frame->hd.type == NGHTTP2_PING) {
          // An ACK answers a ping(); a PING without it is the server's own, and nghttp2 queues the
          // reply, which leaves with the next output().
          if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
            ++client.pingAcks;
          } else {
            ++client.pingsReceived;
          }
        }
        return 0;
      });
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Turns off nghttp2's own HTTP checks; otherwise malformed answers would be held back before
  // reaching the callbacks.
  nghttp2_option_set_no_http_messaging(option, 1);
  // Raises the limit to 64 MiB; nghttp2 by default refuses to send header blocks beyond 64 KiB.
  nghttp2_option_set_max_send_header_block_length(option, 64 << 20);
  nghttp2_session_client_new2(&session, callbacks, this, option);
  // The session has copied the options and callbacks, so both can go now.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  // A large window, so that big answers flow without WINDOW_UPDATE round trips.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 30}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
  // The setting above covers streams only; the connection's window, stream 0, has to be raised
  // separately.
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 1 << 30);
}

H2TestClient::~H2TestClient() {
  nghttp2_session_del(session);
}

std::int32_t H2TestClient::request(const Fields& fields, std::optional<std::string> body,
                                   bool endStream) {
  std::vector<nghttp2_nv> nva;
  for (const auto& field : fields)
    nva.push_back(nv(field));
  nghttp2_data_provider provider{};
  provider.read_callback = readBody;
  // An empty body that leaves the stream open sends HEADERS alone, while an empty one that ends it
  // still sends a DATA frame with END_STREAM. Without a body, HEADERS itself ends the stream if
  // asked to.
  const bool withData = body.has_value() && (!body->empty() || endStream);
  const std::int32_t streamId =
      withData
          ? nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), &provider, nullptr)
          : nghttp2_submit_headers(session, endStream ? NGHTTP2_FLAG_END_STREAM : 0, -1, nullptr,
                                   nva.data(), nva.size(), nullptr);
  // The stream id is known only after submitting. That is early enough, as readBody runs only once
  // output() sends.
  if (withData) bodies[streamId] = Body{std::move(*body), 0, endStream};
  return streamId;
}

// Replaces the stream's Body, so drain the previous one with output() first. endStream goes both
// into the flags and into the Body, since readBody decides on the last frame from the latter.
void H2TestClient::sendData(std::int32_t streamId, std::string bytes, bool endStream) {
  bodies[streamId] = Body{std::move(bytes), 0, endStream};
  nghttp2_data_provider provider{};
  provider.read_callback = readBody;
  nghttp2_submit_data(session, endStream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, streamId,
                      &provider);
}

void H2TestClient::resetStream(std::int32_t streamId, std::uint32_t code) {
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, streamId, code);
}

void H2TestClient::ping() {
  nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, nullptr);
}

std::string H2TestClient::output() {
  std::string out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    // The pointer holds only until the next call, hence the copy. Zero means that nothing can be
    // sent now, a negative value an error; either ends the loop.
    const auto n = nghttp2_session_mem_send(session, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return out;
}

// The callbacks run inside this call. Replies it causes, such as a SETTINGS ACK, wait for
// output(). Once set, failed stays set.
void H2TestClient::receive(std::string_view bytes) {
  if (nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               bytes.size()) < 0)
    failed = true;
}

namespace raw {
namespace {

// RFC 7541 §5.1, with a 7-bit prefix and no Huffman coding.
std::string literalString(std::string_view text) {
  std::string out;
  std::size_t length = text.size();
  if (length < 127) {
    out.push_back(static_cast<char>(length));
  } else {
    // The length goes on in groups of seven bits, lowest first: 300 leaves 173 and gives 7f ad 01.
    // Exactly 127 still needs a closing zero byte.
    out.push_back(127);
    for (length -= 127; length >= 128; length >>= 7)
      out.push_back(static_cast<char>((length & 0x7f) | 0x80));
    out.push_back(static_cast<char>(length));
  }
  return out + std::string(text);
}

}  // namespace

// Writes type, flags and stream id as given, with no check that they fit together. The length
// field has 24 bits, so the payload must stay below 16 MiB.
std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t streamId,
                  std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  const auto id = static_cast<std::uint32_t>(streamId);
  std::string out{
      static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
      static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(id >> 24),
      static_cast<char>(id >> 16),     static_cast<char>(id >> 8),     static_cast<char>(id)};
  return out + std::string(payload);
}

std::string settings() {
  return frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_NONE, 0);
}

// The zero byte marks a literal field with a new name that is not added to the compression table,
// so each block stands alone. No CONTINUATION is made: the flags must say whether the headers end
// here.
std::string headers(std::int32_t streamId, const Fields& fields, std::uint8_t flags) {
  std::string block;
  for (const auto& [name, value] : fields)
    block += '\0' + literalString(name) + literalString(value);
  return frame(NGHTTP2_HEADERS, flags, streamId, block);
}

// Padding of 0 differs from none: it still sets PADDED and adds the length byte. One byte of
// payload with padding 3 makes a frame of 5 bytes.
std::string data(std::int32_t streamId, std::string_view payload, std::uint8_t flags,
                 std::optional<std::uint8_t> padding) {
  if (!padding) return frame(NGHTTP2_DATA, flags, streamId, payload);
  return frame(NGHTTP2_DATA, flags | NGHTTP2_FLAG_PADDED, streamId,
               static_cast<char>(*padding) + std::string(payload) + std::string(*padding, '\0'));
}

std::string rstStream(std::int32_t streamId, std::uint32_t code) {
  const std::string payload{static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                            static_cast<char>(code >> 8), static_cast<char>(code)};
  return frame(NGHTTP2_RST_STREAM, NGHTTP2_FLAG_NONE, streamId, payload);
}

// A unary call with the message "m"; open leaves off END_STREAM, so the server goes on waiting for
// the end of the request.
std::string call(std::int32_t streamId, const std::string& path, const Fields& extra, bool open) {
  return headers(streamId, grpcRequest(path, extra)) +
         data(streamId, frameMessage("m"), open ? NGHTTP2_FLAG_NONE : NGHTTP2_FLAG_END_STREAM);
}

}  // namespace raw

std::uint32_t RawFrame::code() const {
  // A GOAWAY starts with the last stream id, and its error code follows after four bytes. A
  // payload too short for the number reads as 0.
  const std::size_t at = type == NGHTTP2_GOAWAY ? 4 : 0;
  if (payload.size() < at + 4) return 0;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i)
    value = value << 8 | static_cast<unsigned char>(payload[i]);
  // The top bit of a window increment is reserved and not part of the number.
  return type == NGHTTP2_WINDOW_UPDATE ? value & 0x7fffffff : value;
}

std::optional<std::string> RawFrame::field(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : fields)
    if (n == name) found = v;
  return found;
}

// The inflater lives as long as the peer because later blocks may refer to fields of earlier ones:
// use one peer per connection.
RawPeer::RawPeer() {
  nghttp2_hd_inflate_new(&inflater_);
}

RawPeer::~RawPeer() {
  nghttp2_hd_inflate_del(inflater_);
}

// Takes bytes cut anywhere. If a header announces 4 bytes and 2 have come, 11 of 13 are there, and
// they wait in pending_ for the next call.
void RawPeer::receive(std::string_view bytes) {
  pending_ += bytes;
  std::size_t at = 0;
  while (pending_.size() - at >= 9) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(pending_[at + i]); };
    const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    if (pending_.size() - at < 9 + length) break;
    RawFrame frame{
        byte(3),
        byte(4),
        static_cast<std::int32_t>((byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)),
        pending_.substr(at + 9, length),
        {}};
    at += 9 + length;
    // The server's header blocks fit one frame, unpadded and without priority.
    if (frame.type == NGHTTP2_HEADERS) {
      const auto* in = reinterpret_cast<const std::uint8_t*>(frame.payload.data());
      std::size_t left = frame.payload.size();
      for (;;) {
        nghttp2_nv nv{};
        int inflateFlags = 0;
        // The final 1 says that the input ends the block. Each call yields at most one field,
        // whose bytes must be copied before the next call.
        const auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &inflateFlags, in, left, 1);
        if (n < 0) break;
        in += n;
        left -= static_cast<std::size_t>(n);
        if ((inflateFlags & NGHTTP2_HD_INFLATE_EMIT) != 0)
          frame.fields.emplace_back(
              std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
              std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
        if ((inflateFlags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
          // Readies the inflater for the next block; its table is kept.
          nghttp2_hd_inflate_end_headers(inflater_);
          break;
        }
        // No input left and no progress: without this a block that stops short would loop forever.
        if (n == 0 && left == 0) break;
      }
    }
    frames.push_back(std::move(frame));
  }
  // Erased once, after the loop, since the offsets above count from the unchanged start of
  // pending_.
  pending_.erase(0, at);
}

}  // namespace rpc::test
