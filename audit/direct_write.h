// The audit lines' way to an output that writes promptly (base::Writer::writesPromptly: a regular
// file on a local disk file system): the holder of `mu` writes each line itself, on the loop or
// off it, and the call is answered at once, for about the price of one write(2) and without the
// round trip through the writer's thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "audit/line_output.h"

namespace audit {

// A write that may wait, made where waiting is not allowed, on the strength of what the output
// is: a buffered write to a local disk returns in about a microsecond, and a full disk fails it at
// once. Each write is timed with the caller's clock; one that took longer than kStall (a journal
// commit holding the file, a disk that has started to fail) shows that this output can hold the
// loop up after all, and no line is written directly to it again: later lines go off the loop for
// good (route.h), where a stall delays only the answers of tool calls. A flapping output is not
// worth a second chance that would cost the loop another stall.
class DirectWrite {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Long enough that the page cache's ordinary costs (a page allocated, a block mapped, another
  // writer's position lock) never reach it, short enough that one stall costs the loop no more than
  // a turn of a busy connection does.
  static constexpr std::chrono::milliseconds kStall{5};

  // `writesPromptly`: what the output says of itself, asked once. `clock` is the loop's.
  DirectWrite(bool writesPromptly, Clock clock)
      : usable_(writesPromptly), clock_(std::move(clock)) {}

  // Until a direct write stalled; never for an output that does not write promptly.
  [[nodiscard]] bool usable() const { return usable_; }

  // Writes `line` to `output` now, as the writer's thread would (LineOutput::writeMayWait). Only
  // while usable(), by the holder of `mu` with nothing else holding lines.
  void write(LineOutput& output, std::string& line);

 private:
  bool usable_;
  Clock clock_;
};

}  // namespace audit
