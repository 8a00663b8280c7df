// Decoding of the plugin protocol's messages. Strings, bytes and map entries are views into the
// received bytes. Fields of unknown numbers or unexpected wire types are skipped; repeated
// occurrences of a message field merge, as in every Protocol Buffers reader.
#include <cstdint>
#include <cstring>

#include "base/utf8.h"
#include "protocol/messages.h"
#include "protocol/string_map.h"
#include "protocol/wire.h"

namespace protocol {

namespace {

using wire::Cursor;
using wire::Tag;
using wire::WireType;

// What a field handler did with the field whose tag was just read.
enum class Step { taken, failed, skip };

Step ok(bool success) {
  return success ? Step::taken : Step::failed;
}

// Hands each tag to `onField` until the cursor's end, which for a nested message is the end
// parseNested set. A handler that returns `taken` has read the field's value; one that returns
// `skip` must have read none of it, as skipField then passes over the whole value.
template <class OnField>
bool parseFields(Cursor& cursor, OnField&& onField) {
  while (!cursor.atEnd()) {
    Tag tag;
    if (!cursor.readTag(tag)) return false;
    const Step step = onField(tag);
    if (step == Step::failed) return false;
    if (step == Step::skip && !cursor.skipField(tag)) return false;
  }
  return true;
}

bool isBytes(const Tag& tag) {
  return tag.type == WireType::lengthDelimited;
}
bool isVarint(const Tag& tag) {
  return tag.type == WireType::varint;
}

// `out` is set before the UTF-8 check, so after a failure it may hold invalid text; decodeWith
// clears the message in that case.
bool readString(Cursor& cursor, std::string_view& out) {
  if (!cursor.readLengthDelimited(out)) return false;
  return base::isValidUtf8(out) || cursor.fail(wire::kInvalidUtf8);
}

// Reads a length-delimited field as one nested message, one level deeper.
template <class Parse>
bool parseNested(Cursor& cursor, Parse&& parse) {
  std::string_view bytes;
  if (!cursor.readLengthDelimited(bytes) || !cursor.enter()) return false;
  const char* outerEnd = cursor.narrow(bytes);
  const bool parsed = parse(cursor);
  // The outer end is put back on failure as well as success; otherwise the enclosing parseFields
  // would take the nested message's end for its own.
  cursor.widen(outerEnd);
  cursor.leave();
  return parsed;
}

// The entry as every writer of the schema lays it out, the key and then the value, each with a
// one-byte length, nothing else: `key` and `value` are set, and `checked` spans both with the two
// bytes between them. Those are ASCII, so the span is valid UTF-8 exactly when both strings are.
bool splitPlainEntry(std::string_view bytes, MapEntry& entry, std::string_view& checked) {
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  constexpr std::uint8_t kKeyTag = 0x0a;
  constexpr std::uint8_t kValueTag = 0x12;
  if (bytes.size() < 4 || at(0) != kKeyTag || at(1) >= 0x80) return false;
  const std::size_t keyLength = at(1);
  const std::size_t valueTag = 2 + keyLength;
  if (bytes.size() < valueTag + 2 || at(valueTag) != kValueTag || at(valueTag + 1) >= 0x80) {
    return false;
  }
  const std::size_t valueLength = at(valueTag + 1);
  if (bytes.size() != valueTag + 2 + valueLength) return false;
  entry.key = bytes.substr(2, keyLength);
  entry.value = bytes.substr(valueTag + 2);
  checked = bytes.substr(2);
  return true;
}

// One pass over the entry: it is read, checked and put in the map, which drops the earlier entry
// of its key there and then. Any other layout (fields in another order, repeated, missing, or
// unknown ones) is read field by field.
bool parseEntry(Cursor& cursor, StringMap& map) {
  std::string_view bytes;
  if (!cursor.readLengthDelimited(bytes) || !cursor.enter()) return false;
  MapEntry entry;
  std::string_view checked;
  bool parsed = true;
  if (splitPlainEntry(bytes, entry, checked)) {
    parsed = base::isValidUtf8(checked) || cursor.fail(wire::kInvalidUtf8);
  } else {
    const char* outerEnd = cursor.narrow(bytes);
    parsed = parseFields(cursor, [&](const Tag& tag) {
      if (tag.field == 1 && isBytes(tag)) return ok(readString(cursor, entry.key));
      if (tag.field == 2 && isBytes(tag)) return ok(readString(cursor, entry.value));
      return Step::skip;
    });
    cursor.widen(outerEnd);
  }
  cursor.leave();
  if (parsed) appendEntry(map, entry);
  return parsed;
}

// -1 arrives as the varint 0xFFFFFFFFFFFFFFFF and gives -1 again; 4294967301 (2^32 + 5) gives 5.
std::int32_t toInt32(std::uint64_t value) {
  // int32 and enum fields keep the low 32 bits of whatever varint arrived.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// Takes both encodings of a repeated enum: one varint per tag, or a packed run in one
// length-delimited field. Both append, so a message that mixes them keeps its values in the order
// received. No value is checked against the enumerators.
Step readFlows(Cursor& cursor, const Tag& tag, std::vector<Flow>& flows) {
  std::uint64_t value = 0;
  if (isVarint(tag)) {
    if (!cursor.readVarint(value)) return Step::failed;
    flows.push_back(static_cast<Flow>(toInt32(value)));
    return Step::taken;
  }
  if (!isBytes(tag)) return Step::skip;
  return ok(parseNested(cursor, [&](Cursor& packed) {
    // Packed values carry no tags, so the narrowed end alone stops the loop; an empty run adds
    // nothing.
    while (!packed.atEnd()) {
      if (!packed.readVarint(value)) return false;
      flows.push_back(static_cast<Flow>(toInt32(value)));
    }
    return true;
  }));
}

// The fields are still walked although none is kept, so malformed bytes make even an empty message
// fail.
bool parseEmpty(Cursor& cursor, Empty&) {
  return parseFields(cursor, [](const Tag&) { return Step::skip; });
}

bool parseMetadata(Cursor& cursor, Metadata& m) {
  return parseFields(cursor, [&](const Tag& tag) {
    // The fields known here are all length-delimited, so one test covers every case below.
    if (!isBytes(tag)) return Step::skip;
    switch (tag.field) {
      case 1:
        return ok(readString(cursor, m.name));
      case 2:
        return ok(readString(cursor, m.version));
      case 3:
        return ok(readString(cursor, m.description));
      case 4:
        return ok(readString(cursor, m.commit_hash));
      case 5:
        return ok(readString(cursor, m.build_date));
      default:
        return Step::skip;
    }
  });
}

bool parseCapabilities(Cursor& cursor, Capabilities& m) {
  return parseFields(cursor, [&](const Tag& tag) {
    return tag.field == 1 ? readFlows(cursor, tag, m.flows) : Step::skip;
  });
}

bool parseRequest(Cursor& cursor, HTTPRequest& m) {
  return parseFields(cursor, [&](const Tag& tag) {
    if (!isBytes(tag)) return Step::skip;
    switch (tag.field) {
      case 1:
        return ok(readString(cursor, m.method));
      case 2:
        return ok(readString(cursor, m.url));
      case 3:
        return ok(readString(cursor, m.path));
      case 4:
        return ok(parseEntry(cursor, m.headers));
      case 5:
        // The body may hold any bytes, so unlike the text fields it is not checked for UTF-8.
        return ok(cursor.readLengthDelimited(m.body));
      case 6:
        return ok(readString(cursor, m.remote_addr));
      case 7:
        return ok(readString(cursor, m.request_uri));
      default:
        return Step::skip;
    }
  });
}

bool parseResponse(Cursor& cursor, HTTPResponse& m) {
  return parseFields(cursor, [&](const Tag& tag) {
    std::uint64_t value = 0;
    switch (tag.field) {
      case 1:
        if (!isVarint(tag)) return Step::skip;
        if (!cursor.readVarint(value)) return Step::failed;
        m.status_code = toInt32(value);
        return Step::taken;
      case 2:
        return isBytes(tag) ? ok(parseEntry(cursor, m.headers)) : Step::skip;
      case 3:
        return isBytes(tag) ? ok(cursor.readLengthDelimited(m.body)) : Step::skip;
      case 4:
        if (!isVarint(tag)) return Step::skip;
        if (!cursor.readVarint(value)) return Step::failed;
        m.continue_ = value != 0;
        return Step::taken;
      case 5:
        if (!isBytes(tag)) return Step::skip;
        // Created only on the first occurrence, so that a second one merges into it: strings are
        // replaced, header entries added. parseRequest is called directly because decode would
        // reset the request first.
        if (!m.modified_request) m.modified_request.emplace();
        return ok(parseNested(
            cursor, [&](Cursor& inner) { return parseRequest(inner, *m.modified_request); }));
      default:
        return Step::skip;
    }
  });
}

bool parseTelemetry(Cursor& cursor, TelemetryConfig& m) {
  return parseFields(cursor, [&](const Tag& tag) {
    if (tag.field == 4) {
      if (tag.type != WireType::fixed64) return Step::skip;
      std::uint64_t raw = 0;
      if (!cursor.readFixed64(raw)) return Step::failed;
      // The eight bytes are taken as the double's bits, with no range check, so a NaN or a
      // negative ratio passes through.
      std::memcpy(&m.sample_ratio, &raw, sizeof raw);
      return Step::taken;
    }
    if (!isBytes(tag)) return Step::skip;
    switch (tag.field) {
      case 1:
        return ok(readString(cursor, m.otlp_endpoint));
      case 2:
        return ok(readString(cursor, m.service_name));
      case 3:
        return ok(readString(cursor, m.environment));
      default:
        return Step::skip;
    }
  });
}

bool parsePluginConfig(Cursor& cursor, PluginConfig& m) {
  return parseFields(cursor, [&](const Tag& tag) {
    if (!isBytes(tag)) return Step::skip;
    switch (tag.field) {
      case 1:
        // Created before its content is read, so that a telemetry field of length 0 still counts
        // as present.
        if (!m.telemetry) m.telemetry.emplace();
        return ok(parseNested(cursor,
                              [&](Cursor& inner) { return parseTelemetry(inner, *m.telemetry); }));
      case 2:
        return ok(parseEntry(cursor, m.custom_config));
      default:
        return Step::skip;
    }
  });
}

// A large map's repeats are folded once, after the whole message has been read, since merged
// message fields may add entries to a map read earlier.
void finish(Empty&) {}
void finish(Metadata&) {}
void finish(Capabilities&) {}
void finish(TelemetryConfig&) {}
void finish(HTTPRequest& m) {
  finishMap(m.headers);
}
void finish(HTTPResponse& m) {
  finishMap(m.headers);
  if (m.modified_request) finish(*m.modified_request);
}
void finish(PluginConfig& m) {
  finishMap(m.custom_config);
}

// A message made empty, the storage of its maps kept: one decoded into again and again (a
// handler's own) then allocates nothing for them.
template <class Message>
void clearKeepingStorage(Message& message) {
  message = Message{};
}
template <>
void clearKeepingStorage(HTTPRequest& message) {
  StringMap headers = std::move(message.headers);
  headers.clear();
  message = HTTPRequest{};
  message.headers = std::move(headers);
}

template <class Message, class Parse>
std::optional<std::string_view> decodeWith(std::string_view bytes, Message& message,
                                           Parse&& parse) {
  clearKeepingStorage(message);
  Cursor cursor(bytes.data(), bytes.data() + bytes.size());
  if (!parse(cursor, message)) {
    clearKeepingStorage(message);
    return cursor.error();
  }
  finish(message);
  return std::nullopt;
}

}  // namespace

// For every overload nullopt means success and a value is the error text.
std::optional<std::string_view> decode(std::string_view wire, Empty& message) {
  return decodeWith(wire, message, parseEmpty);
}
std::optional<std::string_view> decode(std::string_view wire, Metadata& message) {
  return decodeWith(wire, message, parseMetadata);
}
std::optional<std::string_view> decode(std::string_view wire, Capabilities& message) {
  return decodeWith(wire, message, parseCapabilities);
}
// The request's strings, headers and body point into `wire`, which must outlive their use.
std::optional<std::string_view> decode(std::string_view wire, HTTPRequest& message) {
  return decodeWith(wire, message, parseRequest);
}
std::optional<std::string_view> decode(std::string_view wire, HTTPResponse& message) {
  return decodeWith(wire, message, parseResponse);
}
std::optional<std::string_view> decode(std::string_view wire, TelemetryConfig& message) {
  return decodeWith(wire, message, parseTelemetry);
}
std::optional<std::string_view> decode(std::string_view wire, PluginConfig& message) {
  return decodeWith(wire, message, parsePluginConfig);
}

}  // namespace protocol
