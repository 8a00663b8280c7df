// The audit lines of one turn of the event loop, kept until the turn ends and then written
// together, so that the tool calls one read of a connection brings cost one system call.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/line_output.h"
#include "base/move_only_task.h"

namespace audit {

class AuditTurnBatch {
 public:
  // Answers a line's call; run by whoever writes the batch once it is back from the run.
  using Completion = base::MoveOnlyTask;
  // Takes what is left of a line the output cannot take now (see LineOutput::Rest) and its
  // completion, for a write that may wait.
  using HandOver = std::function<void(std::string_view rest, bool begun, Completion done)>;

  [[nodiscard]] bool empty() const { return ends_.empty(); }
  // Keeps a copy of `line` and its completion, after the lines already kept.
  void keep(std::string_view line, Completion done);

  // Writes the kept lines to `output` in order as one run of write requests that never wait, one
  // request per line (Writer::writeEachWithoutWaiting: one system call for all of them on Linux),
  // and leaves the batch empty. A line whose write failed is lost and the run goes on after it.
  // When the output has no room, or cannot promise not to wait, that line, from where the output
  // stopped, and every line after it go to `handOver`, in order. The completions of the lines
  // written or lost are moved to `finished`, which comes empty, in order: the caller runs them
  // once it may, with no lock held.
  void write(LineOutput& output, const HandOver& handOver, std::vector<Completion>& finished);

 private:
  // The kept lines one after another, where each ends, and their completions.
  std::string lines_;
  std::vector<std::size_t> ends_;
  std::vector<Completion> done_;
  // write()'s own, kept for their room: the lines as pieces, and the first line of a run after a
  // torn one with its line feed.
  std::vector<std::string_view> pieces_;
  std::string ledPiece_;
};

}  // namespace audit
