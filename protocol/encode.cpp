// Encoding of the plugin protocol's messages in field-number order, as libprotobuf writes them.
// Sizes are computed first so that each message is written into one buffer of its exact size.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "protocol/messages.h"
#include "protocol/wire.h"

namespace protocol {

namespace {

using wire::lengthDelimitedSize;
using wire::tagByte;
using wire::varintSize;
using wire::WireType;
using wire::writeLengthDelimited;
using wire::writeVarint;

// int32 and enum values are sign-extended to 64 bits, so a negative one takes ten bytes.
std::uint64_t asVarint(std::int32_t value) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// proto3 writes a double unless its bits are all zero: -0.0 is written, 0.0 is not.
std::uint64_t doubleBits(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Zero for empty text because writeString writes nothing for it; the two must agree or the
// buffer's size comes out wrong.
std::size_t stringSize(std::string_view text) {
  return text.empty() ? 0 : lengthDelimitedSize(text.size());
}

// Where an encoding leaves out the bytes of its long fields, and the list of them.
class LeftOutFields {
 public:
  // `base` is the start of the whole output buffer, which must not be resized while this object is
  // in use.
  LeftOutFields(const char* base, std::size_t atLeast, std::vector<LeftOut>& list)
      : base_(base), atLeast_(atLeast), list_(list) {}

  [[nodiscard]] bool leavesOut(std::string_view bytes) const { return bytes.size() >= atLeast_; }
  // The place is an offset in the shortened output and counts what the buffer held before the
  // message. With 10 bytes already there and a 5000-byte body as the only field, the tag takes one
  // byte and the length two, so the place is 13.
  void leave(const char* at, std::string_view bytes) {
    list_.push_back({static_cast<std::size_t>(at - base_), bytes});
  }

 private:
  const char* base_;
  std::size_t atLeast_;
  std::vector<LeftOut>& list_;
};

// An encoding that writes every field: the writers below compile to what they would be without
// the choice, which the common small message would otherwise pay for at every field.
struct NoneLeftOut {
  [[nodiscard]] static constexpr bool leavesOut(std::string_view /*bytes*/) { return false; }
  static void leave(const char* /*at*/, std::string_view /*bytes*/) {}
};

// Tag and full length are written even when the bytes are left out, so inserting them at the
// recorded place gives the ordinary encoding.
template <class LeftOutPolicy>
char* writeField(char* out, std::uint32_t field, std::string_view bytes, LeftOutPolicy& leftOut) {
  if (!leftOut.leavesOut(bytes)) return writeLengthDelimited(out, field, bytes);
  *out++ = static_cast<char>(tagByte(field, WireType::lengthDelimited));
  out = writeVarint(out, bytes.size());
  leftOut.leave(out, bytes);
  return out;
}

template <class LeftOutPolicy>
char* writeString(char* out, std::uint32_t field, std::string_view text, LeftOutPolicy& leftOut) {
  return text.empty() ? out : writeField(out, field, text, leftOut);
}

char* writeString(char* out, std::uint32_t field, std::string_view text) {
  NoneLeftOut none;
  return writeString(out, field, text, none);
}

// Entries always carry both key and value, also when empty.
std::size_t entrySize(const MapEntry& entry) {
  // For key "a" and an empty value this is (1 + 1 + 1) + (1 + 1 + 0) = 5; mapSize adds the entry's
  // own tag and length, giving 7 bytes.
  return lengthDelimitedSize(entry.key.size()) + lengthDelimitedSize(entry.value.size());
}

std::size_t mapSize(const StringMap& map) {
  std::size_t size = 0;
  for (const MapEntry& entry : map)
    size += lengthDelimitedSize(entrySize(entry));
  return size;
}

template <class LeftOutPolicy>
char* writeMap(char* out, std::uint32_t field, const StringMap& map, LeftOutPolicy& leftOut) {
  for (const MapEntry& entry : map) {
    *out++ = static_cast<char>(tagByte(field, WireType::lengthDelimited));
    out = writeVarint(out, entrySize(entry));
    // writeField rather than writeString, since an empty key or value must still be written to
    // match entrySize.
    out = writeField(out, 1, entry.key, leftOut);
    out = writeField(out, 2, entry.value, leftOut);
  }
  return out;
}

// The bytes that writing with `atLeast` leaves out.
std::size_t leftOutSize(std::string_view bytes, std::size_t atLeast) {
  // The same test as LeftOutFields::leavesOut; if they differed, the buffer would be sized for
  // other bytes than those written.
  return bytes.size() >= atLeast ? bytes.size() : 0;
}

std::size_t leftOutSize(const StringMap& map, std::size_t atLeast) {
  std::size_t size = 0;
  for (const MapEntry& entry : map)
    size += leftOutSize(entry.key, atLeast) + leftOutSize(entry.value, atLeast);
  return size;
}

// Counts only the bytes of the fields; their tags and lengths stay in the output. It must cover
// each field for which the writer passes on `leftOut`.
std::size_t leftOutSize(const HTTPRequest& m, std::size_t atLeast) {
  return leftOutSize(m.method, atLeast) + leftOutSize(m.url, atLeast) +
         leftOutSize(m.path, atLeast) + leftOutSize(m.headers, atLeast) +
         leftOutSize(m.body, atLeast) + leftOutSize(m.remote_addr, atLeast) +
         leftOutSize(m.request_uri, atLeast);
}

std::size_t leftOutSize(const HTTPResponse& m, std::size_t atLeast) {
  return leftOutSize(m.headers, atLeast) + leftOutSize(m.body, atLeast) +
         (m.modified_request ? leftOutSize(*m.modified_request, atLeast) : 0);
}

char* writeVarintField(char* out, std::uint32_t field, std::uint64_t value) {
  *out++ = static_cast<char>(tagByte(field, WireType::varint));
  return writeVarint(out, value);
}

// Size of the packed values alone, without tag or length; a negative value counts ten bytes.
std::size_t flowsPayloadSize(const std::vector<Flow>& flows) {
  std::size_t size = 0;
  for (Flow flow : flows)
    size += varintSize(asVarint(static_cast<std::int32_t>(flow)));
  return size;
}

char* write(char* out, const Empty&) {
  return out;
}

char* write(char* out, const Metadata& m) {
  out = writeString(out, 1, m.name);
  out = writeString(out, 2, m.version);
  out = writeString(out, 3, m.description);
  out = writeString(out, 4, m.commit_hash);
  return writeString(out, 5, m.build_date);
}

char* write(char* out, const Capabilities& m) {
  // An empty list writes nothing at all, in step with encodedSize, which gives 0 for it.
  if (m.flows.empty()) return out;
  *out++ = static_cast<char>(tagByte(1, WireType::lengthDelimited));
  out = writeVarint(out, flowsPayloadSize(m.flows));
  for (Flow flow : m.flows)
    out = writeVarint(out, asVarint(static_cast<std::int32_t>(flow)));
  return out;
}

template <class LeftOutPolicy>
char* write(char* out, const HTTPRequest& m, LeftOutPolicy& leftOut) {
  out = writeString(out, 1, m.method, leftOut);
  out = writeString(out, 2, m.url, leftOut);
  out = writeString(out, 3, m.path, leftOut);
  out = writeMap(out, 4, m.headers, leftOut);
  out = writeString(out, 5, m.body, leftOut);
  out = writeString(out, 6, m.remote_addr, leftOut);
  return writeString(out, 7, m.request_uri, leftOut);
}

template <class LeftOutPolicy>
char* write(char* out, const HTTPResponse& m, LeftOutPolicy& leftOut) {
  // Zero is the proto3 default and is not written.
  if (m.status_code != 0) out = writeVarintField(out, 1, asVarint(m.status_code));
  out = writeMap(out, 2, m.headers, leftOut);
  out = writeString(out, 3, m.body, leftOut);
  if (m.continue_) out = writeVarintField(out, 4, 1);
  if (m.modified_request) {
    *out++ = static_cast<char>(tagByte(5, WireType::lengthDelimited));
    // The length is that of the full request, including bytes that `leftOut` keeps out of the
    // buffer. A present but empty request is written as a tag and a length of 0, which keeps it
    // distinct from an absent one.
    out = writeVarint(out, encodedSize(*m.modified_request));
    out = write(out, *m.modified_request, leftOut);
  }
  return out;
}

// Gives this type the two-argument form that encodeInto calls.
char* write(char* out, const HTTPRequest& m) {
  NoneLeftOut none;
  return write(out, m, none);
}

char* write(char* out, const HTTPResponse& m) {
  NoneLeftOut none;
  return write(out, m, none);
}

char* write(char* out, const TelemetryConfig& m) {
  out = writeString(out, 1, m.otlp_endpoint);
  out = writeString(out, 2, m.service_name);
  out = writeString(out, 3, m.environment);
  if (const std::uint64_t bits = doubleBits(m.sample_ratio); bits != 0) {
    *out++ = static_cast<char>(tagByte(4, WireType::fixed64));
    out = wire::writeFixed64(out, bits);
  }
  return out;
}

char* write(char* out, const PluginConfig& m) {
  if (m.telemetry) {
    *out++ = static_cast<char>(tagByte(1, WireType::lengthDelimited));
    out = writeVarint(out, encodedSize(*m.telemetry));
    out = write(out, *m.telemetry);
  }
  NoneLeftOut none;
  return writeMap(out, 2, m.custom_config, none);
}

// Appends to `out`, whose earlier content stays in front.
template <class Message>
void encodeInto(const Message& message, std::string& out) {
  const std::size_t size = encodedSize(message);
  const std::size_t start = out.size();
  out.resize(start + size);
  // The pointer is taken after the resize, which may move the buffer. The writer has no bounds of
  // its own and relies on encodedSize counting the same bytes, which the assert below compares.
  [[maybe_unused]] const char* end = write(out.data() + start, message);
  assert(end == out.data() + out.size());
}

}  // namespace

std::size_t encodedSize(const Empty&) {
  return 0;
}

std::size_t encodedSize(const Metadata& m) {
  return stringSize(m.name) + stringSize(m.version) + stringSize(m.description) +
         stringSize(m.commit_hash) + stringSize(m.build_date);
}

std::size_t encodedSize(const Capabilities& m) {
  return m.flows.empty() ? 0 : lengthDelimitedSize(flowsPayloadSize(m.flows));
}

std::size_t encodedSize(const HTTPRequest& m) {
  return stringSize(m.method) + stringSize(m.url) + stringSize(m.path) + mapSize(m.headers) +
         stringSize(m.body) + stringSize(m.remote_addr) + stringSize(m.request_uri);
}

std::size_t encodedSize(const HTTPResponse& m) {
  std::size_t size = mapSize(m.headers) + stringSize(m.body);
  // One tag byte plus the varint: 404 takes 1 + 2 = 3 bytes, -1 takes 1 + 10 = 11.
  if (m.status_code != 0) size += 1 + varintSize(asVarint(m.status_code));
  if (m.continue_) size += 2;
  if (m.modified_request) size += lengthDelimitedSize(encodedSize(*m.modified_request));
  return size;
}

std::size_t encodedSize(const TelemetryConfig& m) {
  // Nine bytes are the tag and the eight-byte value; the bits are tested, as in the writer, so
  // -0.0 counts.
  return stringSize(m.otlp_endpoint) + stringSize(m.service_name) + stringSize(m.environment) +
         (doubleBits(m.sample_ratio) != 0 ? 9 : 0);
}

std::size_t encodedSize(const PluginConfig& m) {
  return (m.telemetry ? lengthDelimitedSize(encodedSize(*m.telemetry)) : 0) +
         mapSize(m.custom_config);
}

void encodeTo(const Empty& message, std::string& out) {
  encodeInto(message, out);
}
void encodeTo(const Metadata& message, std::string& out) {
  encodeInto(message, out);
}
void encodeTo(const Capabilities& message, std::string& out) {
  encodeInto(message, out);
}
void encodeTo(const HTTPRequest& message, std::string& out) {
  encodeInto(message, out);
}
void encodeTo(const HTTPResponse& message, std::string& out) {
  encodeInto(message, out);
}
void encodeTo(const TelemetryConfig& message, std::string& out) {
  encodeInto(message, out);
}
void encodeTo(const PluginConfig& message, std::string& out) {
  encodeInto(message, out);
}

// Like the plain form, but leaves out the bytes of each string, map key, map value or body of at
// least `atLeast` bytes and appends their places to `leftOut`, which is not cleared first. The
// added places come in rising order, as the writer only moves forward.
void encodeTo(const HTTPResponse& message, std::string& out, std::size_t atLeast,
              std::vector<LeftOut>& leftOut) {
  // At 0 an empty map key or value, which is written, would also be listed, as a piece of no
  // bytes.
  atLeast = std::max<std::size_t>(atLeast, 1);  // empty fields are not written at all
  const std::size_t start = out.size();
  // A 5000-byte body as the only field, with `atLeast` 4096, grows `out` by 5003 - 5000 = 3 bytes.
  out.resize(start + encodedSize(message) - leftOutSize(message, atLeast));
  // Built after the resize, since it keeps out.data() to measure places from.
  LeftOutFields fields(out.data(), atLeast, leftOut);
  [[maybe_unused]] const char* end = write(out.data() + start, message, fields);
  assert(end == out.data() + out.size());
}

}  // namespace protocol
