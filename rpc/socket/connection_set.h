// The server's open connections, under a cap kept below the descriptor limit, and the choice of
// the one to close when a new one needs its room. Loop only.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "rpc/loop/clock.h"
#include "rpc/server_options.h"
#include "rpc/socket/transport.h"

namespace rpc {

// `maxConnections` when set; else the soft descriptor limit (`fileLimit`) less a reserve for the
// process's own descriptors; none known: no cap.
[[nodiscard]] std::size_t connectionCapFor(const ServerOptions& options,
                                           std::optional<std::size_t> fileLimit);

class ConnectionSet {
 public:
  void add(std::shared_ptr<Transport> transport);
  void erase(Transport* transport) { held_.erase(transport); }
  [[nodiscard]] std::size_t size() const { return held_.size(); }
  [[nodiscard]] bool empty() const { return held_.empty(); }

  // A copy: what is done to one may close it, which erases it.
  [[nodiscard]] std::vector<std::shared_ptr<Transport>> all() const;

  // Says GOAWAY to one of the connections not heard from (Transport::heardAt) for `quiet` at
  // `now`, and closes it: one that never had a call answered if there is such, the one silent
  // longest among them; false when every one was heard from since. So a connection at work is
  // never closed, nor a new one within `quiet` of its accept, whatever streams the others hold
  // open. Walks every connection: for the cap only.
  bool closeSilentLongest(TimePoint now, std::chrono::milliseconds quiet);
  // The soonest that closeSilentLongest() may find one, none while there is none at all.
  [[nodiscard]] std::optional<TimePoint> nextSilent(std::chrono::milliseconds quiet) const;

 private:
  std::unordered_map<Transport*, std::shared_ptr<Transport>> held_;
};

}  // namespace rpc
