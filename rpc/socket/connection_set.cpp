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
  held_.emplace(raw, Held{std::move(transport), nextSerial_++});
}

std::vector<std::shared_ptr<Transport>> ConnectionSet::all() const {
  std::vector<std::shared_ptr<Transport>> transports;
  transports.reserve(held_.size());
  for (const auto& [raw, held] : held_)
    transports.push_back(held.transport);
  return transports;
}

bool ConnectionSet::closeOldestIdle() {
  const Held* oldest = nullptr;
  const auto rank = [](const Held& held) {
    return std::pair(held.transport->connection().carriedCalls(), held.serial);
  };
  for (const auto& [raw, held] : held_) {
    if (held.transport->connection().openCalls() == 0 &&
        (oldest == nullptr || rank(held) < rank(*oldest)))
      oldest = &held;
  }
  if (oldest == nullptr) return false;
  // GOAWAY, then the close, which forgets it.
  const auto transport = oldest->transport;
  transport->shutdown();
  transport->stop();
  return true;
}

}  // namespace rpc
