#include "base/json_string.h"

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace base {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The escape of each ASCII byte, or an empty text when the byte is copied as it is.
struct AsciiEscape {
  std::array<char, 6> bytes{};
  std::uint8_t size = 0;
  [[nodiscard]] constexpr std::string_view text() const { return {bytes.data(), size}; }
};

constexpr std::array<AsciiEscape, 128> kAsciiEscapes = [] {
  std::array<AsciiEscape, 128> table{};
  constexpr std::string_view kHex = "0123456789abcdef";
  const auto unicode = [kHex](std::uint8_t byte) {
    return AsciiEscape{{'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]}, 6};
  };
  for (std::uint8_t byte = 0; byte < 0x20; ++byte)
    table[byte] = unicode(byte);
  table['\b'] = {{'\\', 'b'}, 2};
  table['\t'] = {{'\\', 't'}, 2};
  table['\n'] = {{'\\', 'n'}, 2};
  table['\f'] = {{'\\', 'f'}, 2};
  table['\r'] = {{'\\', 'r'}, 2};
  table['"'] = {{'\\', '"'}, 2};
  table['\\'] = {{'\\', '\\'}, 2};
  table['<'] = unicode('<');
  table['>'] = unicode('>');
  table['&'] = unicode('&');
  return table;
}();

// Bytes that are copied as they are without looking further: printable ASCII but the escaped
// ones. Everything else needs its escape or, from 0x80 on, a UTF-8 decoding step.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> table{};
  for (std::size_t byte = 0; byte < kAsciiEscapes.size(); ++byte) {
    table[byte] = kAsciiEscapes[byte].size == 0;
  }
  return table;
}();

// Walks `text` once, handing unchanged runs to sink.copy and replacements to sink.replace, so
// that the size and the bytes always follow the same rules.
template <class Sink>
void escapeInto(std::string_view text, Sink& sink) {
  std::size_t runStart = 0;
  std::size_t i = 0;
  const auto replace = [&](std::string_view replacement, std::size_t consumed) {
    sink.copy(text.substr(runStart, i - runStart));
    sink.replace(replacement);
    i += consumed;
    runStart = i;
  };
  while (true) {
    while (i < text.size() && kPlainBytes[static_cast<std::uint8_t>(text[i])])
      ++i;
    if (i == text.size()) break;
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte < 0x80) {
      replace(kAsciiEscapes[byte].text(), 1);
      continue;
    }
    const Utf8Step step = decodeUtf8(text.substr(i));
    if (!step.valid) {
      replace(kReplacementCharacter, 1);
    } else if (step.codePoint == U'\u2028') {
      replace("\\u2028", step.length);
    } else if (step.codePoint == U'\u2029') {
      replace("\\u2029", step.length);
    } else {
      i += step.length;
    }
  }
  sink.copy(text.substr(runStart));
}

struct AppendSink {
  std::string& out;
  void copy(std::string_view bytes) { out.append(bytes); }
  void replace(std::string_view bytes) { out.append(bytes); }
};

struct SizeSink {
  std::size_t size = 0;
  void copy(std::string_view bytes) { size += bytes.size(); }
  void replace(std::string_view bytes) { size += bytes.size(); }
};

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendSink sink{out};
  escapeInto(text, sink);
  out.push_back('"');
}

bool isJsonPlain(std::string_view text) noexcept {
  for (const char c : text) {
    if (!kPlainBytes[static_cast<std::uint8_t>(c)]) return false;
  }
  return true;
}

std::size_t jsonStringSize(std::string_view text) noexcept {
  SizeSink sink;
  escapeInto(text, sink);
  return sink.size + 2;
}

}  // namespace base
