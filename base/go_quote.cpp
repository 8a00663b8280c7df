/*
 * Builds the quoted text in one pass, decoding one UTF-8 step at a time. Valid characters go to
 * appendEscaped, which copies them or picks an escape, while an invalid step is written as the hex
 * value of its first byte. The loop relies on a nonzero step length to end.
 */
#include "base/go_quote.h"

#include <cstdint>

#include "base/utf8.h"

namespace base {
namespace {

// Writes the highest digit first and pads with zeros: 0x7 with two digits gives "07". Bits above
// the requested digits are dropped.
void appendHex(std::string& out, std::uint32_t value, int digits) {
  constexpr std::string_view kHex = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(value >> shift) & 0xFU];
}

void appendEscaped(std::string& out, char32_t codePoint, std::string_view original) {
  switch (codePoint) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // Tested after the switch because the quote and the backslash are printable too, yet need
  // escaping.
  if (isPrintable(codePoint)) {
    out += original;
  } else if (codePoint < 0x20 || codePoint == 0x7F) {
    out += "\\x";
    appendHex(out, codePoint, 2);
  } else if (codePoint < 0x10000) {
    out += "\\u";
    appendHex(out, codePoint, 4);
  } else {
    out += "\\U";
    appendHex(out, codePoint, 8);
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const Utf8Step step = decodeUtf8(text);
    if (step.valid) {
      appendEscaped(out, step.codePoint, text.substr(0, step.length));
    } else {
      out += "\\x";
      appendHex(out, static_cast<std::uint8_t>(text[0]), 2);
    }
    text.remove_prefix(step.length);
  }
  out += '"';
  return out;
}

}  // namespace base
