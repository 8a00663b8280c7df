// The audit output as a run of lines, as each of its writers leaves it for the next.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/writer.h"

namespace audit {

// Every line goes in one write request of its own. A failed write loses its own line only; when
// it stopped part-way (some of the line went, not all), the fragment is left without its line
// feed, and the next line to start carries one before it in its own write request, so that it
// does not join the fragment: every line written whole reads as a line.
//
// Whoever writes keeps this up to date, and only one writes at a time: the holder of `mu` while
// neither the writer thread nor a chain (AuditChain) holds lines (a turn's run, a write at once, a
// direct write: DirectWrite), the thread while it does, a caller writing a line of its own
// (AuditWriterThread::Locked::writeHere) while it does, and the holder of `mu` that takes a
// chain's outcome.
class LineOutput {
 public:
  explicit LineOutput(base::Writer& writer) : writer_(writer) {}

  // What is left of a line once its write request stopped: from where the output stopped taking
  // it, and whether some of the line itself went (a line feed that led it does not count).
  struct Rest {
    std::string_view bytes;
    bool begun;
  };

  [[nodiscard]] base::Writer& writer() const { return writer_; }

  // Whether a line that starts now is to begin with a line feed of its own, as the number of
  // bytes that is (0 or 1).
  [[nodiscard]] std::size_t owesLineFeed() const { return torn_ ? 1 : 0; }
  // A write request of `size` bytes took `written`: the first `lead` of them (0 or 1) are the line
  // feed that ends a torn line, the others all of a line or what is left of it. The output then
  // ends inside a line when the request stopped after some of the line and before its end; one
  // that took nothing changes nothing.
  void recordWrite(std::size_t lead, std::size_t size, std::size_t written);

  // Until a write that must not wait said the output cannot promise not to wait.
  [[nodiscard]] bool takesWritesWithoutWaiting() const { return takesWritesWithoutWaiting_; }
  // After a write that must not wait failed with `error`: whether what is left of its line waits
  // for a write that may wait (no room now, or the output cannot promise not to wait, and then it
  // is never asked again) rather than being lost.
  bool waitsAfter(std::error_code error);

  // `request` is a line, led by `lead` line feeds (0 or 1), whose write request took `written`
  // bytes and stopped: a line feed that did not go is the next writer's to add again.
  [[nodiscard]] static Rest restAfter(std::string_view request, std::size_t lead,
                                      std::size_t written);

  // Writes `line` in one request that never waits, a line feed put before it when the output is
  // torn. Nothing when it went or was lost (its write failed: the caller goes on without it);
  // otherwise what is left of it, a view into `line`, for a write that may wait.
  [[nodiscard]] std::optional<Rest> writeWithoutWaiting(std::string& line);

  // Writes `line` in one request that may wait as long as the output needs, a line feed put before
  // it when the output is torn, unless the line is the rest of one `begun` elsewhere; should the
  // output take it in part, the rest goes in a request of its own, and so on. A write that fails
  // loses what is left of the line only.
  void writeMayWait(std::string& line, bool begun);

 private:
  base::Writer& writer_;
  bool torn_ = false;
  bool takesWritesWithoutWaiting_ = true;
};

}  // namespace audit
