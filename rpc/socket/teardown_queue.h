// Closed connections wait here to be torn down, one per turn of the loop: one with thousands of
// streams takes milliseconds, and a hundred closing at once must not hold the loop for the sum.
// Loop only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <deque>
#include <memory>
#include <utility>

#include "rpc/grpc/connection.h"
#include "rpc/loop/loop_allocator.h"

namespace rpc {

class TeardownQueue : public std::enable_shared_from_this<TeardownQueue> {
 public:
  struct Remains {
    std::shared_ptr<LoopAllocator> allocator;  // first, so that it goes last
    std::shared_ptr<Connection> connection;
  };

  // What is still queued when the loop has gone is torn down with the queue, in the same order.
  void add(const asio::any_io_executor& executor, Remains remains) {
    queue_.push_back(std::move(remains));
    if (!posted_) postNext(executor);
  }

  [[nodiscard]] std::size_t waiting() const { return queue_.size(); }

 private:
  void postNext(const asio::any_io_executor& executor) {
    posted_ = true;
    // A handler posted from the loop runs after the loop's next look at its sockets.
    asio::post(executor, [self = shared_from_this(), executor] { self->tearDownOne(executor); });
  }

  void tearDownOne(const asio::any_io_executor& executor) {
    posted_ = false;
    if (queue_.empty()) return;
    Remains remains = std::move(queue_.front());
    queue_.pop_front();
    if (!queue_.empty()) postNext(executor);
    remains.connection.reset();
  }

  std::deque<Remains> queue_;
  bool posted_ = false;
};

}  // namespace rpc
