#include "protocol/wire.h"

#include <limits>

namespace protocol::wire {

namespace {

constexpr std::uint64_t kMaxLength = std::numeric_limits<std::int32_t>::max();

}  // namespace

bool Cursor::readVarintSlow(std::uint64_t& value) {
  std::uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (p_ == end_) return fail(kTruncated);
    const auto byte = static_cast<std::uint8_t>(*p_++);
    // The tenth byte holds bit 63 alone; anything more would not fit in 64 bits. libprotobuf
    // drops such excess bits silently; a varint that cannot be what its writer meant is refused.
    if (i == 9 && byte > 1) return fail(kBadVarint);
    result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      value = result;
      return true;
    }
  }
  return fail(kBadVarint);
}

bool Cursor::readTagSlow(Tag& tag) {
  std::uint64_t raw = 0;
  const char* start = p_;
  if (!readVarint(raw)) return false;
  // Tags are 32-bit quantities: five bytes at most, nothing above bit 31 (where libprotobuf,
  // again, drops the excess).
  if (p_ - start > 5 || raw > std::numeric_limits<std::uint32_t>::max()) return fail(kBadVarint);
  const auto type = static_cast<std::uint8_t>(raw & 7);
  if (type > 5) return fail(kBadWireType);
  tag.field = static_cast<std::uint32_t>(raw >> 3);
  tag.type = static_cast<WireType>(type);
  if (tag.field == 0) return fail(kFieldZero);
  return true;
}

bool Cursor::readLengthDelimitedSlow(std::string_view& bytes) {
  std::uint64_t length = 0;
  const char* start = p_;
  if (!readVarint(length)) return false;
  // Lengths are non-negative 32-bit sizes written in at most five bytes.
  if (p_ - start > 5 || length > kMaxLength) return fail(kBadVarint);
  if (length > static_cast<std::uint64_t>(end_ - p_)) return fail(kBadLength);
  bytes = std::string_view(p_, static_cast<std::size_t>(length));
  p_ += length;
  return true;
}

bool Cursor::skipField(const Tag& tag) {
  switch (tag.type) {
    case WireType::varint: {
      std::uint64_t ignored = 0;
      return readVarint(ignored);
    }
    case WireType::fixed64:
      if (end_ - p_ < 8) return fail(kTruncated);
      p_ += 8;
      return true;
    case WireType::lengthDelimited: {
      std::string_view ignored;
      return readLengthDelimited(ignored);
    }
    case WireType::startGroup:
      return skipGroup(tag.field);
    case WireType::endGroup:
      return fail(kUnmatchedEndGroup);
    case WireType::fixed32:
      if (end_ - p_ < 4) return fail(kTruncated);
      p_ += 4;
      return true;
  }
  return fail(kBadWireType);
}

bool Cursor::skipGroup(std::uint32_t field) {
  if (!enter()) return false;
  while (p_ != end_) {
    Tag tag;
    if (!readTag(tag)) return false;
    if (tag.type == WireType::endGroup) {
      if (tag.field != field) return fail(kUnmatchedEndGroup);
      leave();
      return true;
    }
    if (!skipField(tag)) return false;
  }
  return fail(kTruncated);
}

}  // namespace protocol::wire
