#include "base/go_quote.h"

namespace base {

// Provisional: exact for ASCII; a generated table of Unicode categories replaces the rest.
bool isPrintable(char32_t codePoint) {
  if (codePoint < 0x80) return codePoint >= 0x20 && codePoint < 0x7F;
  if (codePoint < 0xA1) return false;
  if (codePoint == 0xAD || codePoint == 0x2028 || codePoint == 0x2029) return false;
  if (codePoint >= 0xE0000) return false;
  return codePoint < 0xE000 || codePoint > 0xF8FF;
}

}  // namespace base
