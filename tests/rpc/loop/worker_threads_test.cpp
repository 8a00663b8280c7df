// The worker threads take the next task of the connection's queue that used the least of their
// time, so a connection's queue of heavy calls delays only its own. Gates, not timing, decide
// what runs when.
#include "rpc/loop/worker_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rpc::WorkerThreads;

// What ran, in the order it ran.
class Record {
 public:
  base::MoveOnlyTask task(std::string name) {
    return base::MoveOnlyTask([this, name = std::move(name)] {
      const std::lock_guard lock(mutex_);
      ran_.push_back(name);
    });
  }
  std::vector<std::string> ran() {
    const std::lock_guard lock(mutex_);
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ran_;
};

// a0 holds the one thread a while, so a's next tasks wait behind the queues that used less of it:
// b's and the shared one's, whose tasks came later.
TEST(WorkerThreads, TakesTheNextTaskOfTheQueueThatUsedTheLeast) {
  Record record;
  std::promise<void> started;
  std::promise<void> release;
  WorkerThreads workers(1);
  const auto a = std::make_shared<WorkerThreads::Queue>();
  auto b = std::make_shared<WorkerThreads::Queue>();
  workers.post(a, base::MoveOnlyTask([&, gate = release.get_future()] {
                 started.set_value();
                 gate.wait();
                 record.task("a0")();
               }));
  started.get_future().wait();  // the one thread is busy with a0: the rest queue up
  for (const char* name : {"a1", "a2", "a3"})
    workers.post(a, record.task(name));
  workers.post(b, record.task("b0"));
  b.reset();                        // its owner gone (a connection closed): its task still runs
  workers.post(record.task("c0"));  // a task of no owner: the queue they share
  release.set_value();
  workers.drain();
  EXPECT_EQ(record.ran(), (std::vector<std::string>{"a0", "b0", "c0", "a1", "a2", "a3"}));
}

// With threads to spare, one queue's tasks run at once.
TEST(WorkerThreads, OneQueuesTasksRunAtOnceOnThreadsToSpare) {
  WorkerThreads workers(2);
  const auto queue = std::make_shared<WorkerThreads::Queue>();
  std::promise<void> firstStarted;
  std::promise<void> secondRan;
  auto secondDone = secondRan.get_future();
  workers.post(queue, base::MoveOnlyTask([&] {
                 firstStarted.set_value();
                 // Returns only once the second ran beside it (bounded, should it never).
                 EXPECT_EQ(secondDone.wait_for(60s), std::future_status::ready);
               }));
  firstStarted.get_future().wait();
  workers.post(queue, base::MoveOnlyTask([&] { secondRan.set_value(); }));
  workers.drain();
}

// After work and a quiet second, the threads ask once for memory to be given back, on one of
// them, and take tasks again after.
TEST(WorkerThreads, AfterAQuietSpellTheyAskOnceThenServeOn) {
  std::mutex mutex;
  std::condition_variable changed;
  int asked = 0;
  std::thread::id askedOn;
  Record record;
  {
    WorkerThreads workers(2, [&] {
      const std::lock_guard lock(mutex);
      ++asked;
      askedOn = std::this_thread::get_id();
      changed.notify_all();
    });
    workers.post(record.task("first"));
    workers.post(record.task("second"));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return asked == 1; }));
      EXPECT_NE(askedOn, std::this_thread::get_id());
    }
    workers.post(record.task("after"));
    workers.drain();
  }
  EXPECT_EQ(record.ran().size(), 3u);
  EXPECT_EQ(record.ran().back(), "after");
}

TEST(WorkerThreads, RunsEveryTaskAndDrains) {
  std::mutex mutex;
  std::vector<int> ran;
  {
    WorkerThreads workers(2);
    for (int i = 0; i < 100; ++i) {
      workers.post(base::MoveOnlyTask([&, i] {
        const std::lock_guard lock(mutex);
        ran.push_back(i);
      }));
    }
    workers.drain();
    const std::lock_guard lock(mutex);
    EXPECT_EQ(ran.size(), 100u);
    workers.post(base::MoveOnlyTask([&] {
      const std::lock_guard lock(mutex);
      ran.push_back(100);
    }));
  }  // what is queued still runs
  EXPECT_EQ(ran.size(), 101u);
}

// With two threads two large calls run at once: the first waits for what the second does.
TEST(WorkerThreads, TwoTasksRunAtOnce) {
  WorkerThreads workers(2);
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;
  bool seen = false;
  workers.post(base::MoveOnlyTask([&] {
    std::unique_lock lock(mutex);
    seen = changed.wait_for(lock, 2s, [&] { return set; });
  }));
  workers.post(base::MoveOnlyTask([&] {
    {
      const std::lock_guard lock(mutex);
      set = true;
    }
    changed.notify_all();
  }));
  workers.drain();
  EXPECT_TRUE(seen);
}

// After a quiet second the threads give memory back, and still take the next task.
TEST(WorkerThreads, ATaskAfterAQuietSpellRuns) {
  std::promise<void> ran;
  WorkerThreads workers(1);
  workers.post(base::MoveOnlyTask([] {}));
  workers.drain();
  std::this_thread::sleep_for(1500ms);
  workers.post(base::MoveOnlyTask([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
}

}  // namespace
