// When request data is credited back: at once within the bounds; past the held bound not at all
// until it drains; past the request budget (the connection's or the process's) in full only for
// the focus; past the process's limit not at all but to the focus of a connection within its
// share. What is owed is kept per stream.
#include "rpc/http2/receive_credit.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace rpc {
namespace {

using Verdict = ReceiveCredit::Verdict;
using Credited = std::vector<std::pair<std::int32_t, std::size_t>>;

struct Ledger {
  Credited streams;
  std::size_t connection = 0;
  void payOwedCredit(ReceiveCredit& credit, std::size_t buffered, std::int32_t focus) {
    credit.payOwedCredit(
        buffered, focus, [&](std::int32_t id, std::size_t n) { streams.emplace_back(id, n); },
        [&](std::size_t n) { connection += n; });
  }
};

TEST(ReceiveCredit, WithheldPastTheHeldBoundAndCreditedOnceBackWithin) {
  ReceiveCredit credit({.maxHeld = 100, .requestBudget = 1000, .requestLimit = 2000});
  Ledger ledger;
  EXPECT_EQ(credit.requestData(1, 10, 0, false), Verdict::credit);
  credit.hold(100);  // at the bound: still credited
  EXPECT_EQ(credit.requestData(1, 10, 0, false), Verdict::credit);
  credit.hold(1);  // past it: the focus too waits
  EXPECT_TRUE(credit.overHeld());
  EXPECT_EQ(credit.requestData(3, 20, 0, false), Verdict::withhold);
  EXPECT_EQ(credit.requestData(5, 30, 0, true), Verdict::withhold);
  ledger.payOwedCredit(credit, 0, 0);
  EXPECT_TRUE(ledger.streams.empty());
  credit.release(1);  // back at the bound: everything withheld goes, once
  ledger.payOwedCredit(credit, 0, 0);
  EXPECT_EQ(ledger.streams, (Credited{{3, 20}, {5, 30}}));
  EXPECT_EQ(ledger.connection, 50u);
  credit.release(100);
  ledger.payOwedCredit(credit, 0, 0);
  EXPECT_EQ(ledger.streams.size(), 2u);
  EXPECT_EQ(ledger.connection, 50u);
  EXPECT_EQ(credit.heldBytes(), 0u);
  EXPECT_EQ(credit.requestData(7, 1, 0, false), Verdict::credit);
}

TEST(ReceiveCredit, PastTheBudgetOnlyTheFocusGetsStreamWindow) {
  ReceiveCredit credit({.maxHeld = 100, .requestBudget = 1000, .requestLimit = 2000});
  Ledger ledger;
  EXPECT_EQ(credit.requestData(1, 500, 1000, false), Verdict::credit);  // at the budget
  EXPECT_EQ(credit.requestData(3, 500, 1500, false), Verdict::creditConnection);
  EXPECT_EQ(credit.requestData(5, 100, 1600, true), Verdict::credit);
  EXPECT_EQ(credit.requestData(1, 400, 2000, false), Verdict::creditConnection);  // at the limit
  EXPECT_EQ(credit.requestData(7, 1, 2001, false), Verdict::refuse);
  EXPECT_EQ(credit.requestData(5, 1, 2002, true), Verdict::credit) << "the focus goes on";
  // Still over the budget: only the new focus is paid what it is owed.
  ledger.payOwedCredit(credit, 1500, 3);
  EXPECT_EQ(ledger.streams, (Credited{{3, 500}}));
  ledger.payOwedCredit(credit, 900, 0);
  EXPECT_EQ(ledger.streams, (Credited{{3, 500}, {1, 400}}));
  EXPECT_EQ(ledger.connection, 0u) << "connection shares were credited as the data came";
}

TEST(ReceiveCredit, OwesOneEntryPerStreamHoweverManyFrames) {
  ReceiveCredit credit({.maxHeld = 100, .requestBudget = 1000, .requestLimit = 2000});
  Ledger ledger;
  credit.hold(101);
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(credit.requestData(1, 1, 0, false), Verdict::withhold);
    ASSERT_EQ(credit.requestData(3, 2, 0, false), Verdict::withhold);
  }
  EXPECT_EQ(credit.streamsOwed(), 2u);
  credit.release(101);
  ledger.payOwedCredit(credit, 0, 0);
  EXPECT_EQ(ledger.streams, (Credited{{1, 100000}, {3, 200000}})) << "one credit per stream";
  EXPECT_EQ(ledger.connection, 300000u);
  EXPECT_EQ(credit.streamsOwed(), 0u);
}

TEST(ReceiveCredit, AStreamGoneIsOwedNothing) {
  ReceiveCredit credit({.maxHeld = 100, .requestBudget = 10, .requestLimit = 2000});
  Ledger ledger;
  EXPECT_EQ(credit.requestData(1, 50, 50, false), Verdict::creditConnection);
  EXPECT_EQ(credit.requestData(3, 50, 100, false), Verdict::creditConnection);
  credit.streamClosed(1);
  EXPECT_EQ(credit.streamsOwed(), 1u);
  ledger.payOwedCredit(credit, 0, 0);
  EXPECT_EQ(ledger.streams, (Credited{{3, 50}}));
}

// The connection's part of what was withheld is the connection's window, whatever became of the
// stream: it is paid once the held bytes drain, and the stream, gone, is owed nothing.
TEST(ReceiveCredit, WithheldConnectionCreditIsPaidForAStreamThatClosed) {
  ReceiveCredit credit({.maxHeld = 100, .requestBudget = 1000, .requestLimit = 2000});
  Ledger ledger;
  credit.hold(101);
  EXPECT_EQ(credit.requestData(1, 30, 0, false), Verdict::withhold);
  credit.streamClosed(1);
  credit.release(101);
  ledger.payOwedCredit(credit, 0, 0);
  EXPECT_EQ(ledger.connection, 30u);
  EXPECT_TRUE(ledger.streams.empty());
}

TEST(ReceiveCredit, TheProcessPressureActsAsTheConnectionsOwnBounds) {
  using Pressure = ReceiveCredit::Pressure;
  struct Case {
    Pressure pressure;
    bool focus;
    bool overShare;
    Verdict verdict;
  };
  // A connection well within its own budget (buffered 10 of 1000).
  const Case cases[] = {
      {Pressure::none, false, true, Verdict::credit},
      {Pressure::overBudget, false, false, Verdict::creditConnection},
      {Pressure::overBudget, true, true, Verdict::credit},
      {Pressure::overLimit, false, false, Verdict::creditConnection},
      {Pressure::overLimit, true, false, Verdict::credit},
      {Pressure::overLimit, false, true, Verdict::refuse},
      {Pressure::overLimit, true, true, Verdict::refuse},
  };
  for (const auto& c : cases) {
    ReceiveCredit credit({.maxHeld = 100, .requestBudget = 1000, .requestLimit = 2000});
    EXPECT_EQ(credit.requestData(1, 10, 10, c.focus, c.pressure, c.overShare), c.verdict)
        << static_cast<int>(c.pressure) << " focus " << c.focus << " over share " << c.overShare;
  }
  // What was owed for the process's sake is paid once it eased.
  ReceiveCredit credit({.maxHeld = 100, .requestBudget = 1000, .requestLimit = 2000});
  Ledger ledger;
  EXPECT_EQ(credit.requestData(1, 10, 10, false, Pressure::overBudget), Verdict::creditConnection);
  ledger.payOwedCredit(credit, 10, 0);
  EXPECT_EQ(ledger.streams, (Credited{{1, 10}}));
  Ledger pressed;
  EXPECT_EQ(credit.requestData(3, 10, 10, false, Pressure::overBudget), Verdict::creditConnection);
  credit.payOwedCredit(
      10, 0, [&](std::int32_t id, std::size_t n) { pressed.streams.emplace_back(id, n); },
      [](std::size_t) {}, Pressure::overBudget);
  EXPECT_TRUE(pressed.streams.empty()) << "still pressed";
}

}  // namespace
}  // namespace rpc
