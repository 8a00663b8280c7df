#include "rpc/socket/transport.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <new>
#include <utility>

namespace rpc {
namespace {

// Reads, or writes, of one connection in a row before the others get their turn.
constexpr int kMaxReadsPerTurn = 4;
constexpr int kMaxWritesPerTurn = 4;

}  // namespace

Transport::Transport(std::shared_ptr<LoopAllocator> allocator, Socket socket,
                     std::shared_ptr<Connection> connection, std::shared_ptr<LoopBuffers> buffers,
                     std::shared_ptr<TeardownQueue> teardowns, std::function<TimePoint()> clock,
                     std::function<void(Transport*)> onClosed)
    : allocator_(std::move(allocator)),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      connection_(std::move(connection)),
      buffers_(std::move(buffers)),
      teardowns_(std::move(teardowns)),
      clock_(std::move(clock)),
      onClosed_(std::move(onClosed)),
      heardAt_(clock_()) {}

void Transport::start() {
  // Reads and writes are made when the socket is ready, and must never block the loop.
  std::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return stop();
  // Answers completed off the loop arrive one posted task each; flushing once after the ones
  // already queued lets a burst of them leave in one write.
  connection_->setOutputListener([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->postFlush();
  });
  flush();
}

void Transport::resume() {
  if (stopped_) return;
  try {
    connection_->resume();
  } catch (const std::bad_alloc&) {
    return stop();
  }
  flush();
}

void Transport::shutdown() {
  if (stopped_) return;
  connection_->shutdown();
  flush();
}

void Transport::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::error_code ignored;
  timer_.cancel();
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  connection_->abort();
  connection_->setOutputListener(nullptr);
  teardowns_->add(socket_.get_executor(), {allocator_, std::exchange(connection_, nullptr)});
  // The server forgets the transport; pending handlers keep it alive until they ran.
  if (onClosed_) std::exchange(onClosed_, nullptr)(this);
}

// Every way into the connection passes here. Memory running out while this connection is served
// ends this connection, not the loop's other ones.
void Transport::flush() {
  try {
    flushNow();
  } catch (const std::bad_alloc&) {
    stop();
  }
}

void Transport::flushNow() {
  if (stopped_) return;
  if (!reading_) {
    if (connection_->hasPendingInput()) {
      takeTurn();
    } else if (connection_->wantsRead()) {
      read();
    }
  }
  if (stopped_) return;
  if (!writing_) write();
  if (stopped_) return;
  // Reading pauses while the connection's output backs up (frames queued past the pause level);
  // a write that drained them must start it again, since nothing else would.
  if (!reading_ && mayRead()) postFlush();
  armTimer();
}

bool Transport::mayRead() const {
  return connection_->hasPendingInput() || connection_->wantsRead();
}

void Transport::postFlush() {
  if (flushPosted_ || stopped_) return;
  flushPosted_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->flush();
  });
}

// Writes what the connection has to send, gathered in the loop's buffer, as far as the socket
// takes it now; the rest is kept and written once the socket has room.
void Transport::write() {
  std::string& out = buffers_->write;
  for (int turn = 0; turn < kMaxWritesPerTurn; ++turn) {
    out.clear();
    const std::uint64_t answered = connection_->answerProgress();
    connection_->fillOutput(out);
    const bool carriesAnswer = connection_->answerProgress() != answered;
    if (out.empty()) {
      if (connection_->finished()) stop();
      return;
    }
    std::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(out), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return stop();
    if (n != 0 && carriesAnswer) heardAt_ = clock_();
    if (n < out.size()) return awaitRoom(std::string_view(out).substr(n), carriesAnswer);
  }
  postFlush();  // more to write, after the other connections' turn
}

void Transport::awaitRoom(std::string_view rest, bool carriesAnswer) {
  unsent_.assign(rest);
  unsentCarriesAnswer_ = carriesAnswer;
  unsentTaken_ = 0;
  writing_ = true;
  awaitWritable();
}

void Transport::awaitWritable() {
  socket_.async_wait(Socket::wait_write, [self = shared_from_this()](const std::error_code& ec) {
    if (ec || self->stopped_) {
      self->writing_ = false;
      return self->stop();
    }
    self->writeUnsent();
  });
}

// Part by part, so that each part the peer takes of an answer counts as a sign of life: a peer
// that reads a large answer slowly is not silent.
void Transport::writeUnsent() {
  std::error_code ec;
  const std::size_t n = socket_.write_some(
      asio::buffer(unsent_.data() + unsentTaken_, unsent_.size() - unsentTaken_), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    writing_ = false;
    return stop();
  }
  if (n != 0 && unsentCarriesAnswer_) heardAt_ = clock_();
  unsentTaken_ += n;
  if (unsentTaken_ < unsent_.size()) return awaitWritable();
  writing_ = false;
  std::string().swap(unsent_);
  flush();
}

// Takes what the socket holds now, a few buffers at most, and leaves a wait for more (or, when
// the socket may hold more still, a turn after the other connections') outstanding.
void Transport::read() {
  for (int turn = 0; turn < kMaxReadsPerTurn; ++turn) {
    std::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buffers_->read), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return awaitInput();
    if (ec) return stop();
    connection_->receive(std::string_view(buffers_->read.data(), n));
    noteProgress();
    if (connection_->hasPendingInput()) return takeTurn();
    if (!connection_->wantsRead()) return;
    // A read that did not fill the buffer took all the socket held. The wait for more needs no
    // read that fails first: starting it re-arms the socket with the reactor (epoll_ctl on
    // Linux, select elsewhere), which reports what came meanwhile.
    if (n < buffers_->read.size()) return awaitInput();
  }
  takeTurn();
}

// Bytes read count as a sign of life only where they carried some of a request (a header field,
// message bytes): a peer that only pings or updates windows stays silent.
void Transport::noteProgress() {
  if (connection_ == nullptr) return;
  const std::uint64_t progress = connection_->requestProgress();
  if (progress == progressSeen_) return;
  progressSeen_ = progress;
  heardAt_ = clock_();
}

// Lets the other connections go first, then goes on with what this one has or may have.
void Transport::takeTurn() {
  reading_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->reading_ = false;
    if (self->stopped_) return;
    try {
      if (self->connection_->hasPendingInput()) {
        self->connection_->receive({});
        self->noteProgress();
      }
    } catch (const std::bad_alloc&) {
      return self->stop();
    }
    self->flush();
  });
}

void Transport::awaitInput() {
  reading_ = true;
  socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const std::error_code& ec) {
    self->reading_ = false;
    if (ec || self->stopped_) return self->stop();
    self->flush();
  });
}

void Transport::armTimer() {
  // A timer that fires early is cheaper than re-arming on every read: onTimer() checks the
  // Connection's real deadlines and we arm again for the next one.
  const auto deadline = connection_->nextDeadline();
  if (!deadline) {
    if (armed_) timer_.cancel();
    armed_.reset();
    return;
  }
  if (armed_ && *armed_ <= *deadline) return;
  armed_ = deadline;
  timer_.expires_at(*deadline);
  timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (ec || self->stopped_) return;
    self->armed_.reset();
    try {
      self->connection_->onTimer();
    } catch (const std::bad_alloc&) {
      return self->stop();
    }
    self->flush();
  });
}

}  // namespace rpc
