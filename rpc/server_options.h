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
  // nghttp2's own ceiling on one header block it sends (nghttp2 1.52); a longer grpc-message is
  // shortened to fit.
  std::size_t maxSendHeaderBlock = 65536;
  // Bytes a connection may hold for its client (answers its window does not take yet, requests
  // whose handler still runs, refusals queued) before it grants no more window; past it in
  // refusals alone (which need no window) it reads no more. A client that never reads cannot grow
  // memory.
  std::size_t maxHeldAnswerBytes = std::size_t{16} << 20;
  // A connection whose answers hold more than that (or, with the process past its limit, more than
  // its share) is refused new streams; when its client then takes not one of them whole for this
  // long, it is closed and its memory given back. A client that reads takes an answer of the
  // largest size in well under a second.
  std::chrono::milliseconds heldAnswersTimeout = std::chrono::seconds(5);
  // Request messages still arriving that a connection buffers before only the stream nearest
  // completion gets window; past the hard limit other streams are refused (REFUSED_STREAM).
  std::size_t requestBudget = std::size_t{32} << 20;
  std::size_t requestLimit = std::size_t{96} << 20;
  // What all connections together may hold (request messages by the memory they take, requests
  // whose handler runs, answers and refusals not yet sent): past three quarters of it no stream
  // but the one nearest completion on each connection gets window, past it streams are refused
  // and a connection holding more than its share in what needs no window (refusals, running
  // requests) is not read, until the total is back under three quarters. Every connection may
  // hold its share whatever the others do.
  std::size_t processBudget = std::size_t{256} << 20;
  std::size_t connectionShare = std::size_t{5} << 20;
  // Open streams per connection; one more is refused (REFUSED_STREAM, which clients retry). No
  // real host comes near it; it bounds the memory of streams opened and never finished, and the
  // work of a SETTINGS frame that walks every stream.
  std::size_t maxOpenStreams = 10000;
  // Decoded header bytes one connection handles before it lets the others have their turn.
  std::size_t headerBytesPerTurn = std::size_t{1} << 20;
  // And header blocks (each opens a stream, about 7 µs of work): so that a hundred busy
  // connections cost a connection waiting behind them a few tens of milliseconds at most.
  std::size_t headerBlocksPerTurn = 32;
  // A request message larger than this is decoded, handled and answered off the event loop, so
  // that it does not hold the other connections up for all that work; smaller ones cost less
  // than the trip.
  std::size_t offLoopMessageSize = std::size_t{64} * 1024;
  // Frames queued in nghttp2 (headers, RST_STREAM, ACKs) beyond which reading pauses until the
  // peer drains them.
  std::size_t maxQueuedFrames = 4096;
  // Flow-control windows: 256 KiB per stream and 16 MiB per connection keep a 4 MiB message
  // moving without a round trip per 64 KiB; what streams other than the focus can still send past
  // the request budget is at most their stream window each.
  std::int32_t streamWindow = 256 << 10;
  std::int32_t connectionWindow = 16 << 20;
  // After a graceful stop began, how long calls still in flight (a request not yet complete, an
  // answer its client does not read) may take before their connections close.
  std::chrono::milliseconds stopGrace = std::chrono::seconds(10);
  // Connections held at once; 0: the descriptor limit less a reserve for the process's own
  // descriptors (an eighth of the limit, 16 to 64). At the cap the connection silent longest is
  // closed for a new one, once nothing was read from it and nothing it was sent was taken for
  // `evictAfterSilence` (its accept counting as hearing from it, so that a new one has as long);
  // with none, accepting pauses until one is, or one closes. A connection at work, whatever the
  // others hold open, is never closed for them. Under a second, since connections that others
  // open as fast as theirs are closed take every place for that long, and a host connecting
  // again must be served within a second.
  std::size_t maxConnections = 0;
  std::chrono::milliseconds evictAfterSilence = std::chrono::milliseconds(800);
  // Pause after a temporary accept failure: starts here, doubles, capped.
  std::chrono::milliseconds acceptRetryInitial = std::chrono::milliseconds(5);
  std::chrono::milliseconds acceptRetryMax = std::chrono::seconds(1);
};

// Flood limits handed to nghttp2.
namespace flood_limits {
// SETTINGS and PING ACKs queued for a peer that does not read them.
inline constexpr std::size_t kMaxOutboundAcks = 1000;
// Entries in one SETTINGS frame; HTTP/2 defines six.
inline constexpr std::size_t kMaxSettingsEntries = 32;
// SETTINGS frames from the client: a burst, then this many per second; more is a flood.
inline constexpr std::uint32_t kSettingsBurst = 100;
inline constexpr std::uint32_t kSettingsPerSecond = 10;
// Rapid reset: a burst of this many stream resets, then this many per second.
inline constexpr std::uint64_t kResetBurst = 1000;
inline constexpr std::uint64_t kResetsPerSecond = 33;
// Open streams that SETTINGS frames may walk. A walk over many streams costs about 100 ns a
// stream (each one a cache miss). A connection with no more streams than `freeStreamWalk` pays
// nothing: the SETTINGS limit above bounds its walks. One with more pays from an allowance of its
// own, as large as what the SETTINGS limit lets such a free connection walk (so many connections
// together cost no more than before), and beyond it from one all connections share: a burst of
// about 20 ms of the loop's time, then a twentieth of it. A host with up to 1000 calls open and a
// SETTINGS a second stays within its own, whatever other connections take. One that cannot pay
// gets GOAWAY ENHANCE_YOUR_CALM "too_many_settings".
inline constexpr std::size_t kFreeStreamWalk = 100;
inline constexpr std::uint32_t kOwnStreamWalkBurst = kSettingsBurst * kFreeStreamWalk;
inline constexpr std::uint32_t kOwnStreamWalksPerSecond = kSettingsPerSecond * kFreeStreamWalk;
inline constexpr std::uint32_t kStreamWalkBurst = 200000;
inline constexpr std::uint32_t kStreamWalksPerSecond = 500000;
}  // namespace flood_limits

}  // namespace rpc
