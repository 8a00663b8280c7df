// Where one audit line goes: a value decided from a few facts, so that the order of `mu` over the
// ways out is one table, tested as one.
#pragma once

#include <cstdint>

namespace audit {

// | route    | when                                | who writes              | who completes     |
// |----------|-------------------------------------|-------------------------|-------------------|
// | thread   | the thread holds lines; or the      | the writer's thread,    | the thread        |
// |          | output cannot promise not to wait,  | waiting as long as the  |                   |
// |          | does not write promptly and has no  | output needs            |                   |
// |          | usable chain                        |                         |                   |
// | ownWrite | the caller may wait, and no thread  | the caller, `mu` let go | the caller:       |
// |          | or chain holds lines on an output   | meanwhile               | write() is true   |
// |          | with a usable chain that does not   |                         |                   |
// |          | write promptly                      |                         |                   |
// | chain    | a chain holds lines; or the output  | the kernel, through the | the loop, in the  |
// |          | cannot promise not to wait, does    | chain's ring            | turn that learns  |
// |          | not write promptly and has a usable |                         | the outcome       |
// |          | chain                               |                         |                   |
// | turn     | the turn holds lines: it joins them | the loop at the turn's  | the loop, once    |
// |          |                                     | end: one run of writes  | the run is back   |
// |          |                                     | that do not wait        | (flush)           |
// | atOnce   | the first line of a turn, on an     | as turn where the       | as turn; or the   |
// |          | output that takes writes without    | caller has a turn's     | caller: write()   |
// |          | waiting: it asks for the turn's end | end; else the caller,   | is true           |
// |          |                                     | now, without waiting    |                   |
// | behind   | what is left after a short write    | the chain, if one can   | as chain, or as   |
// |          | (turn, atOnce), behind every        | be had and the thread   | thread            |
// |          | earlier line                        | holds none; else thread |                   |
// | direct   | an output that writes promptly, no  | the holder of `mu`, at  | the caller:       |
// |          | turn, thread or chain holding lines | once, with a write that | write() is true   |
// |          |                                     | may wait                |                   |
//
// route() decides every row but `behind` for a line handed to AuditWriter::write(); `behind` is
// where a write of `turn` or `atOnce` that stopped short sends what is left. Only the turn's
// lines, the writes at once and the direct writes are written by the holder of `mu`; in every
// other row someone else writes, and lines that come meanwhile queue behind theirs. Neither `turn`
// nor `atOnce` holds up the loop: their writes fail rather than wait. `ownWrite` costs a caller
// that may wait one write, not the trips through the loop and the kernel's workers that a chain
// would. `direct` costs one write too, for any caller: it is only for an output whose writes
// return about at once (a regular file on a local disk file system, DirectWrite), and it goes for
// good after a write that did not (its output then takes the other rows).
enum class Route : std::uint8_t { thread, ownWrite, chain, turn, atOnce, behind, direct };

// What route() asks, gathered once under `mu`.
struct RouteFacts {
  bool turnHoldsLines = false;             // lines are kept for the end of the caller's turn
  bool threadBusy = false;                 // the thread holds lines, or a caller writes its own
  bool callerMayWait = false;              // the caller is not the loop, and may wait for a write
  bool chainUsable = false;                // a chain was opened, and has not refused to start
  bool chainHoldsLines = false;            // a chain is in flight, or holds lines for the next one
  bool takesWritesWithoutWaiting = false;  // the output has not refused a write that must not wait
  bool writesPromptly = false;  // the output's writes return about at once, none has stalled yet
};

// The route of a line handed to AuditWriter::write(), as the table above says.
[[nodiscard]] constexpr Route route(const RouteFacts& facts) {
  // The lines of a turn wait there only while neither the thread nor a chain holds any: none
  // reaches either before them.
  if (facts.turnHoldsLines) return Route::turn;
  if (facts.threadBusy) return Route::thread;
  // Where nothing else holds lines, a line to an output that writes promptly goes now, whoever
  // holds `mu`: cheaper than the turn (its answer need not wait for the turn's end), than a
  // chain (no kernel worker) and than the thread (no round trip).
  if (facts.writesPromptly && !facts.chainHoldsLines) return Route::direct;
  if (facts.callerMayWait && facts.chainUsable && !facts.chainHoldsLines) return Route::ownWrite;
  if (facts.chainHoldsLines) return Route::chain;
  if (!facts.takesWritesWithoutWaiting) return facts.chainUsable ? Route::chain : Route::thread;
  return Route::atOnce;
}

}  // namespace audit
