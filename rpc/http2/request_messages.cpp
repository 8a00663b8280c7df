/*
 * Keeps arriving messages sorted by bytes missing, then stream id, moving a single entry per
 * report instead of sorting again.
 */
#include "rpc/http2/request_messages.h"

#include <algorithm>

namespace rpc {

std::vector<RequestMessages::Entry>::iterator RequestMessages::find(std::int32_t streamId) {
  // A linear search, since the order is by bytes missing and not by stream.
  return std::ranges::find(byMissing_, streamId, &Entry::streamId);
}

void RequestMessages::progress(std::int32_t streamId, std::size_t missing) {
  const Entry entry{missing, streamId};
  auto at = find(streamId);
  if (at == byMissing_.end()) {
    byMissing_.insert(std::upper_bound(byMissing_.begin(), byMissing_.end(), entry), entry);
    return;
  }
  // Moved to its new place, the others shifted by one.
  if (missing < at->missing) {
    const auto to = std::upper_bound(byMissing_.begin(), at, entry);
    std::rotate(to, at, at + 1);
    *to = entry;
  } else {
    // `to` is one past the new place: with 10, 20, 30 missing and 10 becoming 25, it points at 30,
    // and the entry lands after 20.
    const auto to = std::lower_bound(at + 1, byMissing_.end(), entry);
    std::rotate(at, at + 1, to);
    *(to - 1) = entry;
  }
}

void RequestMessages::ended(std::int32_t streamId) {
  const auto at = find(streamId);
  if (at != byMissing_.end()) byMissing_.erase(at);
}

}  // namespace rpc
