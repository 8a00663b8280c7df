// The HTTP/2 side of one connection, with no sockets and the clock injected: the nghttp2 session
// with its options and callbacks, flow control, the handshake and keepalive deadlines, the ping
// policy, and one exit, terminate(), for every connection failure. What arrives on the streams is
// handed to the layer above through StreamEvents; answers come back through respond().
// The mechanisms are parts of their own (AnswerStore, ConnectionBudget, ConnectionDeadlines,
// InputTurns, StreamLedger, PingPolicy); nghttp2's callbacks and options are in nghttp2_server,
// the way input reaches nghttp2 in h2_session_input.cpp, and the way answers' DATA leaves it in
// h2_session_output.cpp.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rpc/http2/answer_store.h"
#include "rpc/http2/connection_budget.h"
#include "rpc/http2/connection_deadlines.h"
#include "rpc/http2/field.h"
#include "rpc/http2/inbound_frames.h"
#include "rpc/http2/input_turns.h"
#include "rpc/http2/nghttp2_server.h"
#include "rpc/http2/ping_policy.h"
#include "rpc/http2/stream_events.h"
#include "rpc/http2/stream_ledger.h"
#include "rpc/loop/loop_services.h"
#include "rpc/loop/rate_limit.h"
#include "rpc/server_options.h"

namespace rpc {

class H2Session {
 public:
  // `memory`, if given, is the allocator nghttp2 uses (tests make it fail).
  H2Session(StreamEvents& events, std::shared_ptr<const ServerOptions> options,
            std::shared_ptr<const LoopServices> loop, nghttp2_mem* memory = nullptr);
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;
  ~H2Session();

  // Sets nghttp2 up and queues the server's SETTINGS; false when that is not possible.
  [[nodiscard]] bool start();
  [[nodiscard]] const ServerOptions& options() const { return *options_; }

  // The socket side. Input is taken in turns: past a turn's share of decoded header bytes the
  // rest waits (hasPendingInput()) for the next receive(), which may bring no new bytes.
  void receive(std::string_view bytes);
  [[nodiscard]] bool hasPendingInput() const { return turns_.pending(); }
  void fillOutput(std::string& out);
  [[nodiscard]] bool wantsRead() const;
  [[nodiscard]] bool finished() const;
  [[nodiscard]] std::optional<TimePoint> nextDeadline() const;
  void onTimer();
  // Graceful stop: GOAWAY(NO_ERROR); the streams already open go on.
  void shutdown();
  // Closes at once, without a word to the peer.
  void abort() { state_ = State::closed; }
  [[nodiscard]] bool closed() const { return state_ == State::closed; }
  // When the bytes being taken were received: the arrival of what they carry.
  [[nodiscard]] TimePoint receivedAt() const { return deadlines_.lastReceived(); }
  // Grows with each header field and each piece of request data taken: the peer at work. PINGs,
  // SETTINGS and window updates keep a connection open but leave this as it was.
  [[nodiscard]] std::uint64_t requestProgress() const { return requestProgress_; }
  // Grows with each DATA frame of an answer handed out: what the peer takes of it is the peer at
  // work, where the acknowledgements of its PINGs and SETTINGS are not.
  [[nodiscard]] std::uint64_t answerProgress() const { return answerProgress_; }

  // The layer above. A header block that ends the stream (a status alone):
  void respond(std::int32_t streamId, std::span<const Field> headers);
  // Headers, then `prefix` and `body` as DATA, then `trailers`, which end the stream.
  void respond(std::int32_t streamId, std::span<const Field> headers, std::string prefix,
               AnswerMessage&& body, StaticFields trailers);
  // The one stream-error exit.
  void resetStream(std::int32_t streamId, std::uint32_t errorCode);
  // Bytes held for the client outside the session (the request of a call whose handler runs).
  void hold(std::size_t length);
  void release(std::size_t length);
  // The layer above's request messages, reported where they change; the session keeps the
  // count. A message's memory went from `was` to `now` bytes (grown, taken by its handler, or
  // released: 0).
  void messageMemory(std::size_t was, std::size_t now) { budget_.messageMemory(was, now); }
  // The message on `streamId` has had bytes and lacks `missing` more (before its length is known,
  // more than the largest allowed); until messageEnded(), when it is complete, refused or gone.
  void messageProgress(std::int32_t streamId, std::size_t missing) {
    budget_.messageProgress(streamId, missing);
  }
  void messageEnded(std::int32_t streamId) { budget_.messageEnded(streamId); }
  // See ConnectionBudget::roomForRequests.
  [[nodiscard]] std::size_t roomForRequests() const { return budget_.roomForRequests(); }
  // Request bytes the layer above buffered were released (a message completed, a call ended),
  // or the process's pressure eased: pays what can be paid now.
  void requestReleased() { payOwedCredit(); }
  // The one exit for connection failures: GOAWAY with `errorCode` and `debug`, then close once it
  // is out (or after keepaliveTimeout, for a peer that does not read). Without a code there is
  // nothing more to say: close at once.
  void terminate(std::optional<std::uint32_t> errorCode, std::string_view debug = {});

  // nghttp2 callbacks, public only for the C trampolines.
  int onBeginHeaders(std::int32_t streamId, bool request);
  int onHeader(std::int32_t streamId, bool request, std::string_view name, std::string_view value);
  int onFrameRecv(std::uint8_t type, std::uint8_t flags, std::int32_t streamId,
                  const std::uint8_t* pingData);
  int onDataChunk(std::int32_t streamId, std::string_view data);
  int onStreamClose(std::int32_t streamId);
  int onFrameSend(std::uint8_t type, std::uint8_t flags, std::int32_t streamId);
  int onFrameNotSend(std::uint8_t type, std::int32_t streamId, int error);
  long frameAnswer(std::int32_t streamId, std::uint8_t* buffer, std::size_t length,
                   std::uint32_t* dataFlags);
  int sendAnswer(AnswerStore::Answer& answer, const std::uint8_t* frameHead, std::size_t length,
                 std::size_t padding);

 private:
  enum class State {
    open,      // serving
    draining,  // GOAWAY(NO_ERROR) sent: the open streams finish, no new one is taken
    closing,   // a final GOAWAY is queued: nothing more is read; close once it is out
    closed,    // nothing more to do
  };
  [[nodiscard]] bool reading() const { return state_ == State::open || state_ == State::draining; }
  [[nodiscard]] bool admit(const FrameHead& head);
  void takeFramesBeforeReset(std::int32_t streamId);
  void streamError(std::int32_t streamId, std::uint32_t errorCode);
  void lengthBroken(std::int32_t streamId);
  void checkSubmission(std::int32_t streamId, int rv);
  void creditStream(std::int32_t streamId, std::size_t length);
  void creditConnection(std::size_t length);
  void payOwedCredit();
  void dropAnswer(std::int32_t streamId);
  // An answer went (all sent, or cut short), and with it `memory`; none while it still holds.
  void answerGone(std::size_t memory);
  void releaseStatus(std::int32_t streamId);
  [[nodiscard]] std::size_t process(std::string_view bytes);
  void onPing(const std::uint8_t* opaque);

  StreamEvents& events_;
  const std::shared_ptr<const ServerOptions> options_;  // shared by the server's connections
  const std::shared_ptr<const LoopServices> loop_;
  nghttp2_mem* const memory_;
  Nghttp2Session session_;
  // Past the held bound in queued statuses reading pauses: they need no window from the client
  // to leave, unlike answers, whose drain needs the client's WINDOW_UPDATEs to be read.
  AnswerStore answers_;
  ConnectionBudget budget_;
  // The header block being received (they come one at a time on a connection).
  std::uint64_t headerBlockBytes_ = 0;
  std::uint64_t requestProgress_ = 0;
  std::uint64_t answerProgress_ = 0;
  // When an answer's DATA last went out while the answers held were past the connection's bound
  // (or they crossed it): within kAnswersMoveWithin of it the connection still takes new streams.
  TimePoint answersMovedAt_{};
  static constexpr std::chrono::seconds kAnswersMoveWithin{1};
  InputTurns turns_;
  RateLimit settingsLimit_;
  // The walks of open streams that SETTINGS frames cause (with the server's shared allowance).
  ConnectionAllowance streamWalks_;

  // Stream states nghttp2 does not keep (nghttp2 1.52); frames are judged by their heads before
  // nghttp2 acts.
  InboundFrames inbound_;
  StreamLedger ledger_;
  // Frames taken from nghttp2 while receiving (see takeFramesBeforeReset()); they go out first.
  std::string early_;
  // Where nghttp2's DATA goes while its output is taken, and how far it may fill it.
  struct Sink {
    std::string* out = nullptr;
    std::size_t limit = 0;
  };
  // Points the sink at `out` for the length of a scope.
  class SinkScope {
   public:
    SinkScope(Sink& sink, std::string& out, std::size_t limit) : sink_(sink) {
      sink_ = {&out, limit};
    }
    SinkScope(const SinkScope&) = delete;
    SinkScope& operator=(const SinkScope&) = delete;
    ~SinkScope() { sink_ = {}; }

   private:
    Sink& sink_;
  };
  Sink sink_;

  ConnectionDeadlines deadlines_;
  PingPolicy pingPolicy_;

  State state_ = State::open;
  // A connection error due once the frame being received is whole.
  std::optional<std::uint32_t> closeAfterFrame_;
  bool ignoringBlock_ = false;  // the layer above does not hear of the block being received
  bool sentSincePing_ = false;
};

}  // namespace rpc
