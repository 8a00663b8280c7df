// When request data is credited back: at once, until the held answers pass their bound.
#include "rpc/receive_credit.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace rpc {
namespace {

using Credited = std::vector<std::pair<std::int32_t, std::size_t>>;

TEST(ReceiveCredit, WithheldPastTheBoundAndCreditedOnceBackWithin) {
  ReceiveCredit credit(100);
  Credited credited;
  const auto record = [&](std::int32_t id, std::size_t n) { credited.emplace_back(id, n); };

  EXPECT_TRUE(credit.requestData(1, 10));
  credit.answerQueued(100);  // at the bound: still credited
  EXPECT_TRUE(credit.requestData(1, 10));
  credit.answerQueued(1);  // past it
  EXPECT_FALSE(credit.requestData(3, 20));
  EXPECT_FALSE(credit.requestData(5, 30));
  credit.answerTaken(0, record);
  EXPECT_TRUE(credited.empty());
  credit.answerTaken(1, record);  // back at the bound: everything withheld goes, once
  EXPECT_EQ(credited, (Credited{{3, 20}, {5, 30}}));
  credit.answerTaken(100, record);
  EXPECT_EQ(credited.size(), 2u);
  EXPECT_EQ(credit.heldAnswerBytes(), 0u);
  EXPECT_TRUE(credit.requestData(7, 1));
}

}  // namespace
}  // namespace rpc
