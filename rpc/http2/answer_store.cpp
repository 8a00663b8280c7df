/*
 * Keeps answers by stream until their last byte is copied out, along with totals of the bytes that
 * they and queued status headers account for. An answer enters through add(); nextFrame() then
 * moves its `framed` mark as frames are planned, and copyOut() moves `sent` as bytes leave, both
 * running up to `size`. sent() erases the answer at the end, dropAnswer() does so early, and both
 * return the memory released.
 */
#include "rpc/http2/answer_store.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace rpc {

namespace {

// Hands `put` the bytes of `answer` from `from` on, `length` of them, in pieces, in order.
template <class Put>
void each(const AnswerStore::Answer& answer, std::size_t from, std::size_t length, Put&& put) {
  const std::string& prefix = answer.prefix;
  if (from < prefix.size()) {
    const std::size_t part = std::min(length, prefix.size() - from);
    put(prefix.data() + from, part);
    length -= part;
    from = 0;
  } else {
    from -= prefix.size();
  }
  if (length == 0) return;
  const std::string& own = answer.body.bytes();
  if (answer.echoed.empty()) {
    put(own.data() + from, std::min(length, own.size() - from));
    return;
  }
  // The pieces in their order, skipping what lies before `from`.
  const auto take = [&](const char* bytes, std::size_t size) {
    if (length == 0) return;
    if (from >= size) {
      from -= size;
      return;
    }
    const std::size_t part = std::min(length, size - from);
    put(bytes + from, part);
    length -= part;
    from = 0;
  };
  // Each piece goes in before the body's byte at its `at`: a body "abcd" with "X" at 1 and "Y" at
  // 3 gives "aXbcYd". The offsets must not decrease, or the unsigned subtraction below would wrap
  // round.
  std::size_t at = 0;
  for (const EchoedBytes& piece : answer.echoed) {
    take(own.data() + at, piece.at - at);
    take(piece.bytes.data(), piece.bytes.size());
    at = piece.at;
  }
  take(own.data() + at, own.size() - at);
}

}  // namespace

std::size_t AnswerStore::statusQueued(std::int32_t streamId, std::span<const Field> headers) {
  std::size_t bytes = 0;
  for (const Field& field : headers)
    bytes += field.name.size() + field.value.size();
  // Adds up, so that several blocks queued for one stream are let go of together by
  // releaseStatus().
  queuedStatus_[streamId] += bytes;
  queuedStatusBytes_ += bytes;
  return bytes;
}

std::optional<std::size_t> AnswerStore::releaseStatus(std::int32_t streamId) {
  if (queuedStatus_.empty()) return std::nullopt;
  const auto found = queuedStatus_.find(streamId);
  if (found == queuedStatus_.end()) return std::nullopt;
  const std::size_t bytes = found->second;
  queuedStatus_.erase(found);
  queuedStatusBytes_ -= bytes;
  return bytes;
}

std::optional<AnswerStore::Added> AnswerStore::add(std::int32_t streamId, std::string prefix,
                                                   AnswerMessage&& body, StaticFields trailers) {
  auto [answer, fresh] = answers_.tryEmplace(streamId);
  if (!fresh) return std::nullopt;
  Answer& added = answer->second;
  added.streamId = streamId;
  // Both sums read `body` before its parts are moved out below. `size` counts the bytes to send,
  // `memory` what is charged to the total; it is stored so that the same amount is taken off
  // later.
  added.size = prefix.size() + body.size();
  added.memory = prefix.size() + body.memory();
  added.prefix = std::move(prefix);
  added.body = loop_->poolBuffer(std::move(body.bytes));
  added.echoed = std::move(body.echoed);
  added.keepAlive = std::move(body.keepAlive);
  added.trailers = trailers;
  answerBytes_ += added.memory;
  return Added{&added, added.memory};
}

std::optional<AnswerStore::Frame> AnswerStore::nextFrame(std::int32_t streamId, std::size_t room) {
  const auto found = answers_.find(streamId);
  if (found == answers_.end()) return std::nullopt;
  Answer& answer = found->second;
  Frame frame{.answer = &answer, .length = std::min(room, answer.size - answer.framed)};
  answer.framed += frame.length;
  // The frame that reaches the end carries the trailers: 40000 bytes with room for 16384 each time
  // give frames of 16384, 16384 and 7232, the last one with them.
  if (answer.framed == answer.size) frame.trailers = answer.trailers;
  return frame;
}

std::size_t AnswerStore::copyOut(Answer& answer, std::size_t length, std::string& out) {
  length = std::min(length, answer.size - answer.sent);
  answer.append(answer.sent, length, out);
  // sent() may erase the answer, so the reference must not be used after this.
  return sent(answer, length);
}

std::size_t AnswerStore::copyOut(Answer& answer, std::size_t length, char* out) {
  length = std::min(length, answer.size - answer.sent);
  answer.copy(answer.sent, length, out);
  return sent(answer, length);
}

std::size_t AnswerStore::sent(Answer& answer, std::size_t length) {
  answer.sent += length;
  if (answer.sent != answer.size) return 0;
  // Read before the erase, which destroys `answer`.
  const std::size_t memory = answer.memory;
  answerBytes_ -= memory;
  answers_.erase(answer.streamId);
  return memory;
}

void AnswerStore::Answer::append(std::size_t from, std::size_t length, std::string& out) const {
  each(*this, from, length, [&](const char* bytes, std::size_t size) { out.append(bytes, size); });
}

void AnswerStore::Answer::copy(std::size_t from, std::size_t length, char* out) const {
  each(*this, from, length, [&](const char* bytes, std::size_t size) {
    std::memcpy(out, bytes, size);
    out += size;
  });
}

std::optional<std::size_t> AnswerStore::dropAnswer(std::int32_t streamId) {
  const auto found = answers_.find(streamId);
  // Nullopt tells a stream that has no answer from one whose answer was dropped.
  if (found == answers_.end()) return std::nullopt;
  const std::size_t memory = found->second.memory;
  answerBytes_ -= memory;
  answers_.erase(found);
  return memory;
}

}  // namespace rpc
