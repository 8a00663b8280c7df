// An HTTP/2 client on nghttp2 for driving a Connection in memory: it builds real frames (any
// header fields, HTTP rules off) and records every frame that comes back.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rpc::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The 5-byte gRPC prefix (flag, big-endian length) and the message.
std::string frameMessage(std::string_view message, std::uint8_t flag = 0);
std::string prefixOnly(std::uint32_t length, std::uint8_t flag = 0);

// The request fields of a gRPC call of `path`, then `extra`.
Fields grpcRequest(std::string path, const Fields& extra = {});

// With RPC_FUZZ_SEED_DIR set, what a client sent in test `testName` becomes a seed of the
// connection fuzzer, named after the test.
void saveFuzzSeed(std::string testName, std::string_view clientBytes);

struct StreamResult {
  std::vector<Fields> blocks;  // header blocks in order
  std::string data;
  std::optional<std::uint32_t> reset;  // RST_STREAM error code received
  bool ended = false;                  // END_STREAM received

  // The last value of `name` in any block, or nullopt.
  [[nodiscard]] std::optional<std::string> field(std::string_view name) const;
};

class H2TestClient {
 public:
  H2TestClient();
  H2TestClient(const H2TestClient&) = delete;
  H2TestClient& operator=(const H2TestClient&) = delete;
  ~H2TestClient();

  // Opens a stream with `fields`; `body`, when given, goes as DATA. Returns the stream id.
  std::int32_t request(const Fields& fields, std::optional<std::string> body = std::string(),
                       bool endStream = true);
  // More DATA on an open stream.
  void sendData(std::int32_t streamId, std::string bytes, bool endStream);
  void resetStream(std::int32_t streamId, std::uint32_t code = NGHTTP2_CANCEL);
  void ping();

  // Bytes for the server.
  std::string output();
  void receive(std::string_view bytes);

  std::map<std::int32_t, StreamResult> streams;
  std::optional<std::pair<std::uint32_t, std::string>> goaway;  // error code, debug data
  int pingAcks = 0;
  int pingsReceived = 0;
  bool failed = false;

  struct Body {
    std::string bytes;
    std::size_t sent = 0;
    bool endStream = true;
  };
  std::map<std::int32_t, Body> bodies;
  nghttp2_session* session = nullptr;

 private:
  std::int32_t pendingHeadersStream_ = 0;
};

// Frames written by hand, for a client that breaks HTTP/2 on purpose. Header blocks hold literal
// fields without indexing, so the same bytes may go out any number of times.
namespace raw {
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t streamId,
                  std::string_view payload = {});
std::string settings();
std::string headers(std::int32_t streamId, const Fields& fields,
                    std::uint8_t flags = NGHTTP2_FLAG_END_HEADERS);
// DATA; with `padding`, PADDED with that many bytes of padding.
std::string data(std::int32_t streamId, std::string_view payload, std::uint8_t flags = 0,
                 std::optional<std::uint8_t> padding = std::nullopt);
std::string rstStream(std::int32_t streamId, std::uint32_t code = NGHTTP2_CANCEL);
// One unary call: its request head, then its message, which ends the stream unless `open`.
std::string call(std::int32_t streamId, const std::string& path, const Fields& extra = {},
                 bool open = false);
}  // namespace raw

struct RawFrame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t streamId = 0;
  std::string payload;
  Fields fields;  // a header block, decoded (on its HEADERS frame)
  // RST_STREAM's or GOAWAY's error code, WINDOW_UPDATE's increment.
  [[nodiscard]] std::uint32_t code() const;
  [[nodiscard]] std::optional<std::string> field(std::string_view name) const;
};

// The client side of a raw connection: reads back every frame the server sends.
class RawPeer {
 public:
  RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer();

  void receive(std::string_view bytes);
  std::vector<RawFrame> frames;

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string pending_;
};

}  // namespace rpc::test
