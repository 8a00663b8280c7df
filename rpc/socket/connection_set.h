// The server's open connections, in the order they were accepted, under a cap kept below the
// descriptor limit. Loop only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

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

  // Closes the connection accepted first of those with no call open, preferring those that never
  // carried one (a host's long-lived connection is kept while others merely sit there); false
  // when there is none.
  bool closeOldestIdle();

 private:
  struct Held {
    std::shared_ptr<Transport> transport;
    std::uint64_t serial;  // the order of accepting
  };
  std::unordered_map<Transport*, Held> held_;
  std::uint64_t nextSerial_ = 0;
};

}  // namespace rpc
