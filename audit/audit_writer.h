// The audit lines' way to the output: in order, each whole, and each call answered only once its
// line is out.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/audit_chain.h"
#include "audit/audit_turn_batch.h"
#include "audit/audit_writer_thread.h"
#include "audit/direct_write.h"
#include "audit/route.h"
#include "base/move_only_task.h"
#include "base/writer.h"

namespace asio {
class io_context;
}

namespace audit {

// Decides where each line goes (route.h). Lines reach the output in the order they are handed to
// write(), each whole as LineOutput says, and a line's completion runs only after the line was
// written or its write failed; a failed write is ignored. Only calls with a line wait; nothing
// else touches the writer.
class AuditWriter {
 public:
  // Run once the line is out; move-only, so it can carry what answers a call.
  using Completion = base::MoveOnlyTask;

  // `output` must outlive the writer and, if a write is still stuck at destruction, the process.
  // `loop`, where there is one, runs the caller's turns: the writer may then reap chains there
  // (route.h). The writer goes on that loop's thread, or while it does not run. `clock` times the
  // direct writes (DirectWrite), with the loop's steady clock unless a test moves one of its own.
  explicit AuditWriter(base::Writer& output, asio::io_context* loop = nullptr,
                       DirectWrite::Clock clock = std::chrono::steady_clock::now)
      : thread_(output), loop_(loop), direct_(output.writesPromptly(), std::move(clock)) {}
  AuditWriter(const AuditWriter&) = delete;
  AuditWriter& operator=(const AuditWriter&) = delete;
  // Flushes a turn that was never ended, and gives the lines held in a chain, and then the thread
  // the lines it holds, the exit grace (AuditWriterThread::kExitGrace).
  ~AuditWriter();

  // Encodes a line with `encode(std::string& line)`, which appends it to an empty buffer, and
  // writes it at once and returns true (also when the write failed: the line is lost and the
  // caller goes on); or keeps it with the completion that `later()` makes, for the end of the turn
  // or the writer thread, and returns false. `later` is called only in the second case, so what
  // it takes from the caller stays put in the first. `atTurnEnd` takes a task to run at the end of
  // the caller's loop turn and tells whether it will: the first line of a turn asks it to run
  // flush() there, and goes at once if it will not (a caller off the loop). `callerMayWait` says
  // that the caller is not the loop and may wait for a write (route.h). The line is encoded
  // under `mu`, in a buffer that serves every line, so that a line written at once costs no
  // allocation.
  template <class Encode, class MakeCompletion, class AtTurnEnd>
  bool write(Encode&& encode, MakeCompletion&& make, AtTurnEnd&& atTurnEnd,
             bool callerMayWait = false) {
    AuditWriterThread::Locked locked = thread_.lock();
    line_.clear();
    std::forward<Encode>(encode)(line_);
    const auto later = [&] { return std::forward<MakeCompletion>(make)(); };
    switch (route(facts(locked, callerMayWait))) {
      case Route::thread:
        locked.enqueue(line_, false, later());
        return false;
      case Route::ownWrite:
        locked.writeHere(line_);
        return true;
      case Route::direct:
        // `mu` stays held: the write returns about at once, and lines that come meanwhile wait
        // the few microseconds for it as they would for an encoding.
        direct_.write(locked.output(), line_);
        return true;
      case Route::chain: {
        // The turn's end is asked for before `later` takes what the caller holds (what answers
        // the call, which is what can ask for it).
        const bool starts = chain_->needsAdvance();
        const bool atEnd = starts && atTurnEnd([this] { flush(); });
        chain_->keep(line_, false, later());
        if (starts && !atEnd) chain_->advanceSoon();
        return false;
      }
      case Route::atOnce:
        // The first line of a turn asks for its end, and waits there if the caller has one.
        if (!atTurnEnd([this] { flush(); })) return writeAtOnce(locked, later);
        [[fallthrough]];
      case Route::turn:
        turn_.keep(line_, later());
        return false;
      case Route::behind:  // only ever what follows a write
        break;
    }
    return false;
  }

  // Writes the lines kept for the end of the turn, takes the news of the chain and starts the next
  // one, and runs the completions of the lines done with; those the output cannot take now wait
  // behind every earlier line (a chain, or the thread). On the loop.
  void flush();

 private:
  // What route() asks, as things stand under `mu`.
  [[nodiscard]] RouteFacts facts(const AuditWriterThread::Locked& locked,
                                 bool callerMayWait) const {
    return {.turnHoldsLines = !turn_.empty(),
            .threadBusy = locked.busy(),
            .callerMayWait = callerMayWait,
            .chainUsable = chain_ && chain_->usable(),
            .chainHoldsLines = chain_ && chain_->holdsLines(),
            .takesWritesWithoutWaiting = locked.output().takesWritesWithoutWaiting(),
            .writesPromptly = direct_.usable()};
  }
  // Route::atOnce where the caller has no turn's end: the line goes now, and what is left of it
  // after a short write goes behind (Route::behind). True when it went or was lost.
  template <class Later>
  bool writeAtOnce(AuditWriterThread::Locked& locked, Later& later) {
    const auto rest = locked.output().writeWithoutWaiting(line_);
    if (!rest) return true;
    if (waitBehind(locked, rest->bytes, rest->begun, later())) chain_->advanceSoon();
    return false;
  }
  // What is left of a line that cannot go now waits behind every earlier line: in the chain, made
  // for the first such line, where one can be had and used, or else on the thread. True when the
  // chain is then to be advanced (AuditChain::needsAdvance()).
  bool waitBehind(AuditWriterThread::Locked& locked, std::string_view rest, bool begun,
                  Completion done);
  // Runs the completions flush() or the destructor collected, with no lock held.
  void runFinished();

  // Holds `mu`, the output and the queue; it goes last.
  AuditWriterThread thread_;
  asio::io_context* const loop_;
  // Under `mu`: the lines kept for the end of the turn, the line being encoded, and the chain
  // (opened once, when the first line cannot go without waiting).
  AuditTurnBatch turn_;
  std::string line_;
  std::unique_ptr<AuditChain> chain_;
  bool chainTried_ = false;
  DirectWrite direct_;
  // flush()'s own, on the loop: the completions it runs.
  std::vector<Completion> finished_;
};

}  // namespace audit
