// The route of a line from the facts: one row per case of the table in route.h, and the cases
// where two facts compete (which one wins decides the order of lines).
#include "audit/route.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using audit::Route;
using audit::RouteFacts;

struct Case {
  std::string name;
  RouteFacts facts;
  Route expected;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << c.name;
}

// A pipe with room, nothing held: what most lines find.
constexpr RouteFacts kIdle{.takesWritesWithoutWaiting = true};
// A regular file opened for appending, its chain idle.
constexpr RouteFacts kAppendFile{.chainUsable = true};
// A regular file on a local disk (ext4, say): no write that must not wait, but prompt writes.
constexpr RouteFacts kLocalFile{.writesPromptly = true};

RouteFacts with(RouteFacts facts, bool RouteFacts::*fact, bool value = true) {
  facts.*fact = value;
  return facts;
}

class RouteTest : public testing::TestWithParam<Case> {};

TEST_P(RouteTest, Decides) {
  EXPECT_EQ(audit::route(GetParam().facts), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RouteTest,
    testing::Values(
        Case{"idleOutputTakesTheLineAtOnceOrAtTheTurnsEnd", kIdle, Route::atOnce},
        Case{"turnHoldingLinesTakesTheNext", with(kIdle, &RouteFacts::turnHoldsLines), Route::turn},
        Case{"busyThreadTakesTheNext", with(kIdle, &RouteFacts::threadBusy), Route::thread},
        Case{"outputThatMayWaitWithoutChainGoesToTheThread", RouteFacts{}, Route::thread},
        Case{"outputThatMayWaitWithUsableChainStartsIt", kAppendFile, Route::chain},
        Case{"chainHoldingLinesTakesTheNext",
             with(with(kIdle, &RouteFacts::chainUsable), &RouteFacts::chainHoldsLines),
             Route::chain},
        Case{"refusedChainHoldingLinesStillTakesTheNext",
             with(RouteFacts{}, &RouteFacts::chainHoldsLines), Route::chain},
        Case{"callerThatMayWaitWritesItsOwnBesideAnIdleChain",
             with(kAppendFile, &RouteFacts::callerMayWait), Route::ownWrite},
        // What holds lines wins over everything else, or a line would overtake them.
        Case{"turnWinsOverABusyThread",
             with(with(kIdle, &RouteFacts::turnHoldsLines), &RouteFacts::threadBusy), Route::turn},
        Case{"turnWinsOverACallerThatMayWait",
             with(with(kAppendFile, &RouteFacts::turnHoldsLines), &RouteFacts::callerMayWait),
             Route::turn},
        Case{"busyThreadWinsOverACallerThatMayWait",
             with(with(kAppendFile, &RouteFacts::threadBusy), &RouteFacts::callerMayWait),
             Route::thread},
        Case{"busyThreadWinsOverAChainHoldingLines",
             with(with(kAppendFile, &RouteFacts::threadBusy), &RouteFacts::chainHoldsLines),
             Route::thread},
        Case{"callerThatMayWaitJoinsAChainHoldingLines",
             with(with(kAppendFile, &RouteFacts::chainHoldsLines), &RouteFacts::callerMayWait),
             Route::chain},
        Case{"callerThatMayWaitWithoutChainGoesAtOnceToAnIdleOutput",
             with(kIdle, &RouteFacts::callerMayWait), Route::atOnce},
        Case{"callerThatMayWaitWithoutChainQueuesForAnOutputThatMayWait",
             with(RouteFacts{}, &RouteFacts::callerMayWait), Route::thread},
        // An output that takes writes without waiting never starts a chain: the turn is cheaper.
        Case{"idleOutputLeavesAnIdleChainAlone", with(kIdle, &RouteFacts::chainUsable),
             Route::atOnce},
        // A file that writes promptly is written now by whoever holds `mu`, loop or not, in place
        // of every way that costs more: the turn, a write at once, a chain, a caller's own write.
        Case{"localFileIsWrittenDirectly", kLocalFile, Route::direct},
        Case{"localFileTakingWritesThatMustNotWaitIsWrittenDirectly",
             with(kLocalFile, &RouteFacts::takesWritesWithoutWaiting), Route::direct},
        Case{"localFileOpenedForAppendingLeavesItsChainAlone",
             with(kLocalFile, &RouteFacts::chainUsable), Route::direct},
        Case{"localFileIsWrittenDirectlyByACallerThatMayWait",
             with(with(kLocalFile, &RouteFacts::chainUsable), &RouteFacts::callerMayWait),
             Route::direct},
        // After a stall it is an output like any other.
        Case{"stalledLocalFileGoesToTheThread",
             with(kLocalFile, &RouteFacts::writesPromptly, false), Route::thread},
        Case{"stalledLocalFileOpenedForAppendingStartsItsChain",
             with(with(kLocalFile, &RouteFacts::writesPromptly, false), &RouteFacts::chainUsable),
             Route::chain},
        // Lines held anywhere keep the direct write from overtaking them.
        Case{"turnWinsOverADirectWrite", with(kLocalFile, &RouteFacts::turnHoldsLines),
             Route::turn},
        Case{"busyThreadWinsOverADirectWrite", with(kLocalFile, &RouteFacts::threadBusy),
             Route::thread},
        Case{"chainHoldingLinesWinsOverADirectWrite",
             with(with(kLocalFile, &RouteFacts::chainUsable), &RouteFacts::chainHoldsLines),
             Route::chain}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
