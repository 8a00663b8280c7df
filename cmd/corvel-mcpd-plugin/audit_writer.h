// The audit lines' way to the output: in order, each whole, and each call answered only once its
// line is out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/move_only_task.h"
#include "base/writer.h"

namespace plugin {

// Lines reach the output in the order they are handed to write(), each in one write request and
// never mixed with another, and a line's completion runs only after the line was written or its
// write failed. A failed write is ignored: it loses its own line only. When it stopped part-way
// (some of the line went, not all), the fragment is left without its line feed, and the next
// line to start carries one before it in its own write request, so that it does not join the
// fragment: every line written whole reads as a line.
//
// A line goes out one of three ways, all of which keep that order. While no earlier line is still
// waiting and the output takes lines without waiting (a pipe or socket with room, the null device),
// it goes
// - with the other lines of its turn, when the caller can have work run at the end of its event
//   loop's turn (a handler's Responder::atTurnEnd): the lines of one turn wait there and go as one
//   run of write requests that never wait (Writer::writeEachWithoutWaiting, one system call for
//   all of them on Linux), and their completions answer the calls once the run is back;
// - or else at once, on the caller's thread.
// Neither holds up the event loop, which is the caller: such writes fail rather than wait.
// Otherwise the line is queued for the writer's own thread, which may wait for the output as long
// as it takes (a full pipe, a terminal, a regular file), and the completion answers the call from
// there. Only calls with a line wait; nothing else touches the writer.
class AuditWriter {
 public:
  // Run by flush() or by the writer's thread; move-only, so it can carry a call's Responder.
  using Completion = base::MoveOnlyTask;
  // How long the destructor waits for lines still queued before it leaves them to the thread.
  static constexpr std::chrono::milliseconds exitGrace{250};

  // `output` must outlive the writer and, if a write is still stuck at destruction, the process.
  explicit AuditWriter(base::Writer& output);
  AuditWriter(const AuditWriter&) = delete;
  AuditWriter& operator=(const AuditWriter&) = delete;
  // Flushes a turn that was never ended, then gives the queued lines `exitGrace` to go out. A
  // thread stuck in a write that cannot complete (a pipe nobody drains) is then left to the end of
  // the process rather than waited for; what it still holds are lines of calls that were never
  // answered, since answers follow their lines.
  ~AuditWriter();

  // Encodes a line with `encode(std::string& line)`, which appends it to an empty buffer, and
  // writes it at once and returns true (also when the write failed: the line is lost and the
  // caller goes on); or keeps it with the completion that `later()` makes, for the end of the turn
  // or the writer's thread, and returns false. `later` is called only in the second case, so what
  // it takes from the caller stays put in the first. With `atTurnEnd`, a callable that takes a
  // task to run at the end of the caller's loop turn and tells whether it will, the first line of
  // a turn asks it to run flush() there (and goes at once if it will not). The line is encoded
  // under `mu`, in a buffer that serves every line, so that a line written at once costs no
  // allocation.
  template <class Encode, class MakeCompletion, class AtTurnEnd = std::nullptr_t>
  bool write(Encode&& encode, MakeCompletion&& later, AtTurnEnd&& atTurnEnd = nullptr) {
    const std::unique_lock lock = lockMu();
    std::string& line = lineBuffer();
    std::forward<Encode>(encode)(line);
    constexpr bool canWait = !std::is_same_v<std::decay_t<AtTurnEnd>, std::nullptr_t>;
    Route way = route(canWait);
    if constexpr (canWait) {
      if (way == Route::startTurn && !std::forward<AtTurnEnd>(atTurnEnd)([this] { flush(); }))
        way = Route::atOnce;
    }
    switch (way) {
      case Route::startTurn:
      case Route::joinTurn:
        keepForTurn(line, std::forward<MakeCompletion>(later)());
        return false;
      case Route::atOnce: {
        const AtOnce outcome = writeAtOnce(line);
        if (outcome == AtOnce::done) return true;
        enqueue(line, std::forward<MakeCompletion>(later)(), outcome == AtOnce::waitsBegun);
        return false;
      }
      case Route::thread:
        break;
    }
    enqueue(line, std::forward<MakeCompletion>(later)(), false);
    return false;
  }

  // Writes the lines kept for the end of the turn and runs their completions; those the output
  // cannot take now go to the thread, still ahead of every later line. On the loop.
  void flush();

 private:
  struct State;
  [[nodiscard]] std::unique_lock<std::mutex> lockMu();
  // All three with `mu` held. The buffer comes empty.
  [[nodiscard]] std::string& lineBuffer();
  enum class Route { startTurn, joinTurn, atOnce, thread };
  [[nodiscard]] Route route(bool canWaitForTurnEnd) const;
  void keepForTurn(std::string_view line, Completion done);
  // What became of a line written at once: out (or lost), or waiting for the thread, whole or, when
  // part of it went, from where the output stopped taking it (what is left in the buffer).
  enum class AtOnce { done, waits, waitsBegun };
  AtOnce writeAtOnce(std::string& line);
  // After a write that must not wait failed with `error`: whether the line waits for the thread
  // (no room, or the output cannot promise not to wait, and then it is never asked again) rather
  // than being lost.
  bool waitsForThread(std::error_code error);
  // `line` is what is left of it: all of it, or the rest after what went (`begun`).
  void enqueue(std::string_view line, Completion done, bool begun);
  static void serve(const std::shared_ptr<State>& state);

  // Shared with the thread, which may outlive the writer (see the destructor).
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace plugin
