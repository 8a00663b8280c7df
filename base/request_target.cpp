#include "base/request_target.h"

#include <cstddef>
#include <cstdint>

#include "base/word_scan.h"

namespace base {
namespace {

constexpr bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool isAlnum(char c) {
  return isAlpha(c) || isDigit(c);
}

constexpr int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isHigh(char c) {
  return static_cast<std::uint8_t>(c) >= 0x80;
}

constexpr bool isSchemeByte(char c) {
  return isAlnum(c) || c == '+' || c == '-' || c == '.';
}

// Bytes that may stand unescaped in a registered name or IP literal, sub-delimiters included,
// plus the few that browsers are known to send there ('"', '<', '>', '[', ']').
constexpr bool isHostByte(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '"':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '[':
    case ']':
    case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

constexpr bool isUserInfoByte(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case ':':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
    case '@':
      return true;
    default:
      return false;
  }
}

constexpr bool allDigits(std::string_view text) {
  for (const char c : text) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The value of the escape at text[i] ('%' and two hex digits), or -1 when it is no escape.
constexpr int escapeAt(std::string_view text, std::size_t i) {
  if (text.size() - i < 3) return -1;
  const int high = hexValue(text[i + 1]);
  const int low = hexValue(text[i + 2]);
  if (high < 0 || low < 0) return -1;
  return high * 16 + low;
}

bool validUserInfo(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isUserInfoByte(text[i])) return false;
    if (text[i] == '%' && escapeAt(text, i) < 0) return false;
  }
  return true;
}

// Host bytes, bytes of 0x80 or above, and escapes whose value `allowed` takes.
template <typename EscapeRule>
bool validHostText(std::string_view text, EscapeRule allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isHigh(c) || isHostByte(c)) continue;
    if (c != '%') return false;
    const int value = escapeAt(text, i);
    if (value < 0 || !allowed(value)) return false;
  }
  return true;
}

// A host without brackets. An escape may only stand for a byte of 0x80 or above (or be "%25"),
// so no escape can hide an ASCII byte that the host bytes leave out.
bool validPlainHost(std::string_view host) {
  return validHostText(host, [](int value) { return value >= 0x80 || value == '%'; });
}

// A zone identifier: escapes may stand for '%', a blank or a host byte, nothing else below 0x80.
bool validZone(std::string_view zone) {
  return validHostText(zone, [](int value) {
    return value == '%' || value == ' ' || (value < 0x80 && isHostByte(static_cast<char>(value)));
  });
}

bool validOptionalPort(std::string_view text) {
  return text.empty() || (text[0] == ':' && allDigits(text.substr(1)));
}

// "[" IPv6address [ "%25" zone ] "]" [ ":" port ]
bool validBracketHost(std::string_view host) {
  const std::size_t close = host.rfind(']');
  if (close == std::string_view::npos) return false;
  if (!validOptionalPort(host.substr(close + 1))) return false;
  std::string_view literal = host.substr(1, close - 1);
  const std::size_t zone = literal.find("%25");
  if (zone != std::string_view::npos) {
    const std::string_view zoneId = literal.substr(zone + 3);
    if (zoneId.empty() || !validZone(zoneId)) return false;
    literal = literal.substr(0, zone);
  }
  return isIpv6Address(literal);
}

bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool validAuthority(std::string_view authority, std::string_view scheme) {
  std::string_view host = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!validUserInfo(authority.substr(0, at))) return false;
    host = authority.substr(at + 1);
  }
  if (host.find('[', 1) != std::string_view::npos) return false;
  if (!host.empty() && host[0] == '[') return validBracketHost(host);

  // For http and https a host never holds ':' itself, so everything after the first one is the
  // port; other schemes may use colons in their names.
  const bool web = equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "https");
  const std::size_t colon = web ? host.find(':') : host.rfind(':');
  if (colon != std::string_view::npos && !allDigits(host.substr(colon + 1))) return false;
  return validPlainHost(host);
}

// Parses one dotted-decimal IPv4 address filling all of `text`; leading zeros are refused.
bool isIpv4Address(std::string_view text) {
  std::size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    int value = 0;
    while (i < text.size() && isDigit(text[i]) && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
  }
  return i == text.size();
}

}  // namespace

bool isIpv6Address(std::string_view text) noexcept {
  constexpr int kTotalGroups = 8;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (text.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
    if (i == text.size()) return true;
  }
  while (true) {
    const std::size_t start = i;
    while (i < text.size() && hexValue(text[i]) >= 0 && i - start < 5)
      ++i;
    if (i < text.size() && text[i] == '.') {
      // A dotted IPv4 tail stands for the last two groups and ends the address.
      if (!isIpv4Address(text.substr(start))) return false;
      groups += 2;
      break;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || digits > 4) return false;
    if (++groups > kTotalGroups) return false;
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return false;  // a single trailing ':'
    }
  }
  // "::" stands for at least one group of zeros.
  return compressed ? groups < kTotalGroups : groups == kTotalGroups;
}

bool hasControlByte(std::string_view text) noexcept {
  using word_scan::Word;
  return word_scan::anyByte(
      text, [](Word w) { return word_scan::below(w, 0x20) | word_scan::equal(w, 0x7F); });
}

std::optional<std::string_view> requestTargetPath(std::string_view target) noexcept {
  if (hasControlByte(target)) return std::nullopt;

  std::string_view scheme;
  std::string_view rest = target;
  if (!target.empty() && isAlpha(target[0])) {
    std::size_t end = 1;
    while (end < target.size() && isSchemeByte(target[end]))
      ++end;
    if (end < target.size() && target[end] == ':') {
      scheme = target.substr(0, end);
      rest = target.substr(end + 1);
    }
  }
  rest = rest.substr(0, rest.find('?'));

  if (scheme.empty()) {
    // The origin form; a leading "//" is part of the path, not an authority.
    if (rest.empty() || rest[0] != '/') return std::nullopt;
    return rest;
  }
  if (rest.substr(0, 2) == "//") {
    const std::size_t slash = rest.find('/', 2);
    const std::string_view authority = rest.substr(2, slash - 2);
    if (!validAuthority(authority, scheme)) return std::nullopt;
    return slash == std::string_view::npos ? rest.substr(rest.size()) : rest.substr(slash);
  }
  if (!rest.empty() && rest[0] == '/') return rest;
  return rest.substr(0, 0);
}

}  // namespace base
