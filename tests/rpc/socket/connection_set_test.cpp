// The connection cap: below the descriptor limit by a reserve for the process's own descriptors.
#include "rpc/socket/connection_set.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace rpc::test {
namespace {

TEST(ConnectionCap, KeepsAReserveBelowTheDescriptorLimit) {
  struct Case {
    std::size_t maxConnections;
    std::optional<std::size_t> fileLimit;
    std::size_t cap;
  };
  const Case cases[] = {
      {0, 1024, 960},                                              // an eighth of it
      {0, 100, 84},                                                // at least 16
      {0, 64, 48},                                                 // at least 16
      {0, 1048576, 1048512},                                       // at most 64
      {0, 16, 1},                                                  // none left: one anyway
      {0, 10, 1},                                                  // none left: one anyway
      {0, std::nullopt, std::numeric_limits<std::size_t>::max()},  // no limit known
      {200, 64, 200},                                              // set: as set
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionCapFor({.maxConnections = c.maxConnections}, c.fileLimit), c.cap)
        << "maxConnections " << c.maxConnections << ", limit " << c.fileLimit.value_or(0);
  }
}

}  // namespace
}  // namespace rpc::test
