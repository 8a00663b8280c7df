// The socket side of one connection: it only moves bytes between the socket and the Connection,
// with at most one write and one wait for input outstanding, and one timer for the Connection's
// deadlines. Loop only; posted handlers hold it alive until they ran.
#pragma once

#include <array>
#include <asio/generic/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/grpc/connection.h"
#include "rpc/loop/loop_allocator.h"
#include "rpc/socket/teardown_queue.h"

namespace rpc {

using Socket = asio::generic::stream_protocol::socket;

// The loop reads every socket into one buffer and gathers every connection's frames in another:
// the loop runs one handler at a time, nghttp2 copies what it keeps (nghttp2 1.52), and most writes
// are taken whole at once. So a connection holds no buffer of its own, but for what its socket did
// not take.
struct LoopBuffers {
  std::array<char, std::size_t{64} * 1024> read;
  std::string write;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // `allocator` is nghttp2's for `connection`, kept until the connection is gone. When the
  // transport stops, the connection goes to `teardowns`, and `onClosed` runs. `clock` is the
  // loop's, read once a read or a write completes.
  Transport(std::shared_ptr<LoopAllocator> allocator, Socket socket,
            std::shared_ptr<Connection> connection, std::shared_ptr<LoopBuffers> buffers,
            std::shared_ptr<TeardownQueue> teardowns, std::function<TimePoint()> clock,
            std::function<void(Transport*)> onClosed);

  void start();
  // The process's pressure eased: credit what was withheld for its sake, and read again.
  void resume();
  // Graceful stop: the connection says GOAWAY and closes once its last call has ended.
  void shutdown();
  // The only way out, whatever the reason; idempotent.
  void stop();

  // The last sign of life from the peer: some of a request read from it (a header field or
  // message bytes; not PINGs, SETTINGS or window updates), or bytes of an answer the socket took
  // (the peer reads what it is sent); at first, the accept. Open streams are none: a stream that
  // carries nothing leaves the connection silent.
  [[nodiscard]] TimePoint heardAt() const { return heardAt_; }
  // Whether the connection ever answered a call; false once stopped.
  [[nodiscard]] bool answeredACall() const {
    return connection_ != nullptr && connection_->answeredACall();
  }

 private:
  void flush();
  void flushNow();
  void postFlush();
  void write();
  void awaitRoom(std::string_view rest, bool carriesAnswer);
  void awaitWritable();
  void writeUnsent();
  void read();
  void takeTurn();
  void noteProgress();
  void awaitInput();
  void armTimer();
  [[nodiscard]] bool mayRead() const;

  // First, so that it goes last: the connection's nghttp2 session allocates from it.
  std::shared_ptr<LoopAllocator> allocator_;
  Socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<LoopBuffers> buffers_;
  std::shared_ptr<TeardownQueue> teardowns_;
  std::function<TimePoint()> clock_;
  std::function<void(Transport*)> onClosed_;
  std::string unsent_;           // what the socket did not take at once
  std::size_t unsentTaken_ = 0;  // of it, what the socket took since
  TimePoint heardAt_;
  std::uint64_t progressSeen_ = 0;
  bool unsentCarriesAnswer_ = false;  // the connection's requestProgress() when last heard from
  std::optional<TimePoint> armed_;
  bool reading_ = false;  // a wait for input, or a turn to read, is outstanding
  bool writing_ = false;  // a write of `unsent_` is outstanding
  bool flushPosted_ = false;
  bool stopped_ = false;
};

}  // namespace rpc
