// One HTTP/2 connection with its gRPC calls, as a pure object: bytes in, handler calls, bytes
// out. Two layers: the H2Session (nghttp2, flow control, handshake, keepalive, ping policy) below,
// and the gRPC call layer here (request heads, message framing, one exit for every outcome of a
// call). It knows nothing of sockets: the transport feeds what it reads to receive(), writes what
// fillOutput() hands it, closes once finished() and arms one timer for nextDeadline().
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/grpc/call.h"
#include "rpc/grpc/method_table.h"
#include "rpc/grpc/request_head.h"
#include "rpc/http2/h2_session.h"
#include "rpc/loop/loop_services.h"
#include "rpc/loop/worker_threads.h"
#include "rpc/server_options.h"

namespace rpc {

class Connection final : public std::enable_shared_from_this<Connection>, private StreamEvents {
 public:
  // Nullptr when nghttp2 cannot be set up. `memory`, if given, is nghttp2's allocator.
  static std::shared_ptr<Connection> create(std::shared_ptr<const MethodTable> methods,
                                            std::shared_ptr<const ServerOptions> options,
                                            std::shared_ptr<const LoopServices> loop,
                                            nghttp2_mem* memory = nullptr);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Feeds bytes read from the peer, then runs the handlers of the calls that became complete.
  // Input is taken in turns: with hasPendingInput(), call again (with no new bytes) once the
  // other connections had theirs.
  void receive(std::string_view bytes);
  [[nodiscard]] bool hasPendingInput() const { return session_.hasPendingInput(); }
  // Appends the frames ready to go (about 64 KiB at most per call) to `out`.
  void fillOutput(std::string& out) { session_.fillOutput(out); }
  // Whether the transport should read more now (false while output backs up, or at the end).
  [[nodiscard]] bool wantsRead() const { return session_.wantsRead(); }
  // Nothing more to do: close the socket once the output already taken has been written.
  [[nodiscard]] bool finished() const { return session_.finished(); }
  [[nodiscard]] std::optional<TimePoint> nextDeadline() const { return session_.nextDeadline(); }
  // Checks the deadlines against the clock.
  void onTimer() { session_.onTimer(); }
  // The process's pressure eased: window withheld for its sake is credited now.
  void resume() { session_.requestReleased(); }
  // Graceful stop: GOAWAY(NO_ERROR); the connection finishes once its last call has ended.
  void shutdown() { session_.shutdown(); }
  // Closes at once, without a word to the peer.
  void abort() { session_.abort(); }
  // Called when a call completed from a posted task produced output outside receive().
  void setOutputListener(std::function<void()> listener) { outputListener_ = std::move(listener); }
  [[nodiscard]] std::size_t openCalls() const { return calls_.size(); }
  // Whether a call on the connection was ever answered (its outcome given, whatever it was).
  [[nodiscard]] bool answeredACall() const { return answeredACall_; }
  // See H2Session::requestProgress.
  [[nodiscard]] std::uint64_t requestProgress() const { return session_.requestProgress(); }
  [[nodiscard]] std::uint64_t answerProgress() const { return session_.answerProgress(); }

  // The one exit of every call: an answer or a status, on the loop.
  void finish(Call& call, Outcome&& outcome);
  // Runs `task` after the handlers that the current input starts (see Responder::atTurnEnd).
  void atTurnEnd(std::function<void()> task) { turnEnd_.push_back(std::move(task)); }

 private:
  Connection(std::shared_ptr<const MethodTable> methods,
             std::shared_ptr<const ServerOptions> options, std::shared_ptr<const LoopServices> loop,
             nghttp2_mem* memory);

  // StreamEvents.
  void onRequestBegin(std::int32_t streamId) override;
  void onTrailersBegin(std::int32_t streamId) override;
  void onField(std::int32_t streamId, std::string_view name, std::string_view value) override;
  void onHeadersEnd(std::int32_t streamId, bool endStream) override;
  void onData(std::int32_t streamId, std::string_view data) override;
  void onDataEnd(std::int32_t streamId) override;
  void onStreamGone(std::int32_t streamId) override;
  [[nodiscard]] bool callsOpen() const override { return !calls_.empty(); }

  Call* findCall(std::int32_t streamId);
  // Where the call of `streamId` is or would go in calls_.
  std::vector<std::shared_ptr<Call>>::iterator callPlace(std::int32_t streamId);
  // The call's next phase. Leaving `message`, its message is no longer watched by the session.
  void enter(Call& call, Call::Phase phase);
  void examineHead(Call& call, bool endStream);
  void endOfRequest(Call& call);
  void refuse(Call& call, Refusal refusal);
  // The one stream-error exit of the call layer.
  void resetStream(Call& call, std::uint32_t errorCode);
  void dispatchReady();
  void runOffLoop(const std::shared_ptr<Call>& call);
  // Hands the outcome of a call that was not yet answered to the session.
  void answer(Call& call, Outcome&& outcome);
  // The call's message and held request no longer count against the connection.
  void releaseBuffers(Call& call);

  [[nodiscard]] const ServerOptions& options() const { return session_.options(); }

  const std::shared_ptr<const MethodTable> methods_;
  const std::shared_ptr<const LoopServices> loop_;
  // The open calls, by rising stream id, as a client opens them: few, and found by halving.
  std::vector<std::shared_ptr<Call>> calls_;
  // Calls whose streams have gone and that nothing else holds, made new for the next streams.
  std::vector<std::shared_ptr<Call>> spareCalls_;
  // The header block being received: blocks come one at a time on a connection, so one head,
  // made with the first call, serves them all and keeps its buffers from one call to the next.
  // `inBlock_` is the call whose block it is (null once the call is gone).
  std::unique_ptr<RequestHead> head_;
  Call* inBlock_ = nullptr;
  // The calls ready, and handed over by this turn's handlers the tasks for its end; each list
  // swaps with its second while it runs, so that both keep their storage.
  std::vector<std::shared_ptr<Call>> ready_;
  std::vector<std::shared_ptr<Call>> dispatching_;
  std::vector<std::function<void()>> turnEnd_;
  std::vector<std::function<void()>> endingTurn_;
  std::function<void()> outputListener_;
  // Where this connection's large calls wait their turn off the loop; made with the first.
  std::shared_ptr<WorkerThreads::Queue> offLoopQueue_;
  bool inReceive_ = false;
  bool answeredACall_ = false;
  // Last, so that it goes first: nghttp2 calls back into the members above while it is torn
  // down (nghttp2 1.52).
  H2Session session_;
};

}  // namespace rpc
