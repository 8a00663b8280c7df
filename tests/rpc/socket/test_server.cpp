// A gRPC server with toy handlers for the socket tests. Prints "listening <address>" once ready
// (the TCP port when 0 was asked for) and "serve: ok" or "serve: error" at the end.
//   test.Echo/Echo           answers the request
//   test.Echo/Deferred       answers the request from another thread, after the number of
//                            milliseconds the request holds (empty: 200)
//   test.Echo/Throw          throws out of the handler, as a fault in a handler would
//   test.Echo/NoMemory       throws std::bad_alloc out of the handler, as memory running out
//   <plugin service>/Stop    answers, then begins a graceful stop from another thread
#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/shutdown_watcher.h"
#include "rpc/socket/listener_impl.h"
#include "rpc/socket/server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers deferred calls on a thread of its own, in order of their due time.
class DeferredAnswers {
 public:
  DeferredAnswers() : thread_([this] { run(); }) {}
  ~DeferredAnswers() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void add(Clock::time_point due, std::string message, rpc::Responder responder) {
    {
      const std::lock_guard lock(mutex_);
      items_.push_back({due, std::move(message), std::move(responder)});
    }
    wake_.notify_all();
  }

 private:
  struct Item {
    Clock::time_point due;
    std::string message;
    rpc::Responder responder;
  };
  void run() {
    std::unique_lock lock(mutex_);
    while (!done_ || !items_.empty()) {
      if (items_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = items_.begin();
      for (auto it = items_.begin(); it != items_.end(); ++it)
        if (it->due < first->due) first = it;
      if (Clock::now() < first->due && !done_) {
        wake_.wait_until(lock, first->due);
        continue;
      }
      Item item = std::move(*first);
      items_.erase(first);
      lock.unlock();
      item.responder.reply(std::move(item.message));
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> items_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  rpc::ServerOptions options;
  std::string network = "tcp", address = "127.0.0.1:0";
  bool stopBeforeServe = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    const auto ms = [&] { return std::chrono::milliseconds(std::stoll(value)); };
    if (flag == "--network")
      network = value;
    else if (flag == "--address")
      address = value;
    else if (flag == "--handshake-ms")
      options.handshakeTimeout = ms();
    else if (flag == "--keepalive-ms")
      options.keepaliveTime = ms();
    else if (flag == "--keepalive-timeout-ms")
      options.keepaliveTimeout = ms();
    else if (flag == "--max-connections")
      options.maxConnections = std::stoul(value);
    else if (flag == "--stop-before-serve")
      stopBeforeServe = value == "1";
    else if (flag == "--nofile") {
      const rlimit limit{std::stoul(value), std::stoul(value)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }

  asio::io_context io;
  auto listener = rpc::Listener::open(
      io, network == "unix" ? rpc::Network::unixDomain : rpc::Network::tcp, address);
  if (!listener) {
    std::cerr << "listen failed\n";
    return 1;
  }
  std::string shown = address;
  if (network == "tcp") {
    const auto endpoint = listener->impl().acceptor.local_endpoint();
    const auto* in = reinterpret_cast<const sockaddr_in*>(endpoint.data());
    shown = std::to_string(ntohs(in->sin_port));
  }

  rpc::Server server(io, options);
  DeferredAnswers deferred;
  base::ShutdownWatcher watcher;
  server.registerService(
      {"test.Echo",
       {{"Echo", [](std::string_view request,
                    rpc::Responder responder) { responder.reply(std::string(request)); }},
        {"Throw", [](std::string_view, rpc::Responder) { throw std::runtime_error("handler"); }},
        {"NoMemory", [](std::string_view, rpc::Responder) { throw std::bad_alloc(); }},
        {"Deferred", [&deferred](std::string_view request, rpc::Responder responder) {
           const long ms = request.empty() ? 200 : std::atol(std::string(request).c_str());
           deferred.add(Clock::now() + std::chrono::milliseconds(ms), std::string(request),
                        std::move(responder));
         }}}});
  server.registerService({"mozilla.mcpd.plugins.v1.Plugin",
                          {{"Stop", [&watcher](std::string_view, rpc::Responder responder) {
                              watcher.requestStop();
                              responder.reply("");
                            }}}});
  if (stopBeforeServe) server.gracefulStop();
  std::cout << "listening " << shown << std::endl;
  const auto ec =
      watcher.serve([&] { return server.serve(*listener); }, [&] { server.gracefulStop(); });
  listener->close();
  std::cerr << (ec ? "serve: error\n" : "serve: ok\n");
  return ec ? 1 : 0;
}
