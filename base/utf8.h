// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// One step of decoding: the code point and how many bytes it took. An ill-formed sequence yields
// `valid == false` and a length of 1, so that callers can replace or escape byte by byte.
struct Utf8Step {
  char32_t codePoint = 0;
  std::size_t length = 1;
  bool valid = false;
};

// Decodes the sequence that begins at text[0]; `text` must not be empty.
[[nodiscard]] Utf8Step decodeUtf8(std::string_view text);

// One pass: the runs of ASCII, nearly every byte there is, are skipped a word at a time, and each
// sequence between them is decoded where it stands.
[[nodiscard]] bool isValidUtf8(std::string_view text);

}  // namespace base
