// The answers a session holds for its streams until nghttp2 has taken them: a status alone, held
// until its header block is out, and answers with a message, whose prefix and body nghttp2 reads
// out as DATA as the client's window allows, their trailers following. Both count against what
// the connection holds for its client: each call says how many bytes it began or ceased to hold,
// and the caller keeps the account. A body read out or cut short goes back to the loop's spare
// buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "rpc/http2/field.h"
#include "rpc/loop/loop_services.h"

namespace rpc {

class AnswerStore {
 public:
  explicit AnswerStore(std::shared_ptr<const LoopServices> hooks) : hooks_(std::move(hooks)) {}

  // A status alone was queued for the stream: the bytes of its fields, held until releaseStatus().
  std::size_t statusQueued(std::int32_t streamId, std::span<const Field> headers);
  // The stream's queued statuses went out, or will not: the bytes they held; none when it had
  // none queued.
  std::optional<std::size_t> releaseStatus(std::int32_t streamId);
  [[nodiscard]] bool holdsStatus(std::int32_t streamId) const {
    return queuedStatus_.contains(streamId);
  }

  // An answer with a message for the stream: the bytes it holds; none when the stream has one
  // already (the new one is dropped).
  [[nodiscard]] std::optional<std::size_t> add(std::int32_t streamId, std::string prefix,
                                               std::string body, std::span<const Field> trailers);
  struct Read {
    std::size_t length = 0;  // bytes copied out, no longer held
    // The message is all out and the answer gone; these trailers end the stream.
    std::optional<std::span<const Field>> trailers;
  };
  // Copies the next bytes of the stream's answer into `out`, as many as fit; none without an
  // answer.
  [[nodiscard]] std::optional<Read> read(std::int32_t streamId, std::span<std::uint8_t> out);
  // The stream's answer is cut short: the bytes it still held; none without an answer.
  std::optional<std::size_t> dropAnswer(std::int32_t streamId);

  // Unsent bytes of answers with a message: the part of what is held that needs the client's
  // window to drain.
  [[nodiscard]] std::size_t answerBytes() const { return answerBytes_; }
  // Bytes of the statuses queued. They need no window from the client to leave.
  [[nodiscard]] std::size_t queuedStatusBytes() const { return queuedStatusBytes_; }

 private:
  struct Answer {
    std::string prefix;
    PooledBuffer body;  // back to the loop's spare buffers when the answer goes
    std::span<const Field> trailers;
    std::size_t sent = 0;
    [[nodiscard]] std::size_t size() const { return prefix.size() + body.bytes().size(); }
  };

  const std::shared_ptr<const LoopServices> hooks_;
  std::unordered_map<std::int32_t, Answer> answers_;
  std::size_t answerBytes_ = 0;
  // Trailers-only answers queued, with the bytes they hold until sent, and their sum.
  std::unordered_map<std::int32_t, std::size_t> queuedStatus_;
  std::size_t queuedStatusBytes_ = 0;
};

}  // namespace rpc
