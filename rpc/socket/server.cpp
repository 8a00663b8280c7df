// The server. Who owns what, and where each object lives:
// - Server::Impl (the loop's thread, plus gracefulStop() from any thread) owns the accept loop,
//   the method table, one read and one write buffer and nghttp2's allocator for all connections,
//   and a Transport per connection (rpc/socket/connection_set.h).
// - Transport (loop only; rpc/socket/transport.h): the socket side of a connection; it owns the
//   socket, its timer, its Connection and what its socket has not yet taken, and only moves bytes.
// - Connection (loop only; rpc/grpc/connection.h): the gRPC calls, over the H2Session that owns the
//   nghttp2 session. It owns each open Call.
// - Call: shared with the call's Responder, which may be moved to any thread; completing it posts
//   to the loop, where the Connection, if still there, sends the outcome.
#include "rpc/socket/server.h"

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/open_file_limit.h"
#include "rpc/grpc/connection.h"
#include "rpc/grpc/method_table.h"
#include "rpc/loop/give_memory_back.h"
#include "rpc/loop/loop_allocator.h"
#include "rpc/loop/worker_threads.h"
#include "rpc/socket/connection_set.h"
#include "rpc/socket/listener_impl.h"
#include "rpc/socket/transport.h"

namespace rpc {
namespace {

// The loop as seen from other threads: posting stops being possible once the server is gone.
struct LoopHandle {
  std::mutex mutex;
  asio::io_context* io = nullptr;
  // The thread that runs the loop while serve() runs it. Only that thread ever finds its own id
  // here, so a stale value read elsewhere still answers "not on the loop": no lock is needed.
  std::atomic<std::thread::id> serving{};
};

std::shared_ptr<const LoopServices> makeLoopServices(
    const std::shared_ptr<LoopHandle>& handle, std::shared_ptr<ProcessBudget> budget,
    std::shared_ptr<WorkerThreads> workers, const std::shared_ptr<MemoryGiveBack>& giveBack) {
  auto loop = std::make_shared<LoopServices>();
  loop->now = [] { return std::chrono::steady_clock::now(); };
  loop->post = [handle](std::function<void()> task) {
    const std::lock_guard lock(handle->mutex);
    if (handle->io != nullptr) asio::post(*handle->io, std::move(task));
  };
  loop->onLoop = [handle] {
    return handle->serving.load(std::memory_order_relaxed) == std::this_thread::get_id();
  };
  // Large buffers the loop lets go of give their pages back off the loop.
  loop->buffers = std::make_shared<BufferPool>(
      loop->onLoop, [giveBack](std::string buffer) { giveBack->release(std::move(buffer)); });
  loop->budget = std::move(budget);
  loop->streamWork = std::make_shared<RateLimit>(flood_limits::kStreamWalkBurst,
                                                 flood_limits::kStreamWalksPerSecond, loop->now());
  loop->offLoop = [workers = std::move(workers)](const std::shared_ptr<WorkerThreads::Queue>& queue,
                                                 base::MoveOnlyTask task) {
    workers->post(queue, std::move(task));
  };
  return loop;
}

// Failures of accept that pass: out of descriptors or memory, or a peer that gave up early.
bool isTransient(const std::error_code& ec) {
  namespace error = asio::error;
  if (ec == error::no_descriptors || ec == error::no_buffer_space || ec == error::no_memory ||
      ec == error::connection_aborted || ec == error::connection_reset ||
      ec == error::interrupted || ec == error::would_block || ec == error::try_again ||
      ec == error::timed_out)
    return true;
#if !defined(_WIN32)
  if (ec.category() == asio::system_category() || ec.category() == std::system_category())
    return ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
#endif
  return false;
}

}  // namespace

class Server::Impl {
 public:
  Impl(asio::io_context& io, ServerOptions options)
      : io_(io),
        options_(std::make_shared<const ServerOptions>(options)),
        methods_(std::make_shared<MethodTable>()),
        loopHandle_(std::make_shared<LoopHandle>()),
        retryTimer_(io),
        graceTimer_(io),
        trimTimer_(io) {
    loopHandle_->io = &io;
    budget_ = std::make_shared<ProcessBudget>(
        ProcessBudget::Limits{options_->processBudget, options_->connectionShare});
    // Both run from within some connection's work: what they do waits for the loop's next turn.
    budget_->onRelief = [this] { asio::post(io_, [this] { resumeAll(); }); };
    budget_->onFreed = [this] { trimSoon(); };
    loop_ = makeLoopServices(loopHandle_, budget_, workers_, giveBack_);
  }

  ~Impl() {
    // Connections still held by the loop's handlers give their shares back after we are gone.
    budget_->onRelief = nullptr;
    budget_->onFreed = nullptr;
    const std::lock_guard lock(loopHandle_->mutex);
    loopHandle_->io = nullptr;
  }

  void registerService(Service service) { methods_->add(std::move(service)); }

  std::error_code serve(Listener& listener) {
    {
      const std::lock_guard lock(mutex_);
      if (state_ != State::idle) return std::make_error_code(std::errc::operation_canceled);
      state_ = State::serving;
    }
    // However serving ends, a graceful stop waiting for it is released: it can no longer
    // complete otherwise.
    struct MarkDone {
      Impl& impl;
      ~MarkDone() {
        const std::lock_guard lock(impl.mutex_);
        impl.state_ = State::done;
        impl.stopDone_.notify_all();
      }
    } markDone{*this};
    listener_ = &listener.impl();
    connectionCap_ = connectionCapFor(*options_, base::openFileLimit());
    work_.emplace(io_.get_executor());
    io_.restart();
    struct Serving {
      LoopHandle& loop;
      explicit Serving(LoopHandle& handle) : loop(handle) {
        loop.serving.store(std::this_thread::get_id(), std::memory_order_relaxed);
      }
      Serving(const Serving&) = delete;
      Serving& operator=(const Serving&) = delete;
      ~Serving() { loop.serving.store({}, std::memory_order_relaxed); }
    } serving{*loopHandle_};
    try {
      accept();
      io_.run();
    } catch (...) {
      // An exception escaped a handler: the state it left cannot be trusted to finish any call,
      // so serving ends with an error and every connection closes at once.
      fail(std::make_error_code(std::errc::state_not_recoverable));
    }
    // Handlers still running off the loop use what the caller may destroy once serving ended.
    workers_->drain();
    return result_;
  }

  void gracefulStop() {
    std::unique_lock lock(mutex_);
    if (state_ == State::idle) {
      state_ = State::stoppedEarly;  // serving will fail at once
      return;
    }
    if (state_ != State::serving) return;
    if (!stopRequested_) {
      stopRequested_ = true;
      asio::post(io_, [this] { beginStop(); });
    }
    // On the loop's own thread waiting would never end; the stop goes on after we return.
    if (io_.get_executor().running_in_this_thread()) return;
    stopDone_.wait(lock, [this] { return state_ == State::done; });
  }

 private:
  enum class State { idle, serving, stoppedEarly, done };

  void accept() {
    if (!roomForOneMore()) return awaitRoom();
    listener_->acceptor.async_accept([this](const std::error_code& ec, Socket socket) {
      if (stopping_) return;
      if (ec) {
        if (!isTransient(ec)) return fail(ec);
        // Out of descriptors, say: the connection silent longest makes room for the retry.
        transports_.closeSilentLongest(loop_->now(), options_->evictAfterSilence);
        return retryAccept();
      }
      retryDelay_ = {};
      startTransport(std::move(socket));
      accept();
    });
  }

  // After a failed accept: tries again after a pause that doubles up to its cap, or as soon as
  // a connection closes.
  void retryAccept() {
    retryDelay_ = retryDelay_.count() == 0 ? options_->acceptRetryInitial
                                           : std::min(retryDelay_ * 2, options_->acceptRetryMax);
    acceptPaused_ = true;
    retryTimer_.expires_after(retryDelay_);
    retryTimer_.async_wait([this](const std::error_code& ec) {
      if (ec || stopping_ || !acceptPaused_) return;
      acceptPaused_ = false;
      accept();
    });
  }

  [[nodiscard]] bool roomForOneMore() {
    return transports_.size() < connectionCap_ ||
           transports_.closeSilentLongest(loop_->now(), options_->evictAfterSilence);
  }

  // At the cap with every connection heard from lately: tries again once the one heard from
  // least lately may have been silent long enough, or as soon as a connection closes.
  void awaitRoom() {
    const auto quiet = options_->evictAfterSilence;
    acceptPaused_ = true;
    retryTimer_.expires_at(transports_.nextSilent(quiet).value_or(loop_->now() + quiet));
    retryTimer_.async_wait([this](const std::error_code& ec) {
      if (ec || stopping_ || !acceptPaused_) return;
      acceptPaused_ = false;
      accept();
    });
  }

  // Without the memory to set a connection up, that connection is dropped (its socket closes).
  void startTransport(Socket socket) {
    if (listener_->network == Network::tcp) {
      std::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    try {
      auto connection = Connection::create(methods_, options_, loop_, allocator_->get());
      if (!connection) return;
      auto transport = std::make_shared<Transport>(
          allocator_, std::move(socket), std::move(connection), buffers_, teardowns_, loop_->now,
          [this](Transport* closed) { transportClosed(closed); });
      transports_.add(transport);
      transport->start();
    } catch (const std::bad_alloc&) {
    }
  }

  // Giving memory back walks all that is free and takes a while: once, a moment after the last
  // large holdings went (an attack's connections close together), not at each of them, and on
  // a thread of its own.
  void trimSoon() {
    if (stopping_) return;  // the process is about to end anyway
    trimTimer_.expires_after(std::chrono::milliseconds(500));
    trimTimer_.async_wait([this](const std::error_code& ec) {
      if (ec) return;
      // Closed connections still waiting for their teardown free their memory later: wait.
      if (teardowns_->waiting() != 0) return trimSoon();
      loop_->buffers->dropLarge();
      giveBack_->request();
    });
  }

  // The process's pressure eased: every connection may credit and read again.
  void resumeAll() {
    for (auto& transport : transports_.all())
      transport->resume();
  }

  void transportClosed(Transport* transport) {
    transports_.erase(transport);
    if (acceptPaused_ && !stopping_) {
      acceptPaused_ = false;
      retryTimer_.cancel();
      asio::post(io_, [this] {
        if (!stopping_) accept();
      });
    }
    if (stopping_ && transports_.empty()) {
      graceTimer_.cancel();
      work_.reset();
    }
  }

  // Every transport closes at once; each forgets itself on the way.
  void stopAll() {
    for (auto& transport : transports_.all())
      transport->stop();
  }

  void beginStop() {
    if (stopping_) return;
    stopping_ = true;
    listener_->close();
    retryTimer_.cancel();
    trimTimer_.cancel();
    if (transports_.empty()) {
      work_.reset();
      return;
    }
    // shutdown() may close a transport at once, which erases it: walk a copy.
    for (auto& transport : transports_.all())
      transport->shutdown();
    if (transports_.empty()) return;
    // Requests still incomplete and answers their clients do not read get this long, then their
    // connections close: no client can hold the stop back.
    graceTimer_.expires_after(options_->stopGrace);
    graceTimer_.async_wait([this](const std::error_code& ec) {
      if (!ec) stopAll();
    });
  }

  // Serving ends with an error: every connection closes at once.
  void fail(const std::error_code& ec) {
    result_ = ec ? ec : std::make_error_code(std::errc::io_error);
    stopping_ = true;
    listener_->close();
    graceTimer_.cancel();
    trimTimer_.cancel();
    stopAll();
    work_.reset();
  }

  asio::io_context& io_;
  // One copy for every connection.
  const std::shared_ptr<const ServerOptions> options_;
  std::shared_ptr<MethodTable> methods_;
  std::shared_ptr<LoopHandle> loopHandle_;
  std::shared_ptr<ProcessBudget> budget_;
  // Off the loop, and before the workers, which ask for it too.
  const std::shared_ptr<MemoryGiveBack> giveBack_ = std::make_shared<MemoryGiveBack>();
  // Two: large calls are rare, and each keeps a core busy while it runs.
  const std::shared_ptr<WorkerThreads> workers_ =
      std::make_shared<WorkerThreads>(2, [giveBack = giveBack_] { giveBack->request(); });
  std::shared_ptr<const LoopServices> loop_;
  const std::shared_ptr<LoopAllocator> allocator_ = std::make_shared<LoopAllocator>();
  // Not zero-filled: pages are touched only once a connection uses them.
  const std::shared_ptr<LoopBuffers> buffers_ = std::make_shared_for_overwrite<LoopBuffers>();
  const std::shared_ptr<TeardownQueue> teardowns_ = std::make_shared<TeardownQueue>();
  asio::steady_timer retryTimer_;
  asio::steady_timer graceTimer_;
  asio::steady_timer trimTimer_;
  std::chrono::milliseconds retryDelay_{};
  Listener::Impl* listener_ = nullptr;
  ConnectionSet transports_;
  std::size_t connectionCap_ = 0;
  bool acceptPaused_ = false;  // a retry is due, or room for a connection awaited
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  bool stopping_ = false;
  std::error_code result_;

  std::mutex mutex_;
  std::condition_variable stopDone_;
  State state_ = State::idle;
  bool stopRequested_ = false;
};

Server::Server(asio::io_context& io, ServerOptions options)
    : impl_(std::make_unique<Impl>(io, options)) {}
Server::~Server() = default;
void Server::registerService(Service service) {
  impl_->registerService(std::move(service));
}
std::error_code Server::serve(Listener& listener) {
  return impl_->serve(listener);
}
void Server::gracefulStop() {
  impl_->gracefulStop();
}

}  // namespace rpc
