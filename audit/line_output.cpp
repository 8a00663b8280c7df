/*
 * Writes put any owed line feed into the caller's own string first, then record how much went, so
 * that torn_ tells the next line whether it owes one too.
 */
#include "audit/line_output.h"

#include <algorithm>

namespace audit {

void LineOutput::recordWrite(std::size_t lead, std::size_t size, std::size_t written) {
  // With lead 1 and size 6, a count of 1 or 6 clears torn_, and 3 sets it.
  if (written > 0) torn_ = written > lead && written < size;
}

bool LineOutput::waitsAfter(std::error_code error) {
  if (error == base::kNotSupported) takesWritesWithoutWaiting_ = false;
  return error == base::kWouldBlock || error == base::kNotSupported;
}

LineOutput::Rest LineOutput::restAfter(std::string_view request, std::size_t lead,
                                       std::size_t written) {
  // With lead 1, a count of 0 or 1 leaves the whole line, not begun; 3 skips two of its bytes.
  return {request.substr(std::max(written, lead)), written > lead};
}

std::optional<LineOutput::Rest> LineOutput::writeWithoutWaiting(std::string& line) {
  const std::size_t leading = owesLineFeed();
  if (leading != 0) line.insert(line.begin(), '\n');
  const auto [written, error] = writer_.writeWithoutWaiting(line);
  recordWrite(leading, line.size(), written);
  if (!error || !waitsAfter(error)) return std::nullopt;
  return restAfter(line, leading, written);
}

void LineOutput::writeMayWait(std::string& line, bool begun) {
  std::size_t lead = begun ? 0 : owesLineFeed();
  if (lead != 0) line.insert(line.begin(), '\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const auto [written, error] = writer_.writeSome(rest);
    recordWrite(lead, rest.size(), written);
    // A zero count without an error would otherwise repeat for ever.
    if (error || written == 0) break;
    lead = 0;
    rest.remove_prefix(written);
  }
}

}  // namespace audit
