// The audit lines' way to the output: in order, each whole, and each call answered only once its
// line is out.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/audit_chain.h"
#include "audit/audit_turn_batch.h"
#include "audit/audit_writer_thread.h"
#include "base/move_only_task.h"
#include "base/writer.h"

namespace asio {
class io_context;
}

namespace audit {

// Decides where each line goes. Lines reach the output in the order they are handed to write(),
// each whole as LineOutput says, and a line's completion runs only after the line was written or
// its write failed; a failed write is ignored.
//
// While no earlier line is still waiting and the output takes lines without waiting (a pipe or
// socket with room, the null device), a line goes
// - with the other lines of its turn, when the caller can have work run at the end of its event
//   loop's turn (a handler's Responder::atTurnEnd): the turn's batch, whose completions answer
//   the calls once its run is back;
// - or else at once, on the caller's thread.
// Neither holds up the event loop, which is the caller: such writes fail rather than wait.
// An output that cannot promise that but has writes that may wait without holding up their caller
// (a regular file opened for appending, given the loop to reap them on) takes the lines of a turn
// as one chain of such writes (AuditChain); the completions answer the calls on the loop once the
// chain is back. A caller that may wait itself (a handler off the loop) writes its line to such an
// output on its own thread instead, while no chain holds lines: that costs it a write, not the
// trips through the loop and the kernel's workers. Otherwise the line is queued for the writer
// thread, which may wait for the output as long as it takes, and the completion answers the call
// from there. Only calls with a line wait; nothing else touches the writer.
class AuditWriter {
 public:
  // Run once the line is out; move-only, so it can carry a call's Responder.
  using Completion = base::MoveOnlyTask;

  // `output` must outlive the writer and, if a write is still stuck at destruction, the process.
  // `loop`, where there is one, runs the caller's turns: the writer may then reap chains there
  // (see above). The writer goes on that loop's thread, or while it does not run.
  explicit AuditWriter(base::Writer& output, asio::io_context* loop = nullptr)
      : thread_(output), loop_(loop) {}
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
  // that the caller is not the loop and may wait for a write (see above). The line is encoded
  // under `mu`, in a buffer that serves every line, so that a line written at once costs no
  // allocation.
  template <class Encode, class MakeCompletion, class AtTurnEnd>
  bool write(Encode&& encode, MakeCompletion&& later, AtTurnEnd&& atTurnEnd,
             bool callerMayWait = false) {
    AuditWriterThread::Locked locked = thread_.lock();
    line_.clear();
    std::forward<Encode>(encode)(line_);
    // The lines of a turn wait there only while neither the thread nor a chain holds any: none
    // reaches either before them.
    if (turn_.empty()) {
      if (locked.busy()) {
        locked.enqueue(line_, false, std::forward<MakeCompletion>(later)());
        return false;
      }
      if (callerMayWait && chain_ && chain_->usable() && !chain_->holdsLines()) {
        locked.writeHere(line_);
        return true;
      }
      if (AuditChain* chain = chainToJoin(locked)) {
        // The turn's end is asked for before `later` takes what the caller holds (a Responder,
        // which is what can ask for it).
        const bool starts = chain->needsAdvance();
        const bool atEnd = starts && atTurnEnd([this] { flush(); });
        chain->keep(line_, false, std::forward<MakeCompletion>(later)());
        if (starts && !atEnd) chain->advanceSoon();
        return false;
      }
      if (!locked.output().takesWritesWithoutWaiting()) {
        locked.enqueue(line_, false, std::forward<MakeCompletion>(later)());
        return false;
      }
    }
    // The first line of a turn asks for its end; the others join it.
    if (!turn_.empty() || atTurnEnd([this] { flush(); })) {
      turn_.keep(line_, std::forward<MakeCompletion>(later)());
      return false;
    }
    const auto rest = locked.output().writeWithoutWaiting(line_);
    if (!rest) return true;
    if (waitBehind(locked, rest->bytes, rest->begun, std::forward<MakeCompletion>(later)())) {
      chain_->advanceSoon();
    }
    return false;
  }

  // Writes the lines kept for the end of the turn, takes the news of the chain and starts the next
  // one, and runs the completions of the lines done with; those the output cannot take now wait
  // behind every earlier line (a chain, or the thread). On the loop.
  void flush();

 private:
  // The chain a line that is not to join a turn goes to: one that holds lines, or, with an output
  // that cannot promise not to wait, one that is usable. None: the line goes on as it would.
  [[nodiscard]] AuditChain* chainToJoin(const AuditWriterThread::Locked& locked) const {
    if (!chain_) return nullptr;
    if (chain_->holdsLines()) return chain_.get();
    const bool usable = !locked.output().takesWritesWithoutWaiting() && chain_->usable();
    return usable ? chain_.get() : nullptr;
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
  // flush()'s own, on the loop: the completions it runs.
  std::vector<Completion> finished_;
};

}  // namespace audit
