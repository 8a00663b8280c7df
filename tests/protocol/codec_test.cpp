/*
 * Pins the protocol codec to exact wire bytes in both directions. The encoding tests build
 * messages and compare the output of encode and encodeTo with literal bytes or with a rebuilt
 * copy; the decoding tests start from bytes, either through decodeOk, which expects success, or
 * through decode when the refusal itself matters. Decoded strings are views, so a test keeps its
 * wire string in a named variable for as long as it reads the message. The odd and malformed
 * inputs shared with other tests come from fixtures::wireCases and run through fixtures::decodeAs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.h"
#include "tests/protocol/wire_cases.h"

namespace protocol {
namespace {

using namespace std::literals;
using fixtures::Kind;

// decode returns a reason on refusal and nullopt on success. A refusal is reported with EXPECT,
// because ASSERT cannot be used in a function that returns a value, so the caller goes on with the
// emptied message and may report further failures.
template <class Message>
Message decodeOk(std::string_view bytes) {
  Message message;
  const auto reason = decode(bytes, message);
  EXPECT_EQ(reason, std::nullopt) << ::testing::PrintToString(std::string(bytes));
  return message;
}
// Decoded messages view their input, which must outlive them.
template <class Message>
Message decodeOk(std::string&&) = delete;

// Compares addresses, not contents: an equal string stored elsewhere does not count. An empty view
// counts even when it sits exactly at the buffer's end.
bool within(std::string_view view, std::string_view buffer) {
  return view.data() >= buffer.data() && view.data() + view.size() <= buffer.data() + buffer.size();
}

TEST(ProtocolBytes, CapabilitiesFlowsArePackedAndReadEitherWay) {
  EXPECT_EQ(encode(Capabilities{{Flow::FLOW_REQUEST}}), "\x0a\x01\x00"s);
  // The same single flow twice: 0a is field 1 as length-delimited (packed, one byte long), 08 is
  // field 1 as a plain varint.
  for (const std::string& wire : {"\x0a\x01\x00"s, "\x08\x00"s}) {
    EXPECT_EQ(decodeOk<Capabilities>(wire).flows, std::vector<Flow>{Flow::FLOW_REQUEST});
  }
  // Values the enum does not name survive, a negative one as ten bytes.
  const Capabilities odd{{static_cast<Flow>(7), static_cast<Flow>(-1), Flow::FLOW_RESPONSE}};
  const std::string wire = encode(odd);
  // The packed length 0c is 12: one byte for 7, ten for -1 (nine ff and a final 01), one for
  // FLOW_RESPONSE.
  EXPECT_EQ(wire, "\x0a\x0c\x07"s + std::string(9, '\xff') + "\x01\x01"s);
  EXPECT_EQ(decodeOk<Capabilities>(wire), odd);
}

TEST(ProtocolBytes, ScalarsAtZeroAreNotWritten) {
  HTTPResponse verdict;
  verdict.continue_ = true;
  // 20 is field 4 as a varint, and 01 is true; status_code, headers and body leave no trace.
  EXPECT_EQ(encode(verdict), "\x20\x01"s);
  EXPECT_EQ(encode(HTTPResponse{}), "");
  EXPECT_EQ(encode(HTTPRequest{}), "");
  EXPECT_EQ(encode(Metadata{}), "");
  EXPECT_EQ(encode(TelemetryConfig{}), "");
  EXPECT_EQ(encode(Empty{}), "");

  HTTPResponse negative;
  negative.status_code = -1;
  // A negative int32 is sign-extended to 64 bits before it is written, hence ten bytes after the
  // tag instead of five.
  EXPECT_EQ(encode(negative), "\x08"s + std::string(9, '\xff') + "\x01"s);
  // Only the all-zero bit pattern counts as zero for a double.
  TelemetryConfig telemetry;
  // -0.0 == 0.0 holds, so an encoder that tested the value and not its bits would drop this field.
  // The sign bit lands in the last of the eight little-endian bytes.
  telemetry.sample_ratio = -0.0;
  EXPECT_EQ(encode(telemetry), "\x21"s + std::string(7, '\0') + "\x80");
}

TEST(ProtocolBytes, PresentButEmptyMessagesAreWritten) {
  HTTPResponse verdict;
  verdict.modified_request.emplace();
  // Presence is carried by the optional, not by its contents: field 5 goes out with length 0.
  // Skipping it would turn an empty modified request into none at all.
  EXPECT_EQ(encode(verdict), "\x2a\x00"s);
  EXPECT_EQ(decodeOk<HTTPResponse>("\x2a\x00"sv), verdict);
  PluginConfig config;
  config.telemetry.emplace();
  EXPECT_EQ(encode(config), "\x0a\x00"s);
  EXPECT_EQ(decodeOk<PluginConfig>("\x0a\x00"sv), config);
  EXPECT_FALSE(decodeOk<HTTPResponse>(""sv).modified_request.has_value());
}

TEST(ProtocolBytes, MapEntriesCarryKeyAndValueEvenWhenEmpty) {
  HTTPRequest request;
  request.headers = {{"", ""}, {"k", ""}};
  // Unlike ordinary string fields, the key and value keep their tags when empty. The first entry
  // is therefore 4 bytes (0a 00 12 00) and the second 5, the extra one being the k.
  EXPECT_EQ(encode(request), "\x22\x04\x0a\x00\x12\x00\x22\x05\x0a\x01k\x12\x00"s);
}

TEST(ProtocolBytes, EncodeAppendsExactlyItsSize) {
  HTTPResponse verdict;
  verdict.status_code = 200;
  verdict.headers = {{"content-type", "text/plain"}};
  verdict.body = "hello";
  verdict.modified_request.emplace();
  verdict.modified_request->method = "GET";
  verdict.modified_request->headers = {{"a", "b"}};
  std::string out = "prefix";
  encodeTo(verdict, out);
  // The 6 is the length of "prefix": encodeTo appends and must leave what the string already held
  // alone.
  EXPECT_EQ(out.size(), 6 + encodedSize(verdict));
  EXPECT_EQ(out.substr(0, 6), "prefix");
  // The substr is taken on a view, so the decoded message points into out. On the string itself it
  // would make a temporary, which decodeOk's deleted overload rejects.
  EXPECT_EQ(decodeOk<HTTPResponse>(std::string_view(out).substr(6)), verdict);
}

// Leaving long fields out and putting them back at their offsets gives the whole encoding: for
// each threshold, just the fields at least that long are left out, in order, as the message's
// own views.
TEST(ProtocolBytes, LongFieldsLeftOutGoBackInAtTheirOffsets) {
  // The lengths 200, 250 and 300 are picked to fall on either side of the thresholds below: 201
  // keeps the 200-byte value inline but takes out the method, and 300 still takes out the 300-byte
  // body, while 301 takes out nothing.
  const std::string body(300, 'b');
  const std::string value(200, 'v');
  const std::string method(250, 'm');
  const std::string header(300, 'h');
  HTTPResponse verdict;
  verdict.headers = {{"k", value}, {"short", "s"}, {"", ""}};
  verdict.body = body;
  verdict.continue_ = true;
  verdict.modified_request.emplace();
  verdict.modified_request->method = method;
  verdict.modified_request->body = "tiny";
  // A modified request's long header, the only long field.
  HTTPResponse modified;
  modified.continue_ = true;
  modified.modified_request.emplace();
  modified.modified_request->method = "GET";
  modified.modified_request->headers = {{"x-long", header}, {"x-short", "s"}};
  struct Case {
    const HTTPResponse* message;
    std::size_t atLeast;
    std::vector<std::string_view> leftOut;
  };
  // At threshold 0 the empty key and value of the third header are still not listed, so an empty
  // field is never expected among those left out. At 4, "tiny" is exactly long enough and "s" is
  // not.
  for (const auto& [message, atLeast, expected] : {
           Case{&verdict, 0, {"k", value, "short", "s", body, method, "tiny"}},
           Case{&verdict, 4, {value, "short", body, method, "tiny"}},
           Case{&verdict, 201, {body, method}},
           Case{&verdict, 300, {body}},
           Case{&verdict, 301, {}},
           Case{&modified, 100, {header}},
       }) {
    const std::string whole = encode(*message);
    std::string out = "prefix";
    std::vector<LeftOut> leftOut;
    encodeTo(*message, out, atLeast, leftOut);
    std::vector<std::string_view> views;
    std::string rebuilt;
    std::size_t from = 6;
    for (const LeftOut& field : leftOut) {
      // Offsets count from the start of out, prefix included, and must not go backwards; otherwise
      // the unsigned subtraction below would wrap around.
      ASSERT_GE(field.at, from) << atLeast;
      rebuilt.append(out, from, field.at - from);
      rebuilt.append(field.bytes);
      // Advances to the offset alone, without adding the field's length, because the left-out
      // bytes do not occupy any room in out.
      from = field.at;
      views.push_back(field.bytes);
    }
    rebuilt.append(out, from);
    EXPECT_EQ(rebuilt, whole) << atLeast;
    EXPECT_EQ(out.substr(0, 6), "prefix");
    EXPECT_EQ(views, expected) << atLeast;
    // The long fields are recognised by address. The short ones are literals with no named buffer
    // to check against, and the longest of them, "short", has 5 bytes.
    for (std::string_view view : views)
      EXPECT_TRUE(within(view, body) || within(view, value) || within(view, method) ||
                  within(view, header) || view.size() <= 5)
          << "a view of the message's own bytes";
  }
}

TEST(ProtocolDecode, ZeroBytesIsAnEmptyRequest) {
  EXPECT_EQ(decodeOk<HTTPRequest>(""sv), HTTPRequest{});
}

TEST(ProtocolDecode, ResetsTheMessageFirstAndOnFailure) {
  HTTPRequest request;
  ASSERT_EQ(decode("\x0a\x01G\x22\x06\x0a\x01k\x12\x01v"sv, request), std::nullopt);
  // The first decode left a method and a header behind. This input carries only a url, so anything
  // else still set afterwards would be a leftover.
  ASSERT_EQ(decode("\x12\x01u"sv, request), std::nullopt);
  HTTPRequest expected;
  expected.url = "u";
  EXPECT_EQ(request, expected);
  // The method is read successfully before 0f, a tag of wire type 7, ends the decode. The
  // half-filled message must not survive.
  ASSERT_NE(decode("\x0a\x01G\x0f"sv, request), std::nullopt);
  EXPECT_EQ(request, HTTPRequest{});
}

TEST(ProtocolDecode, UnknownFieldsAreDroppedAndNeverReEncoded) {
  // Field 99 comes once as bytes and once as a varint, between two known fields, so the decoder
  // has to skip both by their exact size to find the body.
  const std::string wire = "\x0a\x04POST\x9a\x06\x03xyz\x98\x06\x05\x2a\x01!"s;
  const auto request = decodeOk<HTTPRequest>(wire);
  HTTPRequest expected;
  expected.method = "POST";
  expected.body = "!";
  EXPECT_EQ(request, expected);
  EXPECT_EQ(encode(request), "\x0a\x04POST\x2a\x01!"s);
}

TEST(ProtocolDecode, StringsAndBodyAreViewsIntoTheInput) {
  // The body holds a NUL and an ff, neither of which may end or spoil it. The s suffix matters as
  // well: without it the literal would stop at the NUL.
  const std::string wire = "\x0a\x04POST\x22\x06\x0a\x01k\x12\x01v\x2a\x03\x00\xff\x01"s;
  const auto request = decodeOk<HTTPRequest>(wire);
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_TRUE(within(request.method, wire));
  EXPECT_TRUE(within(request.headers[0].key, wire));
  EXPECT_TRUE(within(request.headers[0].value, wire));
  EXPECT_TRUE(within(request.body, wire));
  EXPECT_EQ(request.body, "\x00\xff\x01"s);
}

TEST(ProtocolDecode, InvalidUtf8IsRefusedInStringsButNotInBody) {
  // c3 opens a two-byte character, but 28 is not a continuation byte.
  const std::string bad = "\xc3\x28"s;
  const auto entry = [](std::string_view key, std::string_view value) {
    // The 4 covers two tags and two one-byte lengths. The same bytes reach the body further down,
    // where they must be accepted.
    return "\x22"s + char(4 + key.size() + value.size()) + "\x0a" + char(key.size()) +
           std::string(key) + "\x12" + char(value.size()) + std::string(value);
  };
  for (const std::string& wire : {entry(bad, "v"), entry("k", bad), "\x0a\x02"s + bad}) {
    HTTPRequest request;
    EXPECT_EQ(decode(wire, request), "string field contains invalid UTF-8");
  }
  const std::string inBody = "\x2a\x02"s + bad;
  EXPECT_EQ(decodeOk<HTTPRequest>(inBody).body, bad);
}

TEST(ProtocolMaps, LaterEntryOfARepeatedKeyWins) {
  const std::string wire =
      "\x22\x06\x0a\x01k\x12\x01"
      "a\x22\x06\x0a\x01x\x12\x01y\x22\x06\x0a\x01k\x12\x01"
      "b"s;
  EXPECT_EQ(decodeOk<HTTPRequest>(wire).headers, (StringMap{{"x", "y"}, {"k", "b"}}));
}

TEST(ProtocolMaps, EntryFieldsInAnyOrderMissingOrRepeated) {
  // In the last entry, length 0b is 3 + 2 + 3 + 3 = 11: key z, unknown field 3, value q, then key
  // n, which replaces z. A missing key or value reads as an empty string.
  const std::string wire =
      "\x22\x06\x12\x01v\x0a\x01k"                     // value before key
      "\x22\x03\x0a\x01m"                              // no value
      "\x22\x03\x12\x01w"                              // no key
      "\x22\x0b\x0a\x01z\x18\x07\x12\x01q\x0a\x01n"s;  // unknown field, key repeated
  EXPECT_EQ(decodeOk<HTTPRequest>(wire).headers,
            (StringMap{{"k", "v"}, {"m", ""}, {"", "w"}, {"n", "q"}}));
}

// One header entry, key first. Each length is written as a single byte, so key and value together
// must stay at or below 123 bytes; beyond that the entry's length would need a second one.
std::string headerEntry(std::string_view key, std::string_view value) {
  return "\x22"s + char(4 + key.size() + value.size()) + "\x0a" + char(key.size()) +
         std::string(key) + "\x12" + char(value.size()) + std::string(value);
}

// The decoded map is final as its entries come in: each key's last entry stays where it came and
// the others keep their order, on either side of the size up to which repeats go at once, and
// whatever layout each entry has. The order is what the echoed answer's bytes follow.
TEST(ProtocolMaps, EachKeysLastEntryStaysWhereItCame) {
  // Filled completely before any expected map is built: map entries hold views, and a growing
  // vector would move the short strings they point to.
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i)
    names.push_back(std::string("k").append(std::to_string(i)));
  const auto keys = [&](int from, int to) {
    std::string wire;
    for (int i = from; i < to; ++i)
      wire += headerEntry(names[i], "v");
    return wire;
  };
  // Keys from `from` up to but not including `to`, each with value "v", followed by `tail`.
  const auto entries = [&](int from, int to, const StringMap& tail) {
    StringMap map;
    for (int i = from; i < to; ++i)
      map.push_back({names[i], "v"});
    map.insert(map.end(), tail.begin(), tail.end());
    return map;
  };
  std::string manyRepeats;
  for (int i = 0; i < 1000; ++i)
    manyRepeats += headerEntry("k", i == 999 ? "last" : "x");
  struct Case {
    std::string name;
    std::string wire;
    StringMap headers;
  };
  // The full small map brings 15 keys and a repeat, 16 entries in all, and the next case 17. With
  // 20 keys, the repeats of k3 and k19 leave k0 to k2, k4 to k18, then k3 and k19 at the end.
  const std::vector<Case> cases = {
      {"no entries", "\x2a\x01!"s, {}},
      {"two keys repeated",
       headerEntry("a", "1") + headerEntry("b", "2") + headerEntry("c", "3") +
           headerEntry("a", "4") + headerEntry("b", "5"),
       {{"c", "3"}, {"a", "4"}, {"b", "5"}}},
      {"one key a thousand times", manyRepeats, {{"k", "last"}}},
      {"a repeat in a full small map", keys(0, 15) + headerEntry("k0", "w"),
       entries(1, 15, {{"k0", "w"}})},
      {"a repeat past the small size", keys(0, 16) + headerEntry("k0", "w"),
       entries(1, 16, {{"k0", "w"}})},
      {"repeats past the small size",
       keys(0, 20) + headerEntry("k3", "w") + headerEntry("k19", "z"),
       entries(0, 3, entries(4, 19, {{"k3", "w"}, {"k19", "z"}}))},
      {"layouts mixed",
       headerEntry("k", "a") + "\x22\x06\x12\x01v\x0a\x01x"s + "\x22\x06\x12\x01" + "b\x0a\x01k"s +
           headerEntry("x", "w"),
       {{"k", "b"}, {"x", "w"}}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(decodeOk<HTTPRequest>(std::string_view(test.wire)).headers, test.headers)
        << test.name;
  }
}

// Many entries, repeated or not, merged across repeated message fields: folding must keep the
// last value of each key wherever the repeats fall.
TEST(ProtocolMaps, LastValueWinsAcrossLargeMapsAndMergedMessages) {
  std::string wire;
  std::string inner;
  for (int i = 0; i < 3000; ++i) {
    // 700 distinct keys in runs of 1000 entries make keys repeat both within one occurrence of the
    // message and across occurrences.
    const std::string key = std::to_string(i % 700);
    const std::string value = std::to_string(i);
    inner +=
        "\x22"s + char(4 + key.size() + value.size()) + "\x0a" + char(key.size()) + key + "\x12";
    inner += char(value.size());
    inner += value;
    // An entry takes at most 13 bytes, so a thousand stay under 16384 and the length below fits in
    // two varint bytes, low seven bits first.
    if (i % 1000 == 999) {
      // Each third of the entries travels in its own occurrence of modified_request.
      wire += "\x2a"s + char(0x80 | (inner.size() & 0x7f)) + char(inner.size() >> 7) + inner;
      inner.clear();
    }
  }
  const auto response = decodeOk<HTTPResponse>(wire);
  ASSERT_TRUE(response.modified_request);
  const StringMap& headers = response.modified_request->headers;
  ASSERT_EQ(headers.size(), 700u);
  for (const MapEntry& entry : headers) {
    const int key = std::stoi(std::string(entry.key));
    // The last i for a key is the highest one below 3000: key 150 ends at 2950, but key 250 at
    // 2350, since 3050 is never reached.
    EXPECT_EQ(entry.value, std::to_string(key < 200 ? 2800 + key : 2100 + key)) << entry.key;
  }
}

// As many whole entries as fit in `total` bytes, never a partial one. `entry` must not be empty,
// or the loop would not end.
std::string requestOfEntries(std::string_view entry, std::size_t total) {
  std::string wire;
  wire.reserve(total);
  while (wire.size() + entry.size() <= total)
    wire += entry;
  return wire;
}

// A quadratic fold of repeated keys would take hours here; the test's time limit tells it apart.
TEST(ProtocolMaps, FourMebibytesOfTinyEntriesDecode) {
  constexpr std::size_t kMax = std::size_t{4} * 1024 * 1024;
  const std::string sameKey = requestOfEntries("\x22\x00"s, kMax);
  std::string distinct;
  // Each entry is 7 bytes, a three-letter key without a value. The letters cycle through 26 * 26 *
  // 26 = 17576 keys, so about 599,000 entries repeat each key some 34 times.
  for (std::uint32_t i = 0; distinct.size() + 7 <= kMax; ++i) {
    distinct += "\x22\x05\x0a\x03"s + char('a' + i % 26) + char('a' + i / 26 % 26) +
                char('a' + i / 676 % 26);
  }
  // The cast gives both pointers one type, which the braced list needs because only sameKey is
  // const.
  for (const std::string* wire : {&sameKey, static_cast<const std::string*>(&distinct)}) {
    HTTPRequest request;
    ASSERT_EQ(decode(*wire, request), std::nullopt);
    EXPECT_EQ(request.headers.size(), wire == &sameKey ? 1u : 17576u);
  }
}

TEST(ProtocolWire, CasesDecodeOrFailWithTheirReason) {
  for (const auto& wireCase : fixtures::wireCases()) {
    // Checks acceptance and the exact reason only; the contents of the decoded messages are not
    // compared here.
    EXPECT_EQ(fixtures::decodeAs(wireCase.kind, wireCase.bytes), wireCase.reason) << wireCase.name;
  }
}

// Each prefix gets a heap block of its own size, so that under ASan a read past the end of the
// input is caught rather than landing in the rest of the message.
TEST(ProtocolWire, TruncatedInputIsNeverReadPastItsEnd) {
  HTTPResponse response;
  // The negative status, the nested message and the multi-byte header make cuts fall inside a long
  // varint, inside inner lengths and inside characters.
  response.status_code = -404;
  response.headers = {{"k", "v"}};
  response.body = "body";
  response.continue_ = true;
  response.modified_request.emplace();
  response.modified_request->method = "GET";
  response.modified_request->headers = {{"é", "日本"}};
  const std::string wire = encode(response);
  for (std::size_t length = 0; length < wire.size(); ++length) {
    const std::vector<char> prefix(wire.begin(),
                                   wire.begin() + static_cast<std::ptrdiff_t>(length));
    HTTPResponse cut;
    // A cut right after a whole top-level field is still a valid, smaller message.
    if (!decode(std::string_view(prefix.data(), prefix.size()), cut)) {
      EXPECT_NE(cut, response) << length;
    }
  }
  EXPECT_EQ(decodeOk<HTTPResponse>(wire), response);
}

}  // namespace
}  // namespace protocol
