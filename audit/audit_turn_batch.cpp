#include "audit/audit_turn_batch.h"

#include <span>
#include <utility>

namespace audit {

void AuditTurnBatch::keep(std::string_view line, Completion done) {
  lines_ += line;
  ends_.push_back(lines_.size());
  done_.push_back(std::move(done));
}

void AuditTurnBatch::write(LineOutput& output, const HandOver& handOver,
                           std::vector<Completion>& finished) {
  finished.swap(done_);
  const std::string_view lines = lines_;
  std::size_t begin = 0;
  for (const std::size_t end : ends_) {
    pieces_.push_back(lines.substr(begin, end - begin));
    begin = end;
  }
  const std::span<std::string_view> pieces = pieces_;
  for (std::size_t next = 0; next < pieces.size();) {
    const std::size_t lead = output.owesLineFeed();
    if (lead != 0) {
      ledPiece_.assign(1, '\n').append(pieces[next]);
      pieces[next] = ledPiece_;
    }
    const auto [piecesWritten, stopped] =
        output.writer().writeEachWithoutWaiting(pieces.subspan(next));
    // The first went whole, line feed and all: the output ends with a whole line.
    if (piecesWritten > 0) output.recordWrite(lead, pieces[next].size(), pieces[next].size());
    const std::size_t stoppedLead = piecesWritten == 0 ? lead : 0;
    next += piecesWritten;
    if (!stopped.error) break;
    output.recordWrite(stoppedLead, pieces[next].size(), stopped.written);
    if (!output.waitsAfter(stopped.error)) {
      ++next;  // that line is lost, and its call goes on
      continue;
    }
    // The rest waits, from what is left of the stopped line on, in order.
    const LineOutput::Rest rest = LineOutput::restAfter(pieces[next], stoppedLead, stopped.written);
    handOver(rest.bytes, rest.begun, std::move(finished[next]));
    for (std::size_t i = next + 1; i < pieces.size(); ++i)
      handOver(pieces[i], false, std::move(finished[i]));
    finished.resize(next);
    break;
  }
  pieces_.clear();
  lines_.clear();
  ends_.clear();
}

}  // namespace audit
