// Input taken in turns: what a turn leaves comes first in the next, followed by what arrived
// meanwhile, and is never copied again; a turn's share of header work ends it.
#include "rpc/http2/input_turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rpc {
namespace {

struct Turn {
  std::string_view bytes;  // new input
  std::string_view seen;   // what the turn hands on
  std::size_t left;        // how many of its last bytes it leaves
};

struct Case {
  std::string name;
  std::vector<Turn> turns;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class InputTurnsTest : public ::testing::TestWithParam<Case> {};

TEST_P(InputTurnsTest, WhatEachTurnSees) {
  InputTurns turns(100, 2);
  // Where the bytes the previous turn left lay, when that turn took up input that waited.
  const char* leftAt = nullptr;
  int i = 0;
  for (const Turn& turn : GetParam().turns) {
    SCOPED_TRACE("turn " + std::to_string(i++));
    const std::string input(turn.bytes);  // gone once the turn is over
    const bool waited = turns.pending();
    bool handed = false;
    turns.take(input, [&](std::string_view all) {
      handed = true;
      EXPECT_EQ(all, turn.seen);
      // With nothing new, a turn goes on in place from where the last one stopped.
      if (turn.bytes.empty() && leftAt != nullptr) {
        EXPECT_EQ(all.data(), leftAt);
      }
      leftAt = waited ? all.data() + all.size() - turn.left : nullptr;
      return turn.left;
    });
    EXPECT_TRUE(handed);
    EXPECT_EQ(turns.pending(), turn.left != 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Turns, InputTurnsTest,
    ::testing::Values(
        Case{"AllTakenNothingWaits", {{"abc", "abc", 0}, {"de", "de", 0}}},
        Case{"WhatIsLeftComesFirst", {{"abcdef", "abcdef", 2}, {"", "ef", 0}, {"g", "g", 0}}},
        Case{"NewBytesFollowWhatWaits",
             {{"abcdef", "abcdef", 4}, {"gh", "cdefgh", 3}, {"", "fgh", 1}, {"ij", "hij", 0}}},
        Case{"TurnsWithoutNewBytesGoOnInPlace",
             {{"abcdef", "abcdef", 5},
              {"", "bcdef", 4},
              {"", "cdef", 2},
              {"", "ef", 1},
              {"xy", "fxy", 2},
              {"", "xy", 0}}}),
    [](const auto& info) { return info.param.name; });

// Shares of 100 decoded header bytes and 2 header blocks a turn.
TEST(InputTurns, ATurnIsSpentPastItsShareOfHeaderWork) {
  struct Work {
    const char* name;
    std::size_t fieldBytes;
    std::size_t blocks;
    bool spent;
  };
  for (const Work& work : {
           Work{"nothing yet", 0, 0, false},
           Work{"a byte short of the bytes", 99, 2, false},
           Work{"all the bytes", 100, 0, true},
           Work{"the blocks allowed", 0, 2, false},
           Work{"a block more", 0, 3, true},
       }) {
    InputTurns turns(100, 2);
    turns.take("x", [&](std::string_view) {
      for (std::size_t i = 0; i < work.blocks; ++i)
        turns.headerBlock();
      if (work.fieldBytes != 0) turns.headerField(work.fieldBytes);
      EXPECT_EQ(turns.spent(), work.spent) << work.name;
      return std::size_t{0};
    });
    // The next turn has a share of its own.
    turns.take("", [&](std::string_view) {
      EXPECT_FALSE(turns.spent()) << work.name;
      return std::size_t{0};
    });
  }
}

}  // namespace
}  // namespace rpc
