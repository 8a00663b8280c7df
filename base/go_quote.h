// Quoted form of a text, as used in the flag parser's messages and in gRPC status messages:
// double quotes around it, with escapes for quotes, backslashes, control characters, bytes that
// are not UTF-8 and characters that are not printable.
#pragma once

#include <string>
#include <string_view>

namespace base {

[[nodiscard]] std::string quoted(std::string_view text);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
[[nodiscard]] bool isPrintable(char32_t codePoint);

}  // namespace base
