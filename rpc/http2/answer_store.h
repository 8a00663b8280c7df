// The answers a session holds for its streams until nghttp2 has taken them: a status alone, held
// until its header block is out, and answers with a message, whose prefix and body go out as DATA
// as the client's window allows, their trailers following: nghttp2 says how long each frame is,
// and its bytes are copied once, straight into what the socket is given. Both count against what
// the connection holds for its client: each call says how many bytes it began or ceased to hold,
// and the caller keeps the account. An answer counts the memory it keeps, not the bytes it has yet
// to send: its whole buffer and the request it keeps alive for echoed pieces, from the moment it is
// queued until it has gone (all sent, or cut short), when its body goes back to the loop's spare
// buffers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/recycling_map.h"
#include "rpc/http2/field.h"
#include "rpc/loop/loop_services.h"
#include "rpc/service.h"

namespace rpc {

// An answer message: its own bytes, with bytes held elsewhere (the request's, which `keepAlive`
// holds, `keptBytes` of memory) put in among them, in order of their places.
struct AnswerMessage {
  std::string bytes;
  std::vector<EchoedBytes> echoed;
  std::shared_ptr<const void> keepAlive;
  std::size_t keptBytes = 0;

  [[nodiscard]] std::size_t size() const {
    std::size_t size = bytes.size();
    for (const EchoedBytes& piece : echoed)
      size += piece.bytes.size();
    return size;
  }
  // The memory it keeps: its own buffer, and what `keepAlive` holds (at least the echoed pieces).
  [[nodiscard]] std::size_t memory() const {
    std::size_t echoedBytes = 0;
    for (const EchoedBytes& piece : echoed)
      echoedBytes += piece.bytes.size();
    return bytes.capacity() + std::max(keptBytes, echoedBytes);
  }
};

class AnswerStore {
 public:
  explicit AnswerStore(std::shared_ptr<const LoopServices> loop) : loop_(std::move(loop)) {}

  // A status alone was queued for the stream: the bytes of its fields, held until releaseStatus().
  std::size_t statusQueued(std::int32_t streamId, std::span<const Field> headers);
  // The stream's queued statuses went out, or will not: the bytes they held; none when it had
  // none queued.
  std::optional<std::size_t> releaseStatus(std::int32_t streamId);
  [[nodiscard]] bool holdsStatus(std::int32_t streamId) const {
    return queuedStatus_.contains(streamId);
  }

  // One answer with a message, held in place until it goes: what nghttp2's data source for the
  // stream points at.
  struct Answer {
    std::string prefix;
    PooledBuffer body;  // back to the loop's spare buffers when the answer goes
    std::vector<EchoedBytes> echoed;
    std::shared_ptr<const void> keepAlive;
    StaticFields trailers;
    std::int32_t streamId = 0;
    std::size_t size = 0;
    std::size_t memory = 0;  // what it holds until it goes
    std::size_t framed = 0;  // bytes handed to frames
    std::size_t sent = 0;    // bytes copied out
    // Appends the bytes from `from` on, `length` of them, to `out`.
    void append(std::size_t from, std::size_t length, std::string& out) const;
    // Copies the bytes from `from` on, `length` of them, to `out`, which has room for them.
    void copy(std::size_t from, std::size_t length, char* out) const;
  };

  // An answer with a message for the stream, and the memory it holds; none when the stream has
  // one already (the new one is dropped).
  struct Added {
    Answer* answer;
    std::size_t held;
  };
  [[nodiscard]] std::optional<Added> add(std::int32_t streamId, std::string prefix,
                                         AnswerMessage&& body, StaticFields trailers);
  struct Frame {
    Answer* answer = nullptr;
    std::size_t length = 0;  // bytes of the answer the frame carries
    // The frame ends the message; these trailers end the stream.
    std::optional<StaticFields> trailers;
  };
  // The next DATA frame of the stream's answer, at most `room` bytes; none without an answer.
  // Its bytes stay held until copied out.
  [[nodiscard]] std::optional<Frame> nextFrame(std::int32_t streamId, std::size_t room);
  // Appends the next `length` bytes of `answer`, framed by nextFrame(), to `out` (or copies them
  // to `out`, which has room for them). Once the message is all out the answer goes: the memory
  // it held, none before.
  [[nodiscard]] std::size_t copyOut(Answer& answer, std::size_t length, std::string& out);
  [[nodiscard]] std::size_t copyOut(Answer& answer, std::size_t length, char* out);
  [[nodiscard]] bool holdsAnswer(std::int32_t streamId) const {
    return answers_.contains(streamId);
  }
  // The stream's answer is cut short: the memory it held; none without an answer.
  std::optional<std::size_t> dropAnswer(std::int32_t streamId);

  // The memory of answers with a message, each whole until it has gone: the part of what is held
  // that needs the client's window to drain.
  [[nodiscard]] std::size_t answerBytes() const { return answerBytes_; }
  // Bytes of the statuses queued. They need no window from the client to leave.
  [[nodiscard]] std::size_t queuedStatusBytes() const { return queuedStatusBytes_; }

 private:
  [[nodiscard]] std::size_t sent(Answer& answer, std::size_t length);

  const std::shared_ptr<const LoopServices> loop_;
  base::RecyclingMap<std::int32_t, Answer> answers_;
  std::size_t answerBytes_ = 0;
  // Trailers-only answers queued, with the bytes they hold until sent, and their sum.
  base::RecyclingMap<std::int32_t, std::size_t> queuedStatus_;
  std::size_t queuedStatusBytes_ = 0;
};

}  // namespace rpc
