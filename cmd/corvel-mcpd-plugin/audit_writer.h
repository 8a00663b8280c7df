// The audit lines' way to the output: in order, each whole, and each call answered only once its
// line is out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/writer.h"

namespace plugin {

// Lines reach the output in the order they are handed to write(), each in one write request and
// never mixed with another, and a line's completion runs only after the line was written or its
// write failed. A failed write is ignored: it loses its own line only.
//
// A line goes out one of two ways. At once, on the caller's thread, when no earlier line is still
// waiting and the output takes it without waiting (Writer::writeWithoutWaiting: a pipe or socket
// with room, the null device): the caller answers its call right away, and the event loop, which
// is the caller, is never held up, since such a write fails rather than wait. Otherwise it is
// queued for the writer's own thread, which may wait for the output as long as it takes (a full
// pipe, a terminal, a regular file), and the completion answers the call from there. Only calls
// with a line wait; nothing else touches the writer.
class AuditWriter {
 public:
  // Moved to the writer's thread and run there; move-only, so it can carry a call's Responder.
  using Completion = std::packaged_task<void()>;
  // How long the destructor waits for lines still queued before it leaves them to the thread.
  static constexpr std::chrono::milliseconds exitGrace{250};

  // `output` must outlive the writer and, if a write is still stuck at destruction, the process.
  explicit AuditWriter(base::Writer& output);
  AuditWriter(const AuditWriter&) = delete;
  AuditWriter& operator=(const AuditWriter&) = delete;
  // Gives the queued lines `exitGrace` to go out. A thread stuck in a write that cannot complete
  // (a pipe nobody drains) is then left to the end of the process rather than waited for; what it
  // still holds are lines of calls that were never answered, since answers follow their lines.
  ~AuditWriter();

  // Encodes a line with `encode(std::string& line)`, which appends it to an empty buffer, and
  // writes it at once and returns true (also when the write failed: the line is lost and the
  // caller goes on); or queues it, with the completion that `later()` makes, and returns false.
  // `later` is called only in the second case, so what it takes from the caller stays put in the
  // first. The line is encoded and written under `mu`, in a buffer that serves every line written
  // at once, so that such a line costs no allocation; a queued line is copied out of it.
  template <class Encode, class MakeCompletion>
  bool write(Encode&& encode, MakeCompletion&& later) {
    const std::unique_lock lock = lockMu();
    std::string& line = lineBuffer();
    std::forward<Encode>(encode)(line);
    if (writeAtOnce(line)) return true;
    enqueue(line, std::forward<MakeCompletion>(later)());
    return false;
  }

 private:
  struct State;
  [[nodiscard]] std::unique_lock<std::mutex> lockMu();
  // All three with `mu` held. The buffer comes empty.
  [[nodiscard]] std::string& lineBuffer();
  bool writeAtOnce(std::string& line);
  void enqueue(std::string_view line, Completion done);
  static void serve(const std::shared_ptr<State>& state);

  // Shared with the thread, which may outlive the writer (see the destructor).
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace plugin
