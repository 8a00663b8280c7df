// When request data is credited back: at once within the bounds; past the held bound not at all
// until it drains; past the request budget in full only for the focus.
#include "rpc/receive_credit.h"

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
  void settle(ReceiveCredit& credit, std::size_t buffered, std::int32_t focus) {
    credit.settle(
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
  ledger.settle(credit, 0, 0);
  EXPECT_TRUE(ledger.streams.empty());
  credit.release(1);  // back at the bound: everything withheld goes, once
  ledger.settle(credit, 0, 0);
  EXPECT_EQ(ledger.streams, (Credited{{3, 20}, {5, 30}}));
  EXPECT_EQ(ledger.connection, 50u);
  credit.release(100);
  ledger.settle(credit, 0, 0);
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
  ledger.settle(credit, 1500, 3);
  EXPECT_EQ(ledger.streams, (Credited{{3, 500}}));
  ledger.settle(credit, 900, 0);
  EXPECT_EQ(ledger.streams, (Credited{{3, 500}, {1, 400}}));
  EXPECT_EQ(ledger.connection, 0u) << "connection shares were credited as the data came";
}

}  // namespace
}  // namespace rpc
