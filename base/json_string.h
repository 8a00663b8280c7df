// JSON string values that are safe to embed anywhere: in HTML, in JavaScript source and in logs
// read by tools that choke on invalid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Appends `text` to `out` as a JSON string, double quotes included. Escaped: '"' and '\\'; the
// control bytes 0x00-0x1F (\b \t \n \f \r, the others as \u00XX with lower-case hex); '<', '>'
// and '&' as \u003c, \u003e, \u0026; U+2028 and U+2029. Each byte that is not part of a
// well-formed UTF-8 sequence becomes U+FFFD. Everything else, '/' and DEL included, is copied.
void appendJsonString(std::string& out, std::string_view text);

// The exact number of bytes appendJsonString appends for `text`.
[[nodiscard]] std::size_t jsonStringSize(std::string_view text) noexcept;

// Whether `text` stands in its JSON string unchanged: printable ASCII without an escaped byte.
[[nodiscard]] bool isJsonPlain(std::string_view text) noexcept;

}  // namespace base
