// The one request message of a unary call as its DATA arrives in pieces: a five-byte prefix (a
// flag byte, then the length, big-endian), then the message itself. A three-state decoder
// (prefix, message, complete); its refusals carry the gRPC status the call ends with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rpc/loop/buffer_pool.h"
#include "rpc/service.h"

namespace rpc {

class MessageDecoder {
 public:
  explicit MessageDecoder(std::uint32_t maxLength) : maxLength_(maxLength) {}

  // Gives the decoder an empty buffer to hold the message in, before any byte came.
  void useBuffer(PooledBuffer buffer) {
    message_ = std::move(buffer);
    message_.bytes().clear();
  }

  // Takes the next bytes of the stream. An oversized length is refused from the prefix, before
  // any of the message is read; a compressed or unknown flag once the message is complete; any
  // byte after it as a second message. The room for the message is taken when its first byte
  // comes: all of it when it is no more than `roomAtOnce`, so that it is never moved as it grows;
  // otherwise it grows as its bytes come, doubling, but never past the length announced.
  [[nodiscard]] std::optional<Status> feed(std::string_view data,
                                           std::size_t roomAtOnce = SIZE_MAX);
  // The client ended its stream: nothing, if one whole message came; why not, otherwise.
  [[nodiscard]] std::optional<Status> end() const;
  // The message, once end() found nothing wrong; leaves the decoder empty.
  [[nodiscard]] PooledBuffer takeMessage() { return std::exchange(message_, {}); }
  // The bytes of the message held so far.
  [[nodiscard]] std::size_t buffered() const { return message_.bytes().size(); }
  // The memory the message takes so far.
  [[nodiscard]] std::size_t capacity() const { return message_.bytes().capacity(); }
  // The bytes still missing from the message once its length is known; nullopt before.
  [[nodiscard]] std::optional<std::size_t> missing() const {
    if (state_ == State::prefix) return std::nullopt;
    return state_ == State::complete ? 0 : length_ - message_.bytes().size();
  }

 private:
  enum class State { prefix, message, complete };
  [[nodiscard]] std::optional<Status> complete();
  // Room for `needed` bytes of the message.
  void makeRoom(std::size_t needed, std::size_t roomAtOnce);

  std::uint32_t maxLength_;
  State state_ = State::prefix;
  std::array<unsigned char, 5> prefix_{};
  std::size_t prefixLength_ = 0;
  std::uint32_t length_ = 0;
  PooledBuffer message_;
};

}  // namespace rpc
