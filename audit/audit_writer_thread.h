// The audit writer's own thread, for the lines the event loop must not wait to write: it waits for
// the output as long as the output needs (a full pipe, a terminal, a regular file).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "audit/line_output.h"
#include "base/move_only_task.h"
#include "base/writer.h"

namespace audit {

// Lines go out in the order they were queued, each in one write request (and more for the rest,
// should the output take it in part), as LineOutput says; a line's completion runs on the thread
// once the line was written or its write failed.
//
// The thread's state holds the audit lock `mu` and what it guards: the queue and the output.
// The thread takes `mu` only to take what is queued and to say it is done with it, never across a
// write, so whoever holds `mu` waits at most for those few instructions. A caller that may wait
// writes a line of its own as the thread would (Locked::writeHere), and lets go of `mu` likewise.
class AuditWriterThread {
 public:
  // Run by the thread; move-only, so it can carry what answers a call.
  using Completion = base::MoveOnlyTask;
  // How long the destructor waits for lines still queued before it leaves them to the thread.
  static constexpr std::chrono::milliseconds kExitGrace{250};

  class Locked;

  // `output` must outlive the thread and, if a write is still stuck at destruction, the process.
  explicit AuditWriterThread(base::Writer& output);
  AuditWriterThread(const AuditWriterThread&) = delete;
  AuditWriterThread& operator=(const AuditWriterThread&) = delete;
  // Gives the queued lines `exitGrace` to go out. A thread stuck in a write that cannot complete
  // (a pipe nobody drains) is then left to the end of the process rather than waited for; what it
  // still holds are lines of calls that were never answered, since answers follow their lines.
  ~AuditWriterThread();

  // Takes `mu`, which the thread's state keeps alive: a thread left stuck at exit may outlive this
  // object and still take it.
  [[nodiscard]] Locked lock();

 private:
  struct State;
  static void serve(const std::shared_ptr<State>& state);

  // Shared with the thread, which may outlive this object (see the destructor).
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// `mu`, held until this goes, and what may be done with it held.
class AuditWriterThread::Locked {
 public:
  // Whether the thread holds lines (queued, or taken and not yet all written), or a caller writes
  // its own. While so, every later line must queue behind them.
  [[nodiscard]] bool busy() const;
  // The output: while the thread is not busy, the holder's to write to.
  [[nodiscard]] LineOutput& output() const;
  // Writes `line` on the caller's thread, waiting as long as the output needs, with `mu` let go
  // meanwhile: lines queued then go after it. Only while not busy(); `mu` is held again on return.
  void writeHere(std::string_view line);
  // Queues what is left of a line to write: all of it, or the rest of one whose write stopped
  // part-way (`begun`), which carries no line feed before it. `done` answers the line's call.
  void enqueue(std::string_view rest, bool begun, Completion done);

 private:
  friend class AuditWriterThread;
  explicit Locked(State& state);

  State& state_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace audit
