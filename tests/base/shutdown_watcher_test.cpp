#include "base/shutdown_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A server as the watcher sees it: serving blocks until a graceful stop, and the graceful stop
// returns once serving has returned. It records which thread stopped it and how often.
class FakeServer {
 public:
  std::error_code serve() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return stopping_ || endServing_; });
    served_ = true;
    changed_.notify_all();
    return result_;
  }
  void gracefulStop() {
    std::unique_lock lock(mu_);
    ++stops_;
    stopThread_ = std::this_thread::get_id();
    stopping_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return served_; });
  }
  // Serving ends by itself (a failure), with `result`.
  void fail(std::error_code result) {
    const std::lock_guard lock(mu_);
    result_ = result;
    endServing_ = true;
    changed_.notify_all();
  }
  int stops() {
    const std::lock_guard lock(mu_);
    return stops_;
  }
  std::thread::id stopThread() {
    const std::lock_guard lock(mu_);
    return stopThread_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool endServing_ = false;
  bool served_ = false;
  int stops_ = 0;
  std::thread::id stopThread_;
  std::error_code result_;
};

std::error_code serveWatched(base::ShutdownWatcher& watcher, FakeServer& server) {
  return watcher.serve([&] { return server.serve(); }, [&] { server.gracefulStop(); });
}

TEST(ShutdownWatcher, AStopRequestWhileServingStopsTheServerOnceFromTheWatchersThread) {
  base::ShutdownWatcher watcher;
  FakeServer server;
  std::vector<std::thread> requesters;
  requesters.reserve(4);
  for (int i = 0; i < 4; ++i) {
    requesters.emplace_back([&] {
      std::this_thread::sleep_for(20ms);
      watcher.requestStop();
      watcher.requestStop();
    });
  }
  EXPECT_FALSE(serveWatched(watcher, server));
  for (auto& requester : requesters)
    requester.join();
  EXPECT_EQ(server.stops(), 1);
  EXPECT_NE(server.stopThread(), std::this_thread::get_id());
  watcher.requestStop();  // after the end: changes nothing
  EXPECT_EQ(server.stops(), 1);
}

TEST(ShutdownWatcher, AStopRequestedBeforeServingIsKept) {
  base::ShutdownWatcher watcher;
  FakeServer server;
  watcher.requestStop();
  EXPECT_FALSE(serveWatched(watcher, server));
  EXPECT_EQ(server.stops(), 1);
}

TEST(ShutdownWatcher, ServingThatEndsByItselfStopsNothingAndKeepsItsResult) {
  base::ShutdownWatcher watcher;
  FakeServer server;
  const auto failure = std::make_error_code(std::errc::io_error);
  std::thread failing([&] {
    std::this_thread::sleep_for(20ms);
    server.fail(failure);
  });
  EXPECT_EQ(serveWatched(watcher, server), failure);
  failing.join();
  watcher.requestStop();
  EXPECT_EQ(server.stops(), 0);
}

// The request wins the race but serving fails before the stop it began can complete: the graceful
// stop returns because serving returned, and the watcher does not wait for more.
TEST(ShutdownWatcher, AStopUnderWayWhenServingFailsEndsWithServing) {
  base::ShutdownWatcher watcher;
  std::atomic<bool> stopEntered{false};
  std::mutex mu;
  std::condition_variable changed;
  bool served = false;
  const auto failure = std::make_error_code(std::errc::state_not_recoverable);
  const auto result = watcher.serve(
      [&] {
        watcher.requestStop();
        while (!stopEntered)
          std::this_thread::sleep_for(1ms);
        const std::lock_guard lock(mu);
        served = true;
        changed.notify_all();
        return failure;
      },
      [&] {
        stopEntered = true;
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return served; });
      });
  EXPECT_EQ(result, failure);
}

TEST(ShutdownWatcher, AnExceptionFromServingReleasesTheWatcherAndIsPassedOn) {
  base::ShutdownWatcher watcher;
  int stops = 0;
  EXPECT_THROW(watcher.serve([]() -> std::error_code { throw std::runtime_error("loop"); },
                             [&] { ++stops; }),
               std::runtime_error);
  EXPECT_EQ(stops, 0);
}

}  // namespace
