/*
 * Assembles one length-prefixed message from pieces of any size. feed() loops over a piece, since
 * one piece may hold the end of the prefix, the message and bytes beyond it; complete() ends the
 * message and judges its flag, and makeRoom() sizes the buffer ahead of each append. A refusal
 * comes back as a Status, nullopt means go on, and end() is to be asked once no more bytes will
 * come.
 */
#include "rpc/grpc/message_decoder.h"

#include <algorithm>
#include <cstring>

namespace rpc {

namespace {

// What a message that may not take all its room at once starts with.
constexpr std::size_t kGrowingReserve = std::size_t{64} * 1024;

}  // namespace

std::optional<Status> MessageDecoder::feed(std::string_view data, std::size_t roomAtOnce) {
  while (!data.empty()) {
    switch (state_) {
      case State::prefix: {
        const std::size_t take = std::min(prefix_.size() - prefixLength_, data.size());
        std::memcpy(prefix_.data() + prefixLength_, data.data(), take);
        prefixLength_ += take;
        data.remove_prefix(take);
        if (prefixLength_ < prefix_.size()) return std::nullopt;
        // Prefix bytes 0, 0, 1, 2 after the flag give 1 * 256 + 2 = 258.
        length_ = (std::uint32_t{prefix_[1]} << 24) | (std::uint32_t{prefix_[2]} << 16) |
                  (std::uint32_t{prefix_[3]} << 8) | std::uint32_t{prefix_[4]};
        if (length_ > maxLength_) {
          return Status{StatusCode::RESOURCE_EXHAUSTED, "grpc: received message larger than max (" +
                                                            std::to_string(length_) + " vs. " +
                                                            std::to_string(maxLength_) + ")"};
        }
        state_ = State::message;
        // An empty message has no byte of its own to bring the loop to the next state, so it is
        // completed here; otherwise end() would call it incomplete.
        if (length_ == 0) {
          if (auto refusal = complete()) return refusal;
        }
        break;
      }
      case State::message: {
        const std::size_t take =
            std::min<std::size_t>(length_ - message_.bytes().size(), data.size());
        // A prefix alone makes the decoder allocate nothing.
        makeRoom(message_.bytes().size() + take, roomAtOnce);
        message_.bytes().append(data.substr(0, take));
        data.remove_prefix(take);
        if (message_.bytes().size() == length_) {
          if (auto refusal = complete()) return refusal;
        }
        break;
      }
      case State::complete:
        return Status{StatusCode::INTERNAL,
                      "grpc: received more than one request message for a unary call"};
    }
  }
  return std::nullopt;
}

// All the room at once when the budget gives it; else 64 KiB, then twice as much each time, never
// past the length the prefix announced.
void MessageDecoder::makeRoom(std::size_t needed, std::size_t roomAtOnce) {
  const std::size_t capacity = message_.bytes().capacity();
  if (message_.bytes().empty() && length_ <= roomAtOnce) {
    if (capacity < length_) message_.reserve(length_);
    return;
  }
  if (capacity >= needed) return;
  // For a length of 200 KiB arriving in small pieces the requests are 64, 128 and then 200 KiB, as
  // the length caps the last doubling at less than 256.
  message_.reserve(
      std::min<std::size_t>(length_, std::max({needed, 2 * capacity, kGrowingReserve})));
}

// The flag is judged once the whole message is in.
std::optional<Status> MessageDecoder::complete() {
  // end() looks only at this state, so after a refused flag it reports nothing: the caller has to
  // act on what feed() returned.
  state_ = State::complete;
  const unsigned flag = prefix_[0];
  if (flag == 1)
    return Status{StatusCode::INTERNAL,
                  "grpc: compressed flag set with identity or empty encoding"};
  if (flag != 0) {
    return Status{StatusCode::INTERNAL,
                  "grpc: received unexpected payload format " + std::to_string(flag)};
  }
  return std::nullopt;
}

std::optional<Status> MessageDecoder::end() const {
  if (state_ == State::complete) return std::nullopt;
  return Status{StatusCode::INTERNAL, state_ == State::prefix && prefixLength_ == 0
                                          ? "grpc: received no request message for a unary call"
                                          : "grpc: received an incomplete request message"};
}

}  // namespace rpc
