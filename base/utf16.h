// UTF-16, the text of Windows' wide-character interfaces, to and from UTF-8, the program's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Every unpaired surrogate becomes U+FFFD, so any UTF-16 text gives valid UTF-8.
[[nodiscard]] std::string utf16ToUtf8(std::u16string_view text);

// nullopt when `text` is not valid UTF-8 (see utf8.h).
[[nodiscard]] std::optional<std::u16string> utf8ToUtf16(std::string_view text);

}  // namespace base
