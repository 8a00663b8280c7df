// The server's limits and times, each with the reason for its value. The program always uses the
// defaults; tests may shorten the times or lower a limit to reach it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace rpc {

struct ServerOptions {
  // A client that connects must send the preface and its SETTINGS within this time.
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(120);
  // After this long without any frame received the server PINGs, and closes without an answer
  // within keepaliveTimeout.
  std::chrono::milliseconds keepaliveTime = std::chrono::hours(2);
  std::chrono::milliseconds keepaliveTimeout = std::chrono::seconds(20);
  // Pings from the client closer together than this are strikes (with a call open / with none).
  std::chrono::milliseconds minPingIntervalWithCall = std::chrono::minutes(5);
  std::chrono::milliseconds minPingIntervalWithoutCall = std::chrono::hours(2);
  // The largest request message read, and the largest answer sent.
  std::uint32_t maxReceiveMessageSize = 4194304;
  std::uint32_t maxSendMessageSize = 2147483647;
  // Announced as SETTINGS_MAX_HEADER_LIST_SIZE and enforced on every received header block.
  std::uint32_t maxHeaderListSize = 16777216;
  // nghttp2's own ceiling on one header block it sends; a longer grpc-message is shortened to fit.
  std::size_t maxSendHeaderBlock = 65536;
  // Answer bytes a connection may hold back (the client has not opened its window for them)
  // before it stops granting window for request data: a client that never reads cannot grow
  // memory.
  std::size_t maxHeldAnswerBytes = std::size_t{16} << 20;
  // Frames queued in nghttp2 (headers, RST_STREAM, ACKs) beyond which reading pauses until the
  // peer drains them.
  std::size_t maxQueuedFrames = 4096;
  // Flow-control windows: 1 MiB per stream and 16 MiB per connection keep a 4 MiB message moving
  // without a round trip per 64 KiB.
  std::int32_t streamWindow = 1 << 20;
  std::int32_t connectionWindow = 16 << 20;
  // Pause after a temporary accept failure: starts here, doubles, capped.
  std::chrono::milliseconds acceptRetryInitial = std::chrono::milliseconds(5);
  std::chrono::milliseconds acceptRetryMax = std::chrono::seconds(1);
};

// Flood limits handed to nghttp2.
namespace floodLimits {
// SETTINGS and PING ACKs queued for a peer that does not read them.
inline constexpr std::size_t maxOutboundAcks = 1000;
// Entries in one SETTINGS frame; HTTP/2 defines six.
inline constexpr std::size_t maxSettingsEntries = 32;
// Rapid reset: a burst of this many stream resets, then this many per second.
inline constexpr std::uint64_t resetBurst = 1000;
inline constexpr std::uint64_t resetsPerSecond = 33;
}  // namespace floodLimits

}  // namespace rpc
