// The audit lines' way to an output that cannot promise a write that does not wait but has writes
// that may wait without holding up their caller (a regular file opened for appending, on Linux):
// chains of such writes, started and reaped on the event loop. Neither the loop waits, nor does a
// line go through the writer's thread, and each call is answered in the loop's turn that learns
// its line is out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_turn_batch.h"
#include "audit/line_output.h"
#include "audit/loop_watch.h"
#include "base/move_only_task.h"
#include "base/write_chain.h"
#include "base/writer.h"

namespace asio {
class io_context;
}

namespace audit {

// One chain in flight at a time, each line in one write request of its own as LineOutput says:
// lines kept while a chain is in flight wait behind it and go in the next one, so none overtakes
// another. A line the chain stopped at goes on as it would on the writer's thread: the rest of a
// short write first in the next chain, a failed one lost (and the next line then ends its
// fragment).
//
// Used under `mu`, on the loop (or while the loop does not run: the writer's end), except that
// keep() and advanceSoon() may come from any thread.
class AuditChain {
 public:
  using Completion = base::MoveOnlyTask;
  using HandOver = AuditTurnBatch::HandOver;

  // Null when `output` has no chain or the loop cannot watch it. `onNews` runs on the loop
  // whenever there may be news of the chain, and should call advance().
  static std::unique_ptr<AuditChain> open(base::Writer& output, asio::io_context& loop,
                                          std::function<void()> onNews);
  AuditChain(const AuditChain&) = delete;
  AuditChain& operator=(const AuditChain&) = delete;
  ~AuditChain();

  // In flight, or kept for the next chain: while it holds lines, every later line must join them.
  [[nodiscard]] bool holdsLines() const { return inFlight_ || !kept_.empty(); }
  // Until a chain could not start: its lines then went to the writer's thread, and so do later
  // ones.
  [[nodiscard]] bool usable() const { return usable_; }

  // Whether nothing is yet to start a line kept now (no chain in flight, no advance asked for):
  // whoever keeps it then has advance() run on the loop, at the end of its turn or through
  // advanceSoon().
  [[nodiscard]] bool needsAdvance() const { return !inFlight_ && !asked_; }
  // Keeps what is left of a line (all of it, or the rest of one begun elsewhere, which gets no
  // line feed before it) behind the lines held.
  void keep(std::string_view rest, bool begun, Completion done);
  // Has `onNews` run on the loop soon.
  void advanceSoon();

  // Takes the outcome of the chain in flight once it is decided, and starts the next one with the
  // lines kept, for as long as chains are decided at once; else has the loop watch for the news.
  // The completions of the lines written or lost go to `finished`, in order, for the caller to
  // run with no lock held. Should a chain not start, every line held goes to `handOver`, in order.
  void advance(LineOutput& output, const HandOver& handOver, std::vector<Completion>& finished);

  // At the writer's end: as advance(), waiting for each chain until `deadline`. A chain still in
  // flight then is left to the kernel, with its lines' bytes, which it may still read, and the
  // lines kept behind it are dropped.
  void finish(LineOutput& output, const HandOver& handOver, std::vector<Completion>& finished,
              std::chrono::steady_clock::time_point deadline);

 private:
  // Lines one after another, each with its completion.
  struct Lines {
    struct Line {
      std::size_t end;
      bool begun;
    };
    std::string bytes;
    std::vector<Line> lines;
    std::vector<Completion> done;

    [[nodiscard]] bool empty() const { return lines.empty(); }
    [[nodiscard]] std::size_t size() const { return lines.size(); }
    [[nodiscard]] std::string_view at(std::size_t i) const;
    void add(std::string_view rest, bool begun, Completion completion);
    void clear();
  };

  AuditChain(std::unique_ptr<base::WriteChain> chain, std::unique_ptr<LoopWatch> watch);

  // Takes the outcome of the chain in flight as `reap()` gives it, and starts the next one with
  // the lines kept, for as long as `reap` decides chains; returns with a chain still in flight
  // once it does not.
  template <class Reap>
  void drive(LineOutput& output, const HandOver& handOver, std::vector<Completion>& finished,
             Reap&& reap);
  // Starts the kept lines as the next chain (none in flight).
  void start(LineOutput& output, const HandOver& handOver);
  // Takes the outcome of the chain in flight.
  void takeOutcome(LineOutput& output, const base::RunResult& outcome,
                   std::vector<Completion>& finished);
  // Leaves the chain in flight to a thread of its own that waits for it.
  void leaveInFlight();

  std::unique_ptr<base::WriteChain> chain_;
  std::unique_ptr<LoopWatch> watch_;
  Lines kept_;
  Lines flight_;
  // The pieces in flight: flight_'s lines, the first led by a line feed when `lead_` (then in
  // `ledPiece_`).
  std::vector<std::string_view> pieces_;
  std::string ledPiece_;
  std::size_t lead_ = 0;
  bool inFlight_ = false;
  bool asked_ = false;  // advance() is to run: at a turn's end, or posted
  bool usable_ = true;
};

}  // namespace audit
