// What an H2Session tells the layer above of its streams, and asks of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rpc {

// What the session reports to the layer above, in the order the frames came.
class StreamEvents {
 public:
  // A request's header block begins on a new stream; its fields follow.
  virtual void onRequestBegin(std::int32_t streamId) = 0;
  // The request's trailers begin; their fields follow.
  virtual void onTrailersBegin(std::int32_t streamId) = 0;
  virtual void onField(std::int32_t streamId, std::string_view name, std::string_view value) = 0;
  // The header block (request head or trailers) is complete.
  virtual void onHeadersEnd(std::int32_t streamId, bool endStream) = 0;
  virtual void onData(std::int32_t streamId, std::string_view data) = 0;
  // The client ended its side of the stream with a DATA frame.
  virtual void onDataEnd(std::int32_t streamId) = 0;
  // Nothing more comes for the stream: it closed, either side reset it, or the session dropped
  // it.
  virtual void onStreamGone(std::int32_t streamId) = 0;
  // For the ping policy.
  [[nodiscard]] virtual bool callsOpen() const = 0;
  // For the request budget: the bytes of request messages still arriving, whether a stream's
  // message is still arriving, and the stream whose message lacks the fewest bytes (0: none).
  [[nodiscard]] virtual std::size_t bufferedRequestBytes() const = 0;
  [[nodiscard]] virtual bool messageArriving(std::int32_t streamId) const = 0;
  [[nodiscard]] virtual std::int32_t nearestCompletion() const = 0;

 protected:
  StreamEvents() = default;
  StreamEvents(const StreamEvents&) = default;
  StreamEvents& operator=(const StreamEvents&) = default;
  ~StreamEvents() = default;
};

}  // namespace rpc
