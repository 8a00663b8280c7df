// One HTTP/2 connection with its gRPC calls, as a pure object: bytes in, handler calls, bytes
// out. It owns the nghttp2 session, runs the handshake and keepalive deadlines and the ping policy
// on the clock it is given, and knows nothing of sockets. The socket side feeds what it reads to
// receive(), writes what fillOutput() hands it, closes once finished() and arms one timer for
// nextDeadline().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rpc/call.h"
#include "rpc/loop_hooks.h"
#include "rpc/method_table.h"
#include "rpc/server.h"

struct nghttp2_session;

namespace rpc {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static std::shared_ptr<Connection> create(std::shared_ptr<const MethodTable> methods,
                                            const ServerOptions& options,
                                            std::shared_ptr<const LoopHooks> hooks);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Feeds bytes read from the peer, then runs the handlers of the calls that became complete.
  void receive(std::string_view bytes);
  // Appends the frames ready to go (about 64 KiB at most per call) to `out`.
  void fillOutput(std::string& out);
  // Whether the socket side should read more now (false while output backs up, or at the end).
  [[nodiscard]] bool wantsRead() const;
  // Nothing more to do: close the socket once the output already taken has been written.
  [[nodiscard]] bool finished() const;
  [[nodiscard]] std::optional<TimePoint> nextDeadline() const;
  // Checks the deadlines against the clock.
  void onTimer();
  // Graceful stop: GOAWAY(NO_ERROR); the connection finishes once its last call has ended.
  void shutdown();
  // Closes at once, without a word to the peer.
  void abort() { aborted_ = true; }
  // Called when a call completed from a posted task produced output outside receive().
  void setOutputListener(std::function<void()> listener) { outputListener_ = std::move(listener); }
  [[nodiscard]] std::size_t openCalls() const { return calls_.size(); }

  // The one exit of every call: an answer or a status, on the loop.
  void finish(Call& call, Outcome outcome);

  // nghttp2 callbacks, public only for the C trampolines.
  int onBeginHeaders(std::int32_t streamId, bool request);
  int onHeader(std::int32_t streamId, std::string_view name, std::string_view value);
  int onFrameRecv(std::uint8_t type, std::uint8_t flags, std::int32_t streamId,
                  const std::uint8_t* pingData);
  int onDataChunk(std::int32_t streamId, std::string_view data);
  int onStreamClose(std::int32_t streamId);
  int onFrameSend(std::uint8_t type, std::uint8_t flags, std::int32_t streamId);
  long readAnswer(std::int32_t streamId, std::uint8_t* buf, std::size_t length,
                  std::uint32_t* dataFlags);

 private:
  Connection(std::shared_ptr<const MethodTable> methods, const ServerOptions& options,
             std::shared_ptr<const LoopHooks> hooks);
  bool start();
  Call* findCall(std::int32_t streamId);
  void examineHeaders(Call& call, bool endStream);
  void consumeMessage(Call& call, std::string_view data);
  void endOfRequest(Call& call);
  void refuse(Call& call, std::uint32_t code, std::string message, int httpStatus = 200);
  void resetStream(Call& call, std::uint32_t errorCode);
  void onPing(const std::uint8_t* opaque);
  void dispatchReady();
  void answerBytesSent(std::size_t count);

  const std::shared_ptr<const MethodTable> methods_;
  const ServerOptions options_;
  const std::shared_ptr<const LoopHooks> hooks_;
  std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> session_;
  std::unordered_map<std::int32_t, std::shared_ptr<Call>> calls_;
  std::vector<std::shared_ptr<Call>> ready_;
  std::function<void()> outputListener_;
  bool inReceive_ = false;
  // Answer bytes queued but not yet taken by nghttp2, and the request data not yet acknowledged
  // because of them.
  std::size_t unsentAnswerBytes_ = 0;
  std::vector<std::pair<std::int32_t, std::size_t>> withheldWindow_;

  // Lifecycle.
  const TimePoint acceptedAt_;
  bool handshakeDone_ = false;
  bool shuttingDown_ = false;
  bool closing_ = false;  // a final GOAWAY is queued: read nothing more, close once it is out
  bool aborted_ = false;
  TimePoint closeBy_;

  // Keepalive.
  TimePoint lastReceived_;
  bool keepalivePending_ = false;
  TimePoint keepaliveSentAt_;

  // Ping policy.
  bool sentSincePing_ = false;
  bool seenPing_ = false;
  TimePoint lastPingAt_;
  int pingStrikes_ = 0;
};

}  // namespace rpc
