#include "base/utf8.h"

#include <cstdint>

#include "base/word_scan.h"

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

constexpr auto kNonAscii = [](word_scan::Word w) { return word_scan::nonAscii(w); };

}  // namespace

// The rest of the pass from `first`, the first byte that is not ASCII. Not in the unnamed
// namespace: as a function called once it would be inlined, and the ASCII path of isValidUtf8
// would then save registers on every call.
bool isValidUtf8From(std::string_view text, std::size_t first) {
  std::size_t i = first;
  do {
    const Utf8Step step = decodeUtf8(text.substr(i));
    if (!step.valid) return false;
    i += step.length;
  } while ((i += word_scan::firstByte(text.substr(i), kNonAscii)) < text.size());
  return true;
}

bool isValidUtf8(std::string_view text) {
  const std::size_t first = word_scan::firstByte(text, kNonAscii);
  return first == text.size() || isValidUtf8From(text, first);
}

}  // namespace base
