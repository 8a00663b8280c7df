// What the connections of a server hold together, and the pressure it puts on each.
#include "rpc/loop/process_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace rpc {
namespace {

using Pressure = ProcessBudget::Pressure;

TEST(ProcessBudget, SharesAddUpToThePressure) {
  const auto budget = std::make_shared<ProcessBudget>(ProcessBudget::Limits{400, 50});
  int reliefs = 0;
  budget->onRelief = [&] { ++reliefs; };
  std::optional<ProcessBudget::Share> a(budget);
  ProcessBudget::Share b(budget);
  a->set(200);
  b.set(100);  // 300: at three quarters
  EXPECT_EQ(budget->pressure(), Pressure::none);
  b.set(101);
  EXPECT_EQ(budget->pressure(), Pressure::overBudget);
  a->set(300);  // 401
  EXPECT_EQ(budget->pressure(), Pressure::overLimit);
  EXPECT_TRUE(a->overShare());
  b.set(50);
  EXPECT_FALSE(b.overShare()) << "at its share";
  EXPECT_EQ(reliefs, 0);
  a.reset();  // a connection gone gives its part back
  EXPECT_EQ(budget->held(), 50u);
  EXPECT_EQ(budget->pressure(), Pressure::none);
  EXPECT_EQ(reliefs, 1) << "once, when the pressure is gone";
  b.set(0);
  EXPECT_EQ(reliefs, 1);
}

TEST(ProcessBudget, LargeHoldingsFreedAreReportedOnce) {
  constexpr std::size_t kMib = std::size_t{1} << 20;
  const auto budget = std::make_shared<ProcessBudget>(ProcessBudget::Limits{1024 * kMib, kMib});
  int freed = 0;
  budget->onFreed = [&] { ++freed; };
  ProcessBudget::Share share(budget);
  share.set(100 * kMib);
  share.set(60 * kMib);  // 40 MiB given back, but more than half of the peak still held
  EXPECT_EQ(freed, 0);
  share.set(50 * kMib);
  EXPECT_EQ(freed, 1);
  share.set(19 * kMib);
  EXPECT_EQ(freed, 1) << "the peak starts again from what is held";
  share.set(18 * kMib);
  EXPECT_EQ(freed, 2);
  for (int i = 0; i < 100; ++i) {  // small holdings coming and going are not worth it
    share.set(30 * kMib);
    share.set(0);
  }
  EXPECT_EQ(freed, 2);
}

}  // namespace
}  // namespace rpc
