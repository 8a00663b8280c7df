// The path component of a raw HTTP request target (origin or absolute form), taken as written.
//
// Nothing is decoded or normalised: percent-escapes, dot segments and empty segments stay as they
// are, so that a caller comparing the result with a decoded path learns whether the raw form
// names exactly that path. Doubtful forms are refused rather than repaired.
#pragma once

#include <optional>
#include <string_view>

namespace base {

// Returns the path component of `target` as a view into it, or nullopt when the form is refused:
// a control byte (0x00-0x1F, 0x7F) anywhere; a leading ':'; no scheme and no leading '/'; or an
// authority whose user information, host, IPv6 literal, zone or port is malformed. The query
// (from the first '?') is ignored; '#' is an ordinary byte. With a scheme but neither "//" nor
// '/' after it, or with an authority and no '/' after it, the path component is empty.
[[nodiscard]] std::optional<std::string_view> requestTargetPath(std::string_view target) noexcept;

// Whether `text` holds a byte from 0x00 to 0x1F or the byte 0x7F.
[[nodiscard]] bool hasControlByte(std::string_view text) noexcept;

// Whether `text` is an IPv6 address in one of the text forms of RFC 4291 section 2.2: eight hex
// groups, a "::" compression, or either with a dotted IPv4 tail. Octets of the IPv4 tail with a
// leading zero are refused, as is anything else (no zone, no brackets).
[[nodiscard]] bool isIpv6Address(std::string_view text) noexcept;

}  // namespace base
