#include "audit/audit_chain.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace audit {

std::string_view AuditChain::Lines::at(std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : lines[i - 1].end;
  return std::string_view(bytes).substr(begin, lines[i].end - begin);
}

void AuditChain::Lines::add(std::string_view rest, bool begun, Completion completion) {
  bytes += rest;
  lines.push_back({bytes.size(), begun});
  done.push_back(std::move(completion));
}

void AuditChain::Lines::clear() {
  bytes.clear();
  lines.clear();
  done.clear();
}

std::unique_ptr<AuditChain> AuditChain::open(base::Writer& output, asio::io_context& loop,
                                             std::function<void()> onNews) {
  auto chain = output.openChain();
  if (!chain) return nullptr;
  auto watch = LoopWatch::open(loop, chain->descriptor(), std::move(onNews));
  if (!watch) return nullptr;
  return std::unique_ptr<AuditChain>(new AuditChain(std::move(chain), std::move(watch)));
}

AuditChain::AuditChain(std::unique_ptr<base::WriteChain> chain, std::unique_ptr<LoopWatch> watch)
    : chain_(std::move(chain)), watch_(std::move(watch)) {}

AuditChain::~AuditChain() {
  if (inFlight_) leaveInFlight();
}

void AuditChain::keep(std::string_view rest, bool begun, Completion done) {
  kept_.add(rest, begun, std::move(done));
  // The chain's news takes it, or the advance asked for now.
  if (!inFlight_) asked_ = true;
}

void AuditChain::advanceSoon() {
  watch_->runSoon();
}

template <class Reap>
void AuditChain::drive(LineOutput& output, const HandOver& handOver,
                       std::vector<Completion>& finished, Reap&& reap) {
  for (;;) {
    if (inFlight_) {
      const auto outcome = reap();
      if (!outcome) return;
      takeOutcome(output, *outcome, finished);
    }
    if (kept_.empty() || !usable_) return;
    start(output, handOver);
    if (!inFlight_) return;
  }
}

void AuditChain::advance(LineOutput& output, const HandOver& handOver,
                         std::vector<Completion>& finished) {
  asked_ = false;
  drive(output, handOver, finished, [this] { return chain_->reap(); });
  if (inFlight_) watch_->awaitReadable();
}

void AuditChain::finish(LineOutput& output, const HandOver& handOver,
                        std::vector<Completion>& finished,
                        std::chrono::steady_clock::time_point deadline) {
  asked_ = false;
  drive(output, handOver, finished, [&]() -> std::optional<base::RunResult> {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (auto outcome = chain_->reapWithin(left)) return outcome;
    }
  });
  if (inFlight_) leaveInFlight();
  kept_.clear();
}

void AuditChain::start(LineOutput& output, const HandOver& handOver) {
  std::swap(flight_, kept_);
  kept_.clear();
  lead_ = flight_.lines.front().begun ? 0 : output.owesLineFeed();
  pieces_.clear();
  for (std::size_t i = 0; i < flight_.size(); ++i)
    pieces_.push_back(flight_.at(i));
  if (lead_ != 0) {
    ledPiece_.assign(1, '\n').append(pieces_.front());
    pieces_.front() = ledPiece_;
  }
  const std::size_t started = chain_->start(pieces_);
  if (started == 0) {
    // The ring refused: the writer's thread takes over, in order, and keeps every later line.
    usable_ = false;
    for (std::size_t i = 0; i < flight_.size(); ++i)
      handOver(flight_.at(i), flight_.lines[i].begun, std::move(flight_.done[i]));
    flight_.clear();
    pieces_.clear();
    return;
  }
  // Those it had no room for go first in the next chain.
  for (std::size_t i = started; i < flight_.size(); ++i)
    kept_.add(flight_.at(i), flight_.lines[i].begun, std::move(flight_.done[i]));
  flight_.lines.resize(started);
  flight_.done.resize(started);
  pieces_.resize(started);
  inFlight_ = true;
}

void AuditChain::takeOutcome(LineOutput& output, const base::RunResult& outcome,
                             std::vector<Completion>& finished) {
  inFlight_ = false;
  const std::size_t count = pieces_.size();
  const std::size_t whole = std::min(outcome.piecesWritten, count);
  for (std::size_t i = 0; i < whole; ++i) {
    const std::size_t size = pieces_[i].size();
    output.recordWrite(i == 0 ? lead_ : 0, size, size);
    finished.push_back(std::move(flight_.done[i]));
  }
  if (whole < count) {
    // The chain stopped at this line: the rest of it goes first in the next chain after a short
    // write; a failed write, or one that took nothing, loses it. The lines after it did not go,
    // and go next, ahead of those kept meanwhile.
    Lines next;
    const std::string_view stopped = pieces_[whole];
    const std::size_t lead = whole == 0 ? lead_ : 0;
    const std::size_t written = std::min(outcome.stopped.written, stopped.size());
    output.recordWrite(lead, stopped.size(), written);
    if (!outcome.stopped.error && written > 0 && written < stopped.size()) {
      const LineOutput::Rest rest = LineOutput::restAfter(stopped, lead, written);
      next.add(rest.bytes, rest.begun, std::move(flight_.done[whole]));
    } else {
      finished.push_back(std::move(flight_.done[whole]));
    }
    for (std::size_t i = whole + 1; i < count; ++i)
      next.add(flight_.at(i), flight_.lines[i].begun, std::move(flight_.done[i]));
    for (std::size_t i = 0; i < kept_.size(); ++i)
      next.add(kept_.at(i), kept_.lines[i].begun, std::move(kept_.done[i]));
    std::swap(kept_, next);
  }
  flight_.clear();
  pieces_.clear();
}

void AuditChain::leaveInFlight() {
  inFlight_ = false;
  // Whatever the kernel may still read stays with the chain until it is decided; the calls of its
  // lines are answered then, if the process lasts that long.
  struct Left {
    std::unique_ptr<base::WriteChain> chain;
    Lines lines;
    std::string ledPiece;
  };
  auto left =
      std::make_shared<Left>(Left{std::move(chain_), std::move(flight_), std::move(ledPiece_)});
  try {
    std::thread([left] {
      std::optional<base::RunResult> outcome;
      while (!(outcome = left->chain->reapWithin(std::chrono::seconds(1)))) {
      }
      const std::size_t answered = std::min(outcome->piecesWritten + 1, left->lines.done.size());
      for (std::size_t i = 0; i < answered; ++i)
        left->lines.done[i]();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: what the kernel may read is kept to the end of the process.
    static_cast<void>(std::make_unique<std::shared_ptr<Left>>(std::move(left)).release());
  }
}

}  // namespace audit
