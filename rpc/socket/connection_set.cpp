#include "rpc/socket/connection_set.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace rpc {

std::size_t connectionCapFor(const ServerOptions& options, std::optional<std::size_t> fileLimit) {
  if (options.maxConnections != 0) return options.maxConnections;
  if (!fileLimit) return std::numeric_limits<std::size_t>::max();
  // The process's own: the standard streams, the listener, the loop's, the signal pipe and the
  // audit output's ring take about ten.
  const std::size_t reserve = std::clamp<std::size_t>(*fileLimit / 8, 16, 64);
  return *fileLimit > reserve ? *fileLimit - reserve : 1;
}

void ConnectionSet::add(std::shared_ptr<Transport> transport) {
  Transport* const raw = transport.get();
  held_.emplace(raw, std::move(transport));
}

std::vector<std::shared_ptr<Transport>> ConnectionSet::all() const {
  std::vector<std::shared_ptr<Transport>> transports;
  transports.reserve(held_.size());
  for (const auto& [raw, transport] : held_)
    transports.push_back(transport);
  return transports;
}

bool ConnectionSet::closeSilentLongest(TimePoint now, std::chrono::milliseconds quiet) {
  // Of the silent ones, those that never had a call answered go first: connections opened only
  // to hold a place (streams opened and left, or nothing at all) before a client that has been
  // served and calls again now and then.
  const auto rank = [](const Transport& t) { return std::pair(t.answeredACall(), t.heardAt()); };
  const std::shared_ptr<Transport>* silent = nullptr;
  for (const auto& [raw, transport] : held_) {
    if (now - raw->heardAt() >= quiet && (silent == nullptr || rank(*raw) < rank(**silent)))
      silent = &transport;
  }
  if (silent == nullptr) return false;
  // GOAWAY, then the close, which forgets it.
  const auto transport = *silent;
  transport->shutdown();
  transport->stop();
  return true;
}

std::optional<TimePoint> ConnectionSet::nextSilent(std::chrono::milliseconds quiet) const {
  std::optional<TimePoint> first;
  for (const auto& [raw, transport] : held_)
    first = std::min(first.value_or(TimePoint::max()), raw->heardAt());
  if (!first) return std::nullopt;
  return *first + quiet;
}

}  // namespace rpc
