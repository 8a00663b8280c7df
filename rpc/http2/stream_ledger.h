// What the session knows of its client's streams beyond those nghttp2 holds (it forgets closed
// streams; nghttp2 1.52): the highest stream the client opened and the identifiers it skipped, the
// streams the server reset, and the content-length of the requests still being read. From these it
// judges a DATA or HEADERS frame before nghttp2 sees it (RFC 9113 §5.1, §5.1.1, §6.1, §8.1.1).
// Every part is bounded: client stream identifiers only grow, so an identifier at or below the
// highest one opened that nghttp2 does not hold is closed, and only the most recent resets and gaps
// are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/recycling_map.h"
#include "rpc/http2/inbound_frames.h"
#include "rpc/http2/recent_items.h"

namespace rpc {

class StreamLedger {
 public:
  // What nghttp2 holds of the frame's stream.
  enum class Held {
    none,          // nothing: idle, or closed and forgotten
    open,          // open, the client may still send
    remoteClosed,  // half-closed (remote): the client ended its side, the answer is not out yet
  };
  enum class Action {
    pass,            // nghttp2 takes the frame as it is
    resetThenPass,   // stream error STREAM_CLOSED; nghttp2 then ignores the frame
    forgetThenPass,  // the stream's RST_STREAM is already queued; once it is out, nghttp2 ignores
                     // the frame
    passThenClose,   // nghttp2 checks the frame's form and ignores it; then a connection error
    close,           // a connection error at once; the frame goes no further
  };
  struct Verdict {
    Action action = Action::pass;
    std::uint32_t errorCode = 0;  // for passThenClose and close
    friend bool operator==(const Verdict&, const Verdict&) = default;
  };

  static constexpr std::size_t kMaxResets = 1024;
  static constexpr std::size_t kMaxGaps = 64;

  // Judges a frame from its head; `maxFrameSize` is the local SETTINGS_MAX_FRAME_SIZE.
  [[nodiscard]] Verdict admit(const FrameHead& head, Held held, std::uint32_t maxFrameSize) const;

  // nghttp2 opened a stream for a request's header block.
  void opened(std::int32_t streamId);
  // The server reset the stream (or queued the reset): what still comes for it is ignored.
  void reset(std::int32_t streamId);
  [[nodiscard]] std::int32_t highestOpened() const { return highest_; }

  // A "content-length" field of the request's header block.
  void lengthField(std::int32_t streamId, std::string_view value);
  // `length` bytes of DATA payload arrived: false once they pass the announced length.
  [[nodiscard]] bool dataFits(std::int32_t streamId, std::size_t length);
  // At the end of a header block, `ended` when it ends the stream: false when the announced
  // length is no number, or, at the end, differs from the payload received. A stream found
  // wanting is judged once.
  [[nodiscard]] bool lengthHolds(std::int32_t streamId, bool ended);

  // A stream error that waits for the stream's answer, queued and not yet out; the first found
  // stands.
  void resetAfterAnswer(std::int32_t streamId, std::uint32_t errorCode) {
    auto [entry, fresh] = waitingResets_.tryEmplace(streamId);
    if (fresh) entry->second = errorCode;
  }
  // The stream's answer went out: the stream error that waited for it, if any.
  [[nodiscard]] std::optional<std::uint32_t> answerSent(std::int32_t streamId);

  void closed(std::int32_t streamId) {
    lengths_.erase(streamId);
    waitingResets_.erase(streamId);
  }

 private:
  [[nodiscard]] bool skipped(std::int32_t streamId) const;

  struct Length {
    std::uint64_t announced = 0;
    std::uint64_t received = 0;
    bool valid = true;
  };

  std::int32_t highest_ = -1;
  // Identifiers below highest_ the client never used, as [first, last], the most recent ones.
  RecentItems<std::pair<std::int32_t, std::int32_t>, kMaxGaps> gaps_;
  std::unordered_set<std::int32_t> resets_;
  RecentItems<std::int32_t, kMaxResets> resetOrder_;  // the streams in resets_
  base::RecyclingMap<std::int32_t, Length> lengths_;
  base::RecyclingMap<std::int32_t, std::uint32_t> waitingResets_;
};

}  // namespace rpc
