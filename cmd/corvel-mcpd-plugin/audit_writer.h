// The audit lines' way to the output: in order, each whole, and each call answered only once its
// line is out.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/move_only_task.h"
#include "base/writer.h"
#include "cmd/corvel-mcpd-plugin/audit_turn_batch.h"
#include "cmd/corvel-mcpd-plugin/audit_writer_thread.h"

namespace plugin {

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
// Otherwise the line is queued for the writer thread, which may wait for the output as long as it
// takes, and the completion answers the call from there. Only calls with a line wait; nothing else
// touches the writer.
class AuditWriter {
 public:
  // Run once the line is out; move-only, so it can carry a call's Responder.
  using Completion = base::MoveOnlyTask;

  // `output` must outlive the writer and, if a write is still stuck at destruction, the process.
  explicit AuditWriter(base::Writer& output) : thread_(output) {}
  AuditWriter(const AuditWriter&) = delete;
  AuditWriter& operator=(const AuditWriter&) = delete;
  // Flushes a turn that was never ended; the thread then gives the queued lines its exit grace.
  ~AuditWriter();

  // Encodes a line with `encode(std::string& line)`, which appends it to an empty buffer, and
  // writes it at once and returns true (also when the write failed: the line is lost and the
  // caller goes on); or keeps it with the completion that `later()` makes, for the end of the turn
  // or the writer thread, and returns false. `later` is called only in the second case, so what
  // it takes from the caller stays put in the first. `atTurnEnd` takes a task to run at the end of
  // the caller's loop turn and tells whether it will: the first line of a turn asks it to run
  // flush() there, and goes at once if it will not (a caller off the loop). The line is encoded
  // under `mu`, in a buffer that serves every line, so that a line written at once costs no
  // allocation.
  template <class Encode, class MakeCompletion, class AtTurnEnd>
  bool write(Encode&& encode, MakeCompletion&& later, AtTurnEnd&& atTurnEnd) {
    AuditWriterThread::Locked locked = thread_.lock();
    line_.clear();
    std::forward<Encode>(encode)(line_);
    // The lines of a turn wait there only while the thread holds none: none reaches the thread
    // before them.
    if (turn_.empty() && waitsForThread(locked)) {
      locked.enqueue(line_, false, std::forward<MakeCompletion>(later)());
      return false;
    }
    // The first line of a turn asks for its end; the others join it.
    if (!turn_.empty() || atTurnEnd([this] { flush(); })) {
      turn_.keep(line_, std::forward<MakeCompletion>(later)());
      return false;
    }
    const auto rest = locked.output().writeWithoutWaiting(line_);
    if (!rest) return true;
    locked.enqueue(rest->bytes, rest->begun, std::forward<MakeCompletion>(later)());
    return false;
  }

  // Writes the lines kept for the end of the turn and runs their completions; those the output
  // cannot take now go to the thread, still ahead of every later line. On the loop.
  void flush();

 private:
  // Whether a line that is not to join a turn must queue for the thread: an earlier line still
  // waits there, or the output cannot promise not to wait.
  [[nodiscard]] static bool waitsForThread(const AuditWriterThread::Locked& locked) {
    return locked.busy() || !locked.output().takesWritesWithoutWaiting();
  }

  // Holds `mu`, the output and the queue; it goes last.
  AuditWriterThread thread_;
  // Under `mu`: the lines kept for the end of the turn, and the line being encoded.
  AuditTurnBatch turn_;
  std::string line_;
  // flush()'s own, on the loop: the completions it runs.
  std::vector<Completion> finished_;
};

}  // namespace plugin
