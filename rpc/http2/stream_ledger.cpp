#include "rpc/http2/stream_ledger.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>

namespace rpc {
namespace {

// RFC 9110 §8.6: 1*DIGIT; more digits than fit are no length either.
std::optional<std::uint64_t> parseLength(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

StreamLedger::Verdict StreamLedger::admit(const FrameHead& head, Held held,
                                          std::uint32_t maxFrameSize) const {
  const std::int32_t id = head.streamId;
  // Streams the client opens have odd identifiers; nghttp2 judges every other one, and any
  // identifier above the highest opened (idle, or ignored after a GOAWAY; nghttp2 1.52).
  const bool closedClientStream = id % 2 == 1 && id <= highest_ && held != Held::open;
  const bool resetHere = resets_.contains(id);
  switch (head.type) {
    case NGHTTP2_DATA: {
      if (head.length > maxFrameSize) return {};  // nghttp2 (1.52): FRAME_SIZE_ERROR
      // §6.1: padding as long as the payload or longer is a connection error whatever the
      // stream's state; nghttp2 checks it only on the streams it reads (nghttp2 1.52).
      const bool padded = (head.flags & NGHTTP2_FLAG_PADDED) != 0;
      if (padded && (!head.padLength || *head.padLength >= head.length))
        return {Action::close, NGHTTP2_PROTOCOL_ERROR};
      if (!closedClientStream) return {};
      // §5.1: after the server's RST_STREAM the frame is ignored; on a stream the client closed
      // (END_STREAM, its RST_STREAM, or both sides) it is a stream error STREAM_CLOSED. nghttp2
      // counts ignored DATA against the connection window, but takes DATA on a stream it still
      // holds half-closed for a connection error (nghttp2 1.52), so such a stream goes first.
      if (resetHere) return {held == Held::remoteClosed ? Action::forgetThenPass : Action::pass};
      return {Action::resetThenPass};
    }
    case NGHTTP2_HEADERS:
      if (!closedClientStream) return {};
      if (resetHere) return {held == Held::remoteClosed ? Action::forgetThenPass : Action::pass};
      // nghttp2 takes HEADERS on a stream it holds half-closed for a connection error
      // STREAM_CLOSED, and ignores them on one it forgot (nghttp2 1.52). §5.1.1: an identifier the
      // client never used is not greater than all it used, a connection error PROTOCOL_ERROR; on a
      // stream the client closed, a connection error STREAM_CLOSED.
      if (held == Held::remoteClosed) return {};
      return {Action::passThenClose, skipped(id)
                                         ? static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR)
                                         : static_cast<std::uint32_t>(NGHTTP2_STREAM_CLOSED)};
    default:
      return {};
  }
}

void StreamLedger::opened(std::int32_t streamId) {
  if (streamId <= highest_) return;
  const std::int32_t expected = highest_ + 2;
  if (streamId > expected) {
    // Forgotten gaps read as streams used and closed: still a connection error.
    (void)gaps_.push({expected, streamId - 2});
  }
  highest_ = streamId;
}

bool StreamLedger::skipped(std::int32_t streamId) const {
  return std::any_of(gaps_.begin(), gaps_.end(), [streamId](const auto& gap) {
    return gap.first <= streamId && streamId <= gap.second;
  });
}

void StreamLedger::reset(std::int32_t streamId) {
  if (!resets_.insert(streamId).second) return;
  // The oldest is forgotten: its stream then reads as closed by the client. Frames still in flight
  // when the reset went out come within a round trip, long before a thousand more resets.
  if (const auto oldest = resetOrder_.push(streamId)) resets_.erase(*oldest);
}

std::optional<std::uint32_t> StreamLedger::answerSent(std::int32_t streamId) {
  const auto found = waitingResets_.find(streamId);
  if (found == waitingResets_.end()) return std::nullopt;
  const std::uint32_t errorCode = found->second;
  waitingResets_.erase(found);
  return errorCode;
}

void StreamLedger::lengthField(std::int32_t streamId, std::string_view value) {
  const auto parsed = parseLength(value);
  auto [entry, fresh] = lengths_.tryEmplace(streamId);
  Length& length = entry->second;
  // Two fields must agree.
  if (!parsed || (!fresh && length.announced != *parsed)) {
    length.valid = false;
  } else {
    length.announced = *parsed;
  }
}

bool StreamLedger::dataFits(std::int32_t streamId, std::size_t length) {
  const auto found = lengths_.find(streamId);
  if (found == lengths_.end()) return true;
  found->second.received += length;
  if (found->second.valid && found->second.received <= found->second.announced) return true;
  lengths_.erase(found);
  return false;
}

bool StreamLedger::lengthHolds(std::int32_t streamId, bool ended) {
  const auto found = lengths_.find(streamId);
  if (found == lengths_.end()) return true;
  const Length length = found->second;
  if (length.valid && !ended) return true;
  lengths_.erase(found);
  return length.valid && length.received == length.announced;
}

}  // namespace rpc
