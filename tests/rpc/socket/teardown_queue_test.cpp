// Closed connections are torn down one per turn of the loop, and whatever is left when the loop
// goes is torn down with the queue.
#include "rpc/socket/teardown_queue.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "rpc/grpc/method_table.h"

namespace rpc::test {
namespace {

class TeardownQueueTest : public ::testing::Test {
 protected:
  TeardownQueue::Remains closedConnection() {
    auto loop = std::make_shared<LoopServices>();
    loop->now = [] { return std::chrono::steady_clock::now(); };
    loop->onLoop = [] { return true; };
    auto connection = Connection::create(std::make_shared<MethodTable>(),
                                         std::make_shared<const ServerOptions>(), loop);
    EXPECT_NE(connection, nullptr);
    watched_.push_back(connection);
    return {std::make_shared<LoopAllocator>(), std::move(connection)};
  }

  [[nodiscard]] int alive() const {
    int count = 0;
    for (const auto& connection : watched_)
      count += connection.expired() ? 0 : 1;
    return count;
  }

  asio::io_context io_;
  std::vector<std::weak_ptr<Connection>> watched_;
};

TEST_F(TeardownQueueTest, OnePerTurnOfTheLoop) {
  auto queue = std::make_shared<TeardownQueue>();
  for (int i = 0; i < 3; ++i)
    queue->add(io_.get_executor(), closedConnection());
  EXPECT_EQ(alive(), 3);  // none in the turn that closed them
  for (int left = 2; left >= 0; --left) {
    ASSERT_EQ(io_.run_one(), 1U);
    EXPECT_EQ(alive(), left);
  }
  EXPECT_EQ(io_.poll(), 0U);  // nothing more is posted once the queue is empty
  io_.restart();
  queue->add(io_.get_executor(), closedConnection());
  EXPECT_EQ(io_.poll(), 1U);
  EXPECT_EQ(alive(), 0);
}

TEST_F(TeardownQueueTest, WhatTheLoopLeftGoesWithTheQueue) {
  {
    asio::io_context loop;
    auto queue = std::make_shared<TeardownQueue>();
    queue->add(loop.get_executor(), closedConnection());
    queue->add(loop.get_executor(), closedConnection());
    ASSERT_EQ(loop.run_one(), 1U);
    EXPECT_EQ(alive(), 1);
    queue.reset();
    EXPECT_EQ(alive(), 1);  // the posted turn holds the queue
  }
  EXPECT_EQ(alive(), 0);
}

}  // namespace
}  // namespace rpc::test
