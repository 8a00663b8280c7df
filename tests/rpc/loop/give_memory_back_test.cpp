// The give-back runs on a thread of its own: the asking thread (the loop) never waits for it, and
// give-backs never run at once.
#include "rpc/loop/give_memory_back.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(MemoryGiveBack, RunsOffTheAskingThreadOneAtATime) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int running = 0;
  int mostAtOnce = 0;
  std::vector<std::thread::id> ranOn;
  std::promise<void> release;
  const std::shared_future<void> gate = release.get_future().share();
  {
    rpc::MemoryGiveBack giveBack([&] {
      {
        const std::lock_guard lock(mutex);
        ++started;
        mostAtOnce = std::max(mostAtOnce, ++running);
        ranOn.push_back(std::this_thread::get_id());
        changed.notify_all();
      }
      // Had it run on the asking thread, request() would not return before the gate opens
      // (bounded, should it never).
      gate.wait_for(60s);
      const std::lock_guard lock(mutex);
      --running;
      changed.notify_all();
    });
    giveBack.release(std::string(1 << 20, 'x'));
    giveBack.request();
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return started == 1; }))
          << "request() returned while its give-back had not begun";
    }
    // While the first runs, three more asks, each with a buffer to free: one more give-back, after
    // it.
    for (int i = 0; i < 3; ++i) {
      giveBack.release(std::string(1 << 20, 'y'));
      giveBack.request();
    }
    release.set_value();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return started == 2 && running == 0; }));
  }
  EXPECT_EQ(started, 2);
  EXPECT_EQ(mostAtOnce, 1);
  for (const auto& id : ranOn)
    EXPECT_NE(id, std::this_thread::get_id());
}

}  // namespace
