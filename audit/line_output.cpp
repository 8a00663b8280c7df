#include "audit/line_output.h"

#include <algorithm>

namespace audit {

void LineOutput::recordWrite(std::size_t lead, std::size_t size, std::size_t written) {
  if (written > 0) torn_ = written > lead && written < size;
}

bool LineOutput::waitsAfter(std::error_code error) {
  if (error == base::kNotSupported) takesWritesWithoutWaiting_ = false;
  return error == base::kWouldBlock || error == base::kNotSupported;
}

LineOutput::Rest LineOutput::restAfter(std::string_view request, std::size_t lead,
                                       std::size_t written) {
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

}  // namespace audit
