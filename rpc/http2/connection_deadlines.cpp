#include "rpc/http2/connection_deadlines.h"

#include <algorithm>

namespace rpc {

TimePoint ConnectionDeadlines::next() const {
  if (closeBy_) return *closeBy_;
  TimePoint deadline =
      keepalivePending_ ? keepaliveSentAt_ + keepaliveTimeout_ : lastReceived_ + keepaliveTime_;
  if (!handshakeDone_) deadline = std::min(deadline, acceptedAt_ + handshakeTimeout_);
  return deadline;
}

ConnectionDeadlines::Due ConnectionDeadlines::due(TimePoint now) const {
  if (closeBy_) return now >= *closeBy_ ? Due::close : Due::nothing;
  if (!handshakeDone_ && now >= acceptedAt_ + handshakeTimeout_) return Due::close;
  // One PING at a time: while it is out, only its answer's deadline counts.
  if (keepalivePending_)
    return now >= keepaliveSentAt_ + keepaliveTimeout_ ? Due::close : Due::nothing;
  return now >= lastReceived_ + keepaliveTime_ ? Due::ping : Due::nothing;
}

}  // namespace rpc
