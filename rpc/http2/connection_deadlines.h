// When a connection must act though nothing arrives, by the loop's clock: a client that has not
// sent its SETTINGS within the handshake timeout is closed; after keepaliveTime without input the
// server PINGs, and closes when keepaliveTimeout passes with nothing received since; once a final
// GOAWAY is queued the connection closes after keepaliveTimeout, out or not (a peer that does not
// read would hold it back for ever). A value: the session reports the events and does what is due.
#pragma once

#include <chrono>
#include <optional>

#include "rpc/loop/clock.h"
#include "rpc/server_options.h"

namespace rpc {

class ConnectionDeadlines {
 public:
  enum class Due {
    nothing,
    ping,   // send a keepalive PING, then pingSent()
    close,  // close at once
  };

  ConnectionDeadlines(const ServerOptions& options, TimePoint acceptedAt)
      : handshakeTimeout_(options.handshakeTimeout),
        keepaliveTime_(options.keepaliveTime),
        keepaliveTimeout_(options.keepaliveTimeout),
        acceptedAt_(acceptedAt),
        lastReceived_(acceptedAt) {}

  // Bytes arrived; whatever they are, they answer a keepalive PING that is out.
  void received(TimePoint now) {
    lastReceived_ = now;
    keepalivePending_ = false;
  }
  // The client's SETTINGS came.
  void handshakeDone() { handshakeDone_ = true; }
  void pingSent(TimePoint now) {
    keepalivePending_ = true;
    keepaliveSentAt_ = now;
  }
  // A final GOAWAY was queued: from now on only its own deadline counts.
  void finalGoaway(TimePoint now) { closeBy_ = now + keepaliveTimeout_; }

  [[nodiscard]] TimePoint lastReceived() const { return lastReceived_; }
  // The earliest time something may be due.
  [[nodiscard]] TimePoint next() const;
  [[nodiscard]] Due due(TimePoint now) const;

 private:
  std::chrono::milliseconds handshakeTimeout_;
  std::chrono::milliseconds keepaliveTime_;
  std::chrono::milliseconds keepaliveTimeout_;
  TimePoint acceptedAt_;
  TimePoint lastReceived_;
  TimePoint keepaliveSentAt_;
  std::optional<TimePoint> closeBy_;
  bool handshakeDone_ = false;
  bool keepalivePending_ = false;
};

}  // namespace rpc
