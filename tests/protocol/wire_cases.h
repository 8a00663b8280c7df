// Hand-written wire inputs, odd but valid and malformed, shared by the codec tests, the
// comparison with libprotobuf and the fuzz target's seed corpus.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.h"
#include "tests/protocol/message_kinds.h"

namespace protocol {

// Lets test failures show entries as text.
inline void PrintTo(const MapEntry& entry, std::ostream* out) {
  *out << '{' << '"' << entry.key << "\": \"" << entry.value << "\"}";
}

namespace fixtures {

// One input and its expected outcome. The bytes are a std::string because many inputs contain
// NULs. The reason is only a view, so it has to point at text that outlives the case, as the
// constants below do.
struct WireCase {
  std::string name;
  Kind kind;
  std::string bytes;
  // The decoder's reason, or nullopt when the input decodes.
  std::optional<std::string_view> reason;
};

// Decodes into a temporary message of the type `kind` selects and returns only the outcome:
// nullopt for success, otherwise the reason. The lambda spells out its return type because
// withMessageType requires the same one for every message type.
inline std::optional<std::string_view> decodeAs(Kind kind, std::string_view bytes) {
  return withMessageType(kind, [&](auto type) -> std::optional<std::string_view> {
    typename decltype(type)::type message;
    return decode(bytes, message);
  });
}

// A count of zero or less gives an empty string. A piece passed as a plain literal ends at its
// first NUL, so it must not contain one.
inline std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += piece;
  return out;
}

// `depth` groups of field 15 nested in each other.
inline std::string nestedGroups(int depth) {
  // 7b is 15 << 3 | 3, a start-group tag, and 7c is 15 << 3 | 4, the matching end. Depth 2 gives
  // 7b 7b 7c 7c, so the result is always 2 * depth bytes.
  return repeat("\x7b", depth) + repeat("\x7c", depth);
}

// `body` as length-delimited field `field`; bodies here stay below 16 KiB.
inline std::string inMessage(int field, const std::string& body) {
  // The tag is written as one byte, which holds for fields 1 to 15; from 16 on it would need a
  // second.
  std::string out(1, static_cast<char>(field << 3 | 2));
  // From 128 bytes up the length takes two varint bytes: first the low seven bits with the
  // continuation bit set, then the rest. The 198 bytes of nestedGroups(99) give c6 01.
  if (body.size() >= 0x80) out += static_cast<char>(0x80 | (body.size() & 0x7f));
  out += static_cast<char>(body.size() >= 0x80 ? body.size() >> 7 : body.size());
  return out + body;
}

// `fields` inside one header entry of an HTTPRequest (its field 4).
inline std::string inEntry(const std::string& fields) {
  // The entry is itself a nested message, so it uses up one level of the depth limit.
  return inMessage(4, fields);
}

// These texts are compared with the decoder's reasons word for word, so changing the wording on
// one side alone makes the cases fail.
inline constexpr std::string_view kInvalidUtf8 = "string field contains invalid UTF-8";
// The input stops inside a tag, a varint or a fixed-size value, before a length, or while a group
// is still open.
inline constexpr std::string_view kTruncated = "unexpected end of input";
// Covers varints that run past ten bytes or 64 bits, and also tags and lengths, which have tighter
// limits: a sixth byte is refused even if it adds nothing to the value.
inline constexpr std::string_view kBadVarint = "malformed varint";
// The limit is the enclosing message, not the whole input: in 2a 02 0a 01 G the G is present, but
// lies outside the two bytes of the inner message.
inline constexpr std::string_view kBadLength = "length-delimited field runs past the end of input";
// Wire types go from 0 to 5; the three tag bits can also spell 6 and 7.
inline constexpr std::string_view kBadWireType = "invalid wire type";
// Refused whatever the wire type, as with 00 and 02 00.
inline constexpr std::string_view kFieldZero = "invalid field number 0";
// Either no group is open in the current message, or the open one has another number: 0b opens
// field 1 and 14 closes field 2.
inline constexpr std::string_view kUnmatchedEndGroup = "unmatched end-group tag";
// Entries, inner messages and groups count towards the same limit of 100 levels.
inline constexpr std::string_view kTooDeep = "message nesting exceeds the depth limit";

// Builds the table afresh on each call, inputs that decode first and refused ones after them.
// Literals carry the s suffix wherever a NUL may occur. Some are split before a letter such as a,
// b or e, because a hex escape swallows every hex digit that follows it: \x01a would be one
// escape, not a 01 and an a.
inline std::vector<WireCase> wireCases() {
  using namespace std::string_literals;
  // Nine bytes carry 63 bits, so the tenth may only add one more. With 02 in its place the value
  // no longer fits, which is the case "varint above 64 bits". Read as an int32 or an enum, these
  // bytes are -1.
  const std::string ten = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s;  // 2^64-1, ten bytes
  // The depth cases come in pairs around the limit: 100 groups, an entry with 99, or a request
  // with an entry and 98 all reach level 100 and decode, while one more group in each is refused.
  // A known field sent with another wire type is accepted, like an unknown one. The padded tag 8a
  // 80 80 80 00 is still 0a, since five bytes are allowed. The large bool is 256, whose low byte
  // is zero, so a reader that keeps only that byte would see false.
  return {
      // Valid inputs a careless reader gets wrong.
      {"empty input", Kind::request, ""s, std::nullopt},
      {"unknown varint field", Kind::request, "\x98\x06\x01"s, std::nullopt},
      {"unknown fixed64 field", Kind::request, "\x99\x06"s + "12345678", std::nullopt},
      {"unknown bytes field", Kind::request, "\x9a\x06\x02\xff\xfe"s, std::nullopt},
      {"unknown group", Kind::request, "\x9b\x06\x08\x01\x9c\x06"s, std::nullopt},
      {"unknown fixed32 field", Kind::request, "\x9d\x06"s + "1234", std::nullopt},
      {"largest field number", Kind::request, "\xf8\xff\xff\xff\x0f\x01"s, std::nullopt},
      {"string field sent as varint", Kind::request, "\x08\x01"s, std::nullopt},
      {"int32 field sent as bytes", Kind::response, "\x0a\x00"s, std::nullopt},
      {"double field sent as varint", Kind::telemetry, "\x20\x01"s, std::nullopt},
      {"message field sent as varint", Kind::response, "\x28\x01"s, std::nullopt},
      {"tag padded to five bytes", Kind::request, "\x8a\x80\x80\x80\x00\x01G"s, std::nullopt},
      {"ten-byte varint", Kind::response, "\x08"s + ten, std::nullopt},
      {"groups nested to the limit", Kind::request, nestedGroups(100), std::nullopt},
      {"entry and groups to the limit", Kind::request, inEntry(nestedGroups(99)), std::nullopt},
      {"request, entry and groups to the limit", Kind::response,
       inMessage(5, inEntry(nestedGroups(98))), std::nullopt},
      {"invalid UTF-8 in body", Kind::request, "\x2a\x02\xc3\x28"s, std::nullopt},
      {"invalid UTF-8 in unknown field", Kind::request, "\x9a\x06\x01\xff"s, std::nullopt},
      {"repeated header key", Kind::request,
       "\x22\x06\x0a\x01k\x12\x01"
       "a\x22\x06\x0a\x01k\x12\x01"
       "b"s,
       std::nullopt},
      {"entry fields reversed", Kind::request, "\x22\x06\x12\x01v\x0a\x01k"s, std::nullopt},
      {"key repeated many times", Kind::request,
       repeat("\x22\x06\x0a\x01k\x12\x01"
              "a",
              1000) +
           "\x22\x06\x0a\x01k\x12\x01"
           "b"s,
       std::nullopt},
      {"repeated key, the later entry's fields reversed", Kind::request,
       "\x22\x06\x0a\x01k\x12\x01"
       "a\x22\x06\x12\x01"
       "b\x0a\x01k"s,
       std::nullopt},
      {"empty key and value", Kind::request, "\x22\x04\x0a\x00\x12\x00"s, std::nullopt},
      {"value with a two-byte length", Kind::request,
       "\x22\x86\x01\x0a\x01k\x12\x80\x01"s + std::string(128, 'v'), std::nullopt},
      {"multi-byte key and value", Kind::request, "\x22\x09\x0a\x02\xc3\xa9\x12\x03\xe6\x97\xa5"s,
       std::nullopt},
      {"entry without value", Kind::request, "\x22\x03\x0a\x01k"s, std::nullopt},
      {"entry without key", Kind::request, "\x22\x03\x12\x01v"s, std::nullopt},
      {"empty entry", Kind::request, "\x22\x00"s, std::nullopt},
      {"entry key repeated inside", Kind::request, "\x22\x06\x0a\x01x\x0a\x01y"s, std::nullopt},
      {"entry with unknown field", Kind::config, "\x12\x07\x18\x05\x0a\x01k\x12\x00"s,
       std::nullopt},
      {"groups in entry", Kind::request, "\x22\x04\x1b\x08\x01\x1c"s, std::nullopt},
      {"packed and unpacked flows", Kind::capabilities, "\x0a\x02\x01\x00\x08\x01"s, std::nullopt},
      {"negative flow", Kind::capabilities, "\x08"s + ten, std::nullopt},
      {"empty packed flows", Kind::capabilities, "\x0a\x00"s, std::nullopt},
      {"modified request merged", Kind::response, "\x2a\x03\x0a\x01G\x2a\x03\x12\x01u"s,
       std::nullopt},
      {"telemetry merged", Kind::config,
       "\x0a\x03\x0a\x01"
       "e\x0a\x03\x12\x01s"s,
       std::nullopt},
      {"bool from large varint", Kind::response, "\x20\x80\x02"s, std::nullopt},
      {"negative zero ratio", Kind::telemetry, "\x21\x00\x00\x00\x00\x00\x00\x00\x80"s,
       std::nullopt},
      {"fields in empty message", Kind::empty, "\x0a\x01x\x10\x05"s, std::nullopt},

      // Malformed inputs.
      {"truncated tag", Kind::request, "\x80"s, kTruncated},
      {"missing length", Kind::request, "\x0a"s, kTruncated},
      {"length past the end", Kind::request,
       "\x0a\x05"
       "abc"s,
       kBadLength},
      {"truncated varint", Kind::request, "\x08\x80"s, kTruncated},
      {"eleven-byte varint", Kind::request, "\x08"s + repeat("\x80", 10) + "\x00"s, kBadVarint},
      {"varint above 64 bits", Kind::response, "\x08"s + repeat("\xff", 9) + "\x02", kBadVarint},
      {"six-byte tag", Kind::request, "\x8a\x80\x80\x80\x80\x00"s, kBadVarint},
      {"tag above 32 bits", Kind::request, "\x8a\x80\x80\x80\x10\x00"s, kBadVarint},
      {"six-byte length", Kind::request, "\x0a\x80\x80\x80\x80\x80\x00"s, kBadVarint},
      {"length above 2^31", Kind::request, "\x0a\xff\xff\xff\xff\x0f"s, kBadVarint},
      {"truncated fixed32", Kind::request, "\x0d\x01\x02"s, kTruncated},
      {"truncated fixed64", Kind::telemetry, "\x21\x01\x02\x03"s, kTruncated},
      {"wire type 6", Kind::request, "\x0e"s, kBadWireType},
      {"wire type 7", Kind::empty, "\x0f"s, kBadWireType},
      {"field number 0", Kind::request, "\x00"s, kFieldZero},
      {"field number 0 with bytes", Kind::empty, "\x02\x00"s, kFieldZero},
      {"end group at top level", Kind::request, "\x0c"s, kUnmatchedEndGroup},
      {"end group of another field", Kind::request, "\x0b\x14"s, kUnmatchedEndGroup},
      {"unclosed group", Kind::request, "\x0b\x08\x01"s, kTruncated},
      {"groups nested too deep", Kind::request, nestedGroups(101), kTooDeep},
      {"entry and groups too deep", Kind::request, inEntry(nestedGroups(100)), kTooDeep},
      {"request, entry and groups too deep", Kind::response,
       inMessage(5, inEntry(nestedGroups(99))), kTooDeep},
      {"hostile group nesting", Kind::empty, repeat("\x0b", 100000), kTooDeep},
      {"end group inside message", Kind::response, "\x2a\x01\x0c"s, kUnmatchedEndGroup},
      {"truncated modified request", Kind::response, "\x2a\x05\x0a\x01"s, kBadLength},
      {"field runs past its message", Kind::response, "\x2a\x02\x0a\x01G"s, kBadLength},
      {"truncated entry", Kind::request, "\x22\x02\x0a\x05"s, kBadLength},
      {"last entry truncated", Kind::request,
       "\x22\x06\x0a\x01k\x12\x01"
       "a\x22\x06\x0a\x01k\x12\x01"s,
       kBadLength},
      {"value runs past its entry", Kind::request, "\x22\x05\x0a\x01k\x12\x05"s, kBadLength},
      {"key runs past its entry", Kind::request, "\x22\x04\x0a\x05\x12\x00"s, kBadLength},
      {"field zero after the value", Kind::request, "\x22\x07\x0a\x01k\x12\x01v\x00"s, kFieldZero},
      {"earlier entry of a repeated key with invalid UTF-8", Kind::request,
       "\x22\x06\x0a\x01k\x12\x01\xff\x22\x06\x0a\x01k\x12\x01"
       "a"s,
       kInvalidUtf8},
      {"character split between key and value", Kind::request, "\x22\x06\x0a\x01\xc3\x12\x01\xa9"s,
       kInvalidUtf8},

      {"truncated packed flows", Kind::capabilities, "\x0a\x01\x80"s, kTruncated},
      {"invalid UTF-8 in method", Kind::request, "\x0a\x02\xc3\x28"s, kInvalidUtf8},
      {"surrogate in url", Kind::request, "\x12\x03\xed\xa0\x80"s, kInvalidUtf8},
      {"overlong form in path", Kind::request, "\x1a\x02\xc0\xaf"s, kInvalidUtf8},
      {"invalid UTF-8 in header key", Kind::request, "\x22\x05\x0a\x01\xff\x12\x00"s, kInvalidUtf8},
      {"invalid UTF-8 in header value", Kind::request, "\x22\x06\x0a\x01k\x12\x01\x80"s,
       kInvalidUtf8},
      {"invalid UTF-8 in remote_addr", Kind::request, "\x32\x01\xfe"s, kInvalidUtf8},
      {"invalid UTF-8 in request_uri", Kind::request, "\x3a\x01\xf5"s, kInvalidUtf8},
      {"invalid UTF-8 in response header", Kind::response, "\x12\x05\x0a\x01\xff\x12\x00"s,
       kInvalidUtf8},
      {"invalid UTF-8 in modified request", Kind::response, "\x2a\x03\x0a\x01\xff"s, kInvalidUtf8},
      {"invalid UTF-8 in config key", Kind::config, "\x12\x05\x0a\x01\xff\x12\x00"s, kInvalidUtf8},
      {"invalid UTF-8 in telemetry", Kind::config, "\x0a\x03\x1a\x01\xff"s, kInvalidUtf8},
      {"invalid UTF-8 in metadata", Kind::metadata, "\x2a\x01\xff"s, kInvalidUtf8},
  };
}

}  // namespace fixtures
}  // namespace protocol
