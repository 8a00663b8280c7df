#include "base/run_context.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "base/fd_writer.h"
#include "base/one_shot_event.h"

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

// What the platform delivers for the interrupt and for termination: a signal raised in the
// process, or a console event that the system hands to the registered routine on a thread of its
// own (here a thread of the test's; the termination events' routine does not return while the
// interest is held, so that thread is left parked).
struct Event {
  const char* name;
  int code;
  bool termination;
};

#ifdef _WIN32
const Event kInterrupt{"CtrlC", CTRL_C_EVENT, false};
const Event kTermination{"Close", CTRL_CLOSE_EVENT, true};
const Event kEveryEvent[] = {
    {"CtrlC", CTRL_C_EVENT, false},          {"CtrlBreak", CTRL_BREAK_EVENT, false},
    {"Close", CTRL_CLOSE_EVENT, true},       {"Logoff", CTRL_LOGOFF_EVENT, true},
    {"Shutdown", CTRL_SHUTDOWN_EVENT, true},
};

void deliver(const Event& event) {
  std::thread systemThread([code = event.code] { base::handleConsoleEvent(code); });
  if (event.termination) {
    systemThread.detach();
  } else {
    systemThread.join();
  }
}

// Whether the process would survive the interrupt now.
bool interruptIsHandled() {
  return base::handleConsoleEvent(CTRL_C_EVENT) != 0;
}
#else
const Event kInterrupt{"Interrupt", SIGINT, false};
const Event kTermination{"Termination", SIGTERM, true};
const Event kEveryEvent[] = {kInterrupt, kTermination};

void deliver(const Event& event) {
  ASSERT_EQ(std::raise(event.code), 0);
}

bool interruptIsHandled() {
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_DFL) {
    return false;
  }
  return std::raise(SIGINT) == 0;  // the process is still here: absorbed
}
#endif

// Names the event in test output instead of its bytes. (PrintTo is the name GoogleTest looks for.)
// NOLINTNEXTLINE(readability-identifier-naming)
[[maybe_unused]] void PrintTo(const Event& event, std::ostream* out) {
  *out << event.name;
}

class RunContextSignal : public testing::TestWithParam<Event> {};

TEST_P(RunContextSignal, EndsTheContextOnTheSignalTaskAndAbsorbsLaterOnes) {
  EndProbe probe;
  {
    base::RunContext context(probe.callback());
    EXPECT_FALSE(context.ended());
    deliver(GetParam());
    ASSERT_TRUE(context.waitFor(10s));
    EXPECT_TRUE(context.ended());
    EXPECT_EQ(probe.calls, 1);
    EXPECT_NE(probe.thread, std::this_thread::get_id());

    // Interest is still held: no event ends the process or the context again.
    for (const Event& event : kEveryEvent) {
      deliver(event);
    }
    std::this_thread::sleep_for(20ms);
    context.stop();
    context.stop();
  }
  EXPECT_EQ(probe.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(InterruptAndTermination, RunContextSignal, testing::ValuesIn(kEveryEvent),
                         [](const auto& info) { return std::string(info.param.name); });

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
  deliver(kTermination);
  EXPECT_TRUE(again.waitFor(10s));
  EXPECT_EQ(probe.calls, 2);
}

TEST(RunContext, ConcurrentStopsEndTheContextOnce) {
  for (int round = 0; round < 20; ++round) {
    EndProbe probe;
    base::RunContext context(probe.callback());
    constexpr int kThreadCount = 8;
    // Not std::latch: in MinGW-w64's libstdc++ 12 its wait can miss the last arrival for good.
    base::OneShotEvent start;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreadCount; ++i) {
      threads.emplace_back([&] {
        start.wait();
        context.stop();
        EXPECT_TRUE(context.ended());
      });
    }
    start.signal();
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
    deliver(kTermination);
    ASSERT_TRUE(holder.waitFor(10s));
    EXPECT_FALSE(other.ended());
    other.stop();
    EXPECT_EQ(second.calls, 1);
  }
  EXPECT_EQ(first.calls, 1);
}

// Only the first stop releases the interest, and only once it has ended the context: a second
// call meanwhile returns at once and leaves the interest alone, and destruction waits for the
// first call instead of freeing what it still uses.
TEST(RunContext, ALaterStopLeavesTheInterestToTheFirstAndDestructionWaitsForIt) {
  // Shared with the first call, which stays blocked in onEnd for good if the context is wrongly
  // destroyed under it (rather than going on in freed memory).
  auto endEntered = std::make_shared<base::OneShotEvent>();
  auto endMayReturn = std::make_shared<base::OneShotEvent>();
  auto context = std::make_unique<base::RunContext>([endEntered, endMayReturn] {
    endEntered->signal();
    endMayReturn->wait();
  });
  // The first call holds the events as long as it runs.
  std::thread first([&context, endEntered, endMayReturn] { context->stop(); });
  ASSERT_TRUE(endEntered->waitFor(10s));

  context->stop();
  EXPECT_TRUE(context->ended());
  EXPECT_TRUE(interruptIsHandled());

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    context.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(50ms);
  if (destroyed) {
    ADD_FAILURE() << "the context was destroyed while the first stop was still running";
    destroyer.join();
    first.detach();
    return;
  }
  EXPECT_TRUE(interruptIsHandled());

  endMayReturn->signal();
  first.join();
  destroyer.join();
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(interruptIsHandled());
}

#ifdef _WIN32
// The routine is called here as the system calls it. A termination event's call never returns
// while the interest is held, so those threads are left parked (the process ends them at exit).
class ConsoleEvent : public testing::TestWithParam<Event> {};

TEST_P(ConsoleEvent, EndsTheContextAndTheReleaseNeitherBlocksNorWaitsForTheHandler) {
  const Event event = GetParam();
  EndProbe probe;
  auto returned = std::make_shared<std::atomic<int>>(-1);
  {
    base::RunContext context(probe.callback());
    std::thread systemThread(
        [event, returned] { returned->store(base::handleConsoleEvent(event.code) != 0 ? 1 : 0); });
    ASSERT_TRUE(context.waitFor(10s));
    if (event.termination) {
      systemThread.detach();
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(returned->load(), -1)
          << "the handler returned, so the system would end the process";
    } else {
      systemThread.join();
      EXPECT_EQ(returned->load(), 1);
    }
    // The release only detaches the context; it must return with a handler still inside.
    context.stop();
    EXPECT_EQ(base::handleConsoleEvent(event.code), 0) << "declined: the default handling applies";
  }
  EXPECT_EQ(probe.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(EveryEvent, ConsoleEvent, testing::ValuesIn(kEveryEvent),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleEvent, EventsRacingTheStopActionNeitherDeadlockNorEndTwice) {
  for (int round = 0; round < 20; ++round) {
    EndProbe probe;
    auto context = std::make_unique<base::RunContext>(probe.callback());
    // Shared: a parked thread may still be leaving wait() when the round ends.
    auto start = std::make_shared<base::OneShotEvent>();
    std::vector<std::thread> threads;
    for (const Event& event : kEveryEvent) {
      for (int copy = 0; copy < 2; ++copy) {
        threads.emplace_back([start, event] {
          start->wait();
          base::handleConsoleEvent(event.code);
        });
      }
    }
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([start, &context] {
        start->wait();
        context->stop();
      });
    }
    start->signal();
    // The stops and the Ctrl+C / Ctrl+Break calls return; calls for termination events that
    // came before the release stay parked.
    for (std::size_t i = 0; i < threads.size(); ++i) {
      const bool mayPark = i < 2 * std::size(kEveryEvent) && kEveryEvent[i / 2].termination;
      if (mayPark) {
        threads[i].detach();
      } else {
        threads[i].join();
      }
    }
    ASSERT_TRUE(context->waitFor(10s));
    context.reset();
    EXPECT_EQ(probe.calls, 1);
    EXPECT_FALSE(interruptIsHandled());
  }
}

TEST(ConsoleEvent, OtherEventsAreNeverHandled) {
  base::RunContext context;
  // 3 and 4 are unassigned; 7 and above are not console control events.
  for (const int code : {3, 4, 7, 1000}) {
    EXPECT_EQ(base::handleConsoleEvent(code), 0) << code;
  }
  EXPECT_FALSE(context.ended());
}
#else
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
#endif

TEST(BrokenPipe, WritesFailInsteadOfEndingTheProcess) {
  base::ignoreBrokenPipe();
  int fds[2];
#ifdef _WIN32
  ASSERT_EQ(::_pipe(fds, 4096, _O_BINARY), 0);
  ::_close(fds[0]);
#else
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
#endif
  base::FileDescriptorWriter writer(fds[1]);
#ifdef _WIN32
  // There is no SIGPIPE to survive; the C runtime's errno for a broken pipe differs between its
  // versions (wine's gives EINVAL), so any failure will do.
  EXPECT_TRUE(writer.write("x"));
  ::_close(fds[1]);
#else
  EXPECT_EQ(writer.write("x"), std::error_code(EPIPE, std::generic_category()));
  ::close(fds[1]);
#endif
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
