// What an H2Session tells the layer above of its streams, and asks of it. The request messages'
// memory and progress are not asked: the layer above reports them (H2Session::messageMemory()).
#pragma once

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
  // For the ping policy: whether a call is open. The call layer's to say: the session's own
  // count of open streams also holds refused ones whose reset is not out yet.
  [[nodiscard]] virtual bool callsOpen() const = 0;

 protected:
  StreamEvents() = default;
  StreamEvents(const StreamEvents&) = default;
  StreamEvents& operator=(const StreamEvents&) = default;
  ~StreamEvents() = default;
};

}  // namespace rpc
