// Protocol Buffers wire-format primitives shared by the decoder and the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace protocol::wire {

enum class WireType : std::uint8_t {
  varint = 0,
  fixed64 = 1,
  lengthDelimited = 2,
  startGroup = 3,
  endGroup = 4,
  fixed32 = 5,
};

// Reasons a decode fails. They have static storage, so callers may keep the views.
inline constexpr std::string_view kInvalidUtf8 = "string field contains invalid UTF-8";
inline constexpr std::string_view kTruncated = "unexpected end of input";
inline constexpr std::string_view kBadVarint = "malformed varint";
inline constexpr std::string_view kBadLength = "length-delimited field runs past the end of input";
inline constexpr std::string_view kBadWireType = "invalid wire type";
inline constexpr std::string_view kFieldZero = "invalid field number 0";
inline constexpr std::string_view kUnmatchedEndGroup = "unmatched end-group tag";
inline constexpr std::string_view kTooDeep = "message nesting exceeds the depth limit";

// Nested messages, map entries and groups each take one level; the same budget as libprotobuf's
// default, so both accept and refuse the same nesting.
inline constexpr int kMaxDepth = 100;

struct Tag {
  std::uint32_t field = 0;
  WireType type = WireType::varint;
};

// A read position in one message's bytes. Every read checks against `end` and, on failure,
// records why in `error` and returns false; the caller only has to propagate the false.
class Cursor {
 public:
  Cursor(const char* begin, const char* end) : p_(begin), end_(end) {}

  [[nodiscard]] bool atEnd() const { return p_ == end_; }
  [[nodiscard]] const char* position() const { return p_; }
  [[nodiscard]] std::string_view error() const { return error_; }

  bool fail(std::string_view reason) {
    error_ = reason;
    return false;
  }

  // A varint of at most ten bytes whose value fits in 64 bits.
  bool readVarint(std::uint64_t& value) {
    if (p_ != end_ && static_cast<std::uint8_t>(*p_) < 0x80) {
      value = static_cast<std::uint8_t>(*p_++);
      return true;
    }
    return readVarintSlow(value);
  }

  // A tag: a varint of at most five bytes holding 32 bits, field number non-zero, a known wire
  // type. An end-group tag is returned to the caller, which alone knows whether it matches.
  bool readTag(Tag& tag) {
    // The usual tag is one byte, of a known wire type and a field number.
    if (p_ != end_) {
      const auto byte = static_cast<std::uint8_t>(*p_);
      if (byte < 0x80 && (byte & 7) <= 5 && (byte >> 3) != 0) {
        ++p_;
        tag.field = byte >> 3;
        tag.type = static_cast<WireType>(byte & 7);
        return true;
      }
    }
    return readTagSlow(tag);
  }

  // The length of a length-delimited field and the bytes it covers.
  bool readLengthDelimited(std::string_view& bytes) {
    // A length below 128 is one byte.
    if (p_ != end_) {
      const auto length = static_cast<std::uint8_t>(*p_);
      if (length < 0x80 && length < end_ - p_) {
        bytes = std::string_view(p_ + 1, length);
        p_ += 1 + length;
        return true;
      }
    }
    return readLengthDelimitedSlow(bytes);
  }

  bool readFixed64(std::uint64_t& value) {
    if (end_ - p_ < 8) return fail(kTruncated);
    unsigned char raw[8];
    std::memcpy(raw, p_, 8);
    value = 0;
    for (int i = 7; i >= 0; --i)
      value = (value << 8) | raw[i];
    p_ += 8;
    return true;
  }

  // Skips one field whose tag has just been read. Groups are skipped up to their matching
  // end-group tag, nested ones included, within the depth budget.
  bool skipField(const Tag& tag);

  // Enters and leaves one level of nesting; enter fails once the budget is spent.
  bool enter() { return --depth_ >= 0 || fail(kTooDeep); }
  void leave() { ++depth_; }

  // Narrows the cursor to `bytes` (a sub-range of its own) for a nested message and restores
  // the outer end afterwards, keeping depth and error.
  const char* narrow(std::string_view bytes) {
    const char* outer = end_;
    p_ = bytes.data();
    end_ = bytes.data() + bytes.size();
    return outer;
  }
  void widen(const char* outerEnd) { end_ = outerEnd; }

 private:
  bool readVarintSlow(std::uint64_t& value);
  bool readTagSlow(Tag& tag);
  bool readLengthDelimitedSlow(std::string_view& bytes);
  bool skipGroup(std::uint32_t field);

  const char* p_;
  const char* end_;
  int depth_ = kMaxDepth;
  std::string_view error_;
};

// Encoding side: sizes first, then raw writes into a buffer of exactly that size.

[[nodiscard]] constexpr std::size_t varintSize(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

[[nodiscard]] constexpr std::uint8_t tagByte(std::uint32_t field, WireType type) {
  // Every field number of the schema is below 16, so each tag is one byte.
  return static_cast<std::uint8_t>((field << 3) | static_cast<std::uint32_t>(type));
}

inline char* writeVarint(char* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>(static_cast<std::uint8_t>(value) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

inline char* writeBytes(char* out, std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

inline char* writeFixed64(char* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    *out++ = static_cast<char>(static_cast<std::uint8_t>(value));
    value >>= 8;
  }
  return out;
}

// A length-delimited field with a one-byte tag.
[[nodiscard]] constexpr std::size_t lengthDelimitedSize(std::size_t length) {
  return 1 + varintSize(length) + length;
}

inline char* writeLengthDelimited(char* out, std::uint32_t field, std::string_view bytes) {
  *out++ = static_cast<char>(tagByte(field, WireType::lengthDelimited));
  out = writeVarint(out, bytes.size());
  return writeBytes(out, bytes);
}

}  // namespace protocol::wire
