#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace base {

Utf8Step decodeUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length = 0;
  char32_t codePoint = 0;
  // The second byte's range depends on the lead byte; this excludes overlong forms, surrogates
  // and code points above U+10FFFF in one place.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(i);
    const std::uint8_t min = i == 1 ? low : std::uint8_t{0x80};
    const std::uint8_t max = i == 1 ? high : std::uint8_t{0xBF};
    if (next < min || next > max) return {};
    codePoint = (codePoint << 6) | (next & 0x3Fu);
  }
  return {codePoint, length, true};
}

namespace {

std::uint64_t load(const char* at, std::size_t length) {
  std::uint64_t bytes = 0;
  std::memcpy(&bytes, at, length);
  return bytes;
}

// Whether every byte is ASCII: the bytes are or-ed together eight at a time, the last eight (or
// four) overlapping those before, so that a short string costs a load or two and no byte loop.
bool isAscii(std::string_view text) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::uint64_t any = 0;
  if (size >= 8) {
    for (std::size_t i = 0; i + 8 <= size; i += 8)
      any |= load(data + i, 8);
    any |= load(data + size - 8, 8);
  } else if (size >= 4) {
    any = load(data, 4) | load(data + size - 4, 4);
  } else {
    for (std::size_t i = 0; i < size; ++i)
      any |= static_cast<std::uint8_t>(data[i]);
  }
  return (any & 0x8080808080808080) == 0;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  // Nearly every text is ASCII alone.
  if (isAscii(text)) return true;
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII runs are by far the most common input; skip them without decoding, eight bytes at a
    // time where they are.
    constexpr std::uint64_t highBits = 0x8080808080808080;
    std::uint64_t eight = 0;
    if (text.size() - i >= sizeof eight) {
      std::memcpy(&eight, text.data() + i, sizeof eight);
      if ((eight & highBits) == 0) {
        i += sizeof eight;
        continue;
      }
    }
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decodeUtf8(text.substr(i));
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

}  // namespace base
