#include "base/run_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "base/writer.h"

namespace {

using namespace std::chrono_literals;

// Counts the calls of onEnd and remembers the thread of the first one.
struct EndProbe {
  std::atomic<int> calls{0};
  std::thread::id thread;
  std::function<void()> callback() {
    return [this] {
      if (calls.fetch_add(1) == 0) {
        thread = std::this_thread::get_id();
      }
    };
  }
};

class RunContextSignal : public testing::TestWithParam<int> {};

TEST_P(RunContextSignal, EndsTheContextOnTheSignalTaskAndAbsorbsLaterOnes) {
  EndProbe probe;
  {
    base::RunContext context(probe.callback());
    EXPECT_FALSE(context.ended());
    ASSERT_EQ(std::raise(GetParam()), 0);
    ASSERT_TRUE(context.waitFor(10s));
    EXPECT_TRUE(context.ended());
    EXPECT_EQ(probe.calls, 1);
    EXPECT_NE(probe.thread, std::this_thread::get_id());

    // Interest is still held: neither signal ends the process or the context again.
    ASSERT_EQ(std::raise(SIGINT), 0);
    ASSERT_EQ(std::raise(SIGTERM), 0);
    std::this_thread::sleep_for(20ms);
    context.stop();
    context.stop();
  }
  EXPECT_EQ(probe.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(InterruptAndTermination, RunContextSignal,
                         testing::Values(SIGINT, SIGTERM));

TEST(RunContext, StopEndsTheContextAtOnceOnTheCallersThread) {
  EndProbe probe;
  base::RunContext context(probe.callback());
  context.stop();
  EXPECT_TRUE(context.ended());
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.thread, std::this_thread::get_id());
  context.wait();
  context.stop();
  EXPECT_EQ(probe.calls, 1);
}

TEST(RunContext, DestructionEndsAContextThatWasNotStopped) {
  EndProbe probe;
  { base::RunContext context(probe.callback()); }
  EXPECT_EQ(probe.calls, 1);
  // The interest was given back: a new context takes it again.
  base::RunContext again(probe.callback());
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_TRUE(again.waitFor(10s));
  EXPECT_EQ(probe.calls, 2);
}

TEST(RunContext, ConcurrentStopsEndTheContextOnce) {
  for (int round = 0; round < 20; ++round) {
    EndProbe probe;
    base::RunContext context(probe.callback());
    constexpr int threadCount = 8;
    std::latch start(threadCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        context.stop();
        EXPECT_TRUE(context.ended());
      });
    }
    for (std::thread& t : threads) {
      t.join();
    }
    EXPECT_EQ(probe.calls, 1);
  }
}

TEST(RunContext, WaitersWakeWhenAnotherThreadStops) {
  EndProbe probe;
  base::RunContext context(probe.callback());
  std::thread waiter([&] {
    context.wait();
    EXPECT_EQ(probe.calls, 1);  // onEnd has returned before wait() does
  });
  std::this_thread::sleep_for(10ms);
  std::thread([&] { context.stop(); }).join();
  waiter.join();
}

TEST(RunContext, ASecondContextWorksWithoutTheInterest) {
  EndProbe first;
  EndProbe second;
  base::RunContext holder(first.callback());
  {
    base::RunContext other(second.callback());
    ASSERT_EQ(std::raise(SIGTERM), 0);
    ASSERT_TRUE(holder.waitFor(10s));
    EXPECT_FALSE(other.ended());
    other.stop();
    EXPECT_EQ(second.calls, 1);
  }
  EXPECT_EQ(first.calls, 1);
}

class RunContextDeathTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(RunContextDeathTest, AfterStopTheSignalEndsTheProcess) {
  const int signal = GetParam();
  EXPECT_EXIT(
      {
        base::RunContext context;
        context.stop();
        (void)std::raise(signal);
        std::_Exit(0);
      },
      testing::KilledBySignal(signal), "");
  EXPECT_EXIT(
      {
        { base::RunContext context; }
        (void)std::raise(signal);
        std::_Exit(0);
      },
      testing::KilledBySignal(signal), "");
}

TEST_P(RunContextDeathTest, WhileInterestIsHeldTheProcessSurvives) {
  const int signal = GetParam();
  EXPECT_EXIT(
      {
        base::RunContext context;
        for (int i = 0; i < 3; ++i) {
          (void)std::raise(signal);
        }
        std::_Exit(context.waitFor(10s) ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(InterruptAndTermination, RunContextDeathTest,
                         testing::Values(SIGINT, SIGTERM));

TEST(RunContext, ReleaseRestoresTheEarlierDisposition) {
  static std::atomic<int> earlierHandlerCalls;
  earlierHandlerCalls = 0;
  struct sigaction earlier {};
  earlier.sa_handler = [](int) { earlierHandlerCalls.fetch_add(1); };
  sigemptyset(&earlier.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGINT, &earlier, &saved), 0);
  {
    base::RunContext context;
    ASSERT_EQ(std::raise(SIGINT), 0);
    ASSERT_TRUE(context.waitFor(10s));
    EXPECT_EQ(earlierHandlerCalls, 0);
    context.stop();
    ASSERT_EQ(std::raise(SIGINT), 0);
    EXPECT_EQ(earlierHandlerCalls, 1);
  }
  ::sigaction(SIGINT, &saved, nullptr);
}

TEST(BrokenPipe, WritesFailInsteadOfEndingTheProcess) {
  base::ignoreBrokenPipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  base::FileDescriptorWriter writer(fds[1]);
  EXPECT_EQ(writer.write("x"), std::error_code(EPIPE, std::generic_category()));
  ::close(fds[1]);
}

TEST(OneShotEvent, WakesEveryWaiterAndStaysSet) {
  base::OneShotEvent event;
  EXPECT_FALSE(event.isSet());
  EXPECT_FALSE(event.waitFor(1ms));
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      event.wait();
      woken.fetch_add(1);
    });
  }
  std::thread([&] { event.signal(); }).join();
  for (std::thread& t : waiters) {
    t.join();
  }
  EXPECT_EQ(woken, 4);
  event.signal();
  EXPECT_TRUE(event.isSet());
  EXPECT_TRUE(event.waitFor(0ms));
  event.wait();
}

}  // namespace
