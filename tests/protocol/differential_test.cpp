// Our codec against the code protoc generates from plugin.proto: libprotobuf's encodings decode
// to the same fields with ours, ours parse back to equal messages with libprotobuf, and both
// accept and refuse the same hand-written wire inputs.
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <set>
#include <utility>

#include "plugin.pb.h"
#include "protocol/messages.h"
#include "tests/protocol/wire_cases.h"

namespace protocol {
namespace pb = mozilla::mcpd::plugins::v1;

// The type protoc generates for each of ours. Declarations for decltype only, never defined (so of
// external linkage, which compilers accept without a definition).
pb::HTTPRequest referenceOf(const HTTPRequest&);
pb::HTTPResponse referenceOf(const HTTPResponse&);
pb::PluginConfig referenceOf(const PluginConfig&);
google::protobuf::Empty referenceOf(const Empty&);
pb::Metadata referenceOf(const Metadata&);
pb::Capabilities referenceOf(const Capabilities&);
pb::TelemetryConfig referenceOf(const TelemetryConfig&);
// Overload resolution on referenceOf picks the generated type, so ReferenceOf<Metadata> is
// pb::Metadata. Nothing is called: declval and decltype are unevaluated here. The wire case test
// needs this because a Kind gives it only our type.
template <class Ours>
using ReferenceOf = decltype(referenceOf(std::declval<const Ours&>()));

namespace {

using PbMap = google::protobuf::Map<std::string, std::string>;

// Conversions from libprotobuf's messages to ours, which view the other's strings.

StringMap fromReference(const PbMap& map) {
  // Entries keep the hash map's iteration order, which is unspecified, so the result must go
  // through sortMap before it is compared or its bytes are checked. The source map must outlive
  // the result.
  StringMap out;
  for (const auto& [key, value] : map)
    out.push_back({key, value});
  return out;
}

Empty fromReference(const google::protobuf::Empty&) {
  return {};
}

Metadata fromReference(const pb::Metadata& m) {
  // The initialisers are positional and share one type, so swapping two of them would still
  // compile; their order has to follow the member order of our struct.
  return {m.name(), m.version(), m.description(), m.commit_hash(), m.build_date()};
}

Capabilities fromReference(const pb::Capabilities& m) {
  Capabilities out;
  // Proto3 enums are open and libprotobuf hands them out as ints, so numbers without a name, such
  // as the -7 used below, arrive here and must be carried over rather than filtered.
  for (int flow : m.flows())
    out.flows.push_back(static_cast<Flow>(flow));
  return out;
}

HTTPRequest fromReference(const pb::HTTPRequest& m) {
  return {m.method(), m.url(),         m.path(),       fromReference(m.headers()),
          m.body(),   m.remote_addr(), m.request_uri()};
}

HTTPResponse fromReference(const pb::HTTPResponse& m) {
  HTTPResponse out{m.status_code(), fromReference(m.headers()), m.body(), m.continue_(), {}};
  // Presence is copied separately from content: a request that is present but empty must become an
  // engaged optional, since it is written to the wire and an absent one is not.
  if (m.has_modified_request()) out.modified_request = fromReference(m.modified_request());
  return out;
}

TelemetryConfig fromReference(const pb::TelemetryConfig& m) {
  return {m.otlp_endpoint(), m.service_name(), m.environment(), m.sample_ratio()};
}

PluginConfig fromReference(const pb::PluginConfig& m) {
  PluginConfig out{{}, fromReference(m.custom_config())};
  if (m.has_telemetry()) out.telemetry = fromReference(m.telemetry());
  return out;
}

// Map order carries no meaning: compare, and encode deterministically, with keys sorted.
void sortMap(StringMap& map) {
  // Comparing keys alone is enough because a protobuf map holds each key once, so there are no
  // ties whose order std::sort could leave open. It is also the key order of libprotobuf's
  // deterministic output.
  std::sort(map.begin(), map.end(),
            [](const MapEntry& a, const MapEntry& b) { return a.key < b.key; });
}
// Types without maps get empty overloads so that the templates below can call sortMaps on
// whichever message they are given.
void sortMaps(Empty&) {}
void sortMaps(Metadata&) {}
void sortMaps(Capabilities&) {}
void sortMaps(TelemetryConfig&) {}
void sortMaps(HTTPRequest& m) {
  sortMap(m.headers);
}
void sortMaps(HTTPResponse& m) {
  sortMap(m.headers);
  // The nested request has headers of its own; left unsorted, they would make equal responses
  // compare as different.
  if (m.modified_request) sortMaps(*m.modified_request);
}
void sortMaps(PluginConfig& m) {
  sortMap(m.custom_config);
}

std::string deterministicBytes(const google::protobuf::MessageLite& message) {
  std::string out;
  {
    // The inner scope matters: the coded stream buffers its output and gives unused space back to
    // the string stream when destroyed, so `out` has its final content and length only after this
    // block.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Makes libprotobuf write map entries sorted by key instead of in hash order, so the bytes can
    // be compared with our encoding of a sorted message.
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

template <class Ours, class Reference>
void expectAgreement(const Reference& reference) {
  // Bodies can run to megabytes, so the text that labels a failure is cut to 300 characters.
  SCOPED_TRACE(reference.ShortDebugString().substr(0, 300));
  // `expected` views strings inside `reference`, which therefore has to stay alive and unchanged
  // for the rest of the function.
  Ours expected = fromReference(reference);

  // libprotobuf's bytes read the same with ours.
  const std::string theirs = reference.SerializeAsString();
  Ours decoded;
  ASSERT_EQ(decode(theirs, decoded), std::nullopt);
  sortMaps(decoded);
  // Sorting a copy leaves `expected` in hash map order, so the encoder is tried below with
  // unsorted entries as well as with sorted ones.
  Ours sorted = expected;
  sortMaps(sorted);
  EXPECT_EQ(decoded, sorted);

  // Ours parse back to an equal message.
  const std::string ours = encode(expected);
  // The size computed in advance must equal the number of bytes written, not merely bound it.
  EXPECT_EQ(ours.size(), encodedSize(expected));
  Reference parsed;
  ASSERT_TRUE(parsed.ParseFromString(ours));
  // Map fields are matched by key here, so the unsorted order in which `ours` was written does not
  // count as a difference.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, reference))
      << parsed.ShortDebugString().substr(0, 300);

  // With maps in key order both write the very same bytes, which also pins details no field
  // comparison sees, such as -0.0 being written.
  EXPECT_EQ(encode(sorted), deterministicBytes(reference));
}

// Random messages from a fixed seed; texts mix ASCII, multi-byte UTF-8, NUL and empty pieces.
class Generator {
 public:
  std::string text() {
    // Each piece is complete, valid UTF-8, so joining them in any order stays valid; a broken
    // piece would make our decoder refuse the string field. The bytes f4 8f bf bf are U+10FFFF,
    // the highest code point.
    static const char* const kPieces[] = {"",  "a",    "POST", "/api/v1/servers/", "é",    "日本語",
                                          "😀", "\x7f", " ",    "\xf4\x8f\xbf\xbf", "tool", "%2F"};
    std::string out;
    for (auto n = below(5); n > 0; --n)
      out += kPieces[below(std::size(kPieces))];
    // The pieces are appended as C strings, which end at their first NUL, so a NUL has to be added
    // as a character.
    if (below(10) == 0) out.push_back('\0');
    return out;
  }

  // Content is arbitrary and often invalid UTF-8, which a bytes field allows. Sizes 0 to 63 need a
  // one-byte length prefix, while the large ones, 1048576 to 1118575, need three.
  std::string bytes() {
    // Now and then a large body, to cross multi-byte length prefixes.
    const std::size_t size = below(40) == 0 ? (1u << 20) + below(70000) : below(64);
    std::string out(size, '\0');
    for (char& c : out)
      c = static_cast<char>(below(256));
    return out;
  }

  std::int32_t int32() {
    // Edge values for the varint coding: negative numbers are sign-extended to 64 bits and take
    // ten bytes, and 1 << 14 is the first value that needs three bytes, as two carry only 14 bits.
    static const std::int32_t kPicks[] = {0, 200, 404, -1, -200, INT_MIN, INT_MAX, 1 << 14};
    if (below(2) == 0) return kPicks[below(std::size(kPicks))];
    return static_cast<std::int32_t>(rng_());
  }

  void map(PbMap& out) {
    // Up to six insertions, but a repeated key overwrites the earlier value, so the map may end up
    // smaller. The assignment evaluates its right side first, which keeps the sequence of random
    // draws the same across compilers.
    for (auto n = below(7); n > 0; --n)
      out[text()] = text();
  }

  void fill(google::protobuf::Empty&) {}

  void fill(pb::Metadata& m) {
    m.set_name(text());
    m.set_version(text());
    m.set_description(text());
    m.set_commit_hash(text());
    m.set_build_date(text());
  }

  void fill(pb::Capabilities& m) {
    // About two thirds of the flows are 0 or 1 and the rest arbitrary int32 values. The
    // conditional's type is std::size_t, so a negative number passes through a large unsigned one
    // and the cast to the int-based enum restores it.
    for (auto n = below(5); n > 0; --n)
      m.add_flows(static_cast<pb::Flow>(below(3) ? below(2) : int32()));
  }

  void fill(pb::HTTPRequest& m) {
    m.set_method(text());
    m.set_url(text());
    m.set_path(text());
    map(*m.mutable_headers());
    m.set_body(bytes());
    m.set_remote_addr(text());
    m.set_request_uri(text());
  }

  void fill(pb::HTTPResponse& m) {
    m.set_status_code(int32());
    map(*m.mutable_headers());
    m.set_body(bytes());
    m.set_continue_(below(2) == 0);
    if (below(3) == 0) fill(*m.mutable_modified_request());
  }

  void fill(pb::TelemetryConfig& m) {
    m.set_otlp_endpoint(text());
    m.set_service_name(text());
    m.set_environment(text());
    // 0.0 is the default and is left off the wire, while -0.0 compares equal to it but has its
    // sign bit set and is written.
    static const double kPicks[] = {0.0, -0.0, 1.0, 0.25, 1e-300, -5e300};
    m.set_sample_ratio(below(2) ? kPicks[below(std::size(kPicks))]
                                : std::uniform_real_distribution<double>(-1, 1)(rng_));
  }

  void fill(pb::PluginConfig& m) {
    if (below(3) != 0) fill(*m.mutable_telemetry());
    map(*m.mutable_custom_config());
  }

 private:
  // `bound` must not be zero. Results run from 0 to bound - 1, so below(3) == 0 holds about one
  // time in three.
  std::size_t below(std::size_t bound) { return rng_() % bound; }

  std::mt19937_64 rng_{0x5eed2026};
};

template <class Ours, class Reference>
void expectRandomAgreement(int count) {
  // A new generator for each message type restarts the seeded sequence, so changing the count for
  // one type leaves the messages of the others as they were.
  Generator generator;
  for (int i = 0; i < count; ++i) {
    Reference reference;
    generator.fill(reference);
    expectAgreement<Ours>(reference);
    // A failed ASSERT leaves only expectAgreement, not this loop, so the loop has to stop itself.
    // EXPECT failures let it go on to the next message.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(ProtocolDifferential, HandPickedMessages) {
  expectAgreement<Empty>(google::protobuf::Empty{});
  expectAgreement<Capabilities>(pb::Capabilities{});

  pb::Capabilities capabilities;
  capabilities.add_flows(pb::FLOW_REQUEST);
  capabilities.add_flows(pb::FLOW_RESPONSE);
  capabilities.add_flows(static_cast<pb::Flow>(-7));
  expectAgreement<Capabilities>(capabilities);

  pb::Metadata metadata;
  metadata.set_name("corvel-mcpd-plugin");
  metadata.set_version("v2.3.0");
  metadata.set_description("Ünïcödé ✓ 😀");
  expectAgreement<Metadata>(metadata);

  pb::HTTPRequest request;
  request.set_method("POST");
  request.set_url("http://localhost/api/v1/servers/corvel/tools/corvel_status");
  request.set_path("/api/v1/servers/corvel/tools/corvel_status");
  (*request.mutable_headers())["Content-Type"] = "application/json";
  (*request.mutable_headers())[""] = "";
  (*request.mutable_headers())["X-Empty"] = "";
  (*request.mutable_headers())["X-Ñ"] = "日本";
  // The length is given because the body starts with a NUL, at which a plain literal would end:
  // two raw bytes plus the seven characters of {"a":1} make 9.
  request.set_body(std::string("\x00\xff{\"a\":1}", 9));
  request.set_remote_addr("[::1]:4242");
  request.set_request_uri("/api/v1/servers/corvel/tools/corvel_status?x=1");
  expectAgreement<HTTPRequest>(request);

  pb::HTTPResponse response;
  response.set_status_code(INT_MIN);
  *response.mutable_headers() = request.headers();
  // 3145728 bytes lie above 2^21, so the body's length prefix takes four bytes, one more than the
  // largest random body needs.
  response.set_body(std::string(3 << 20, 'b'));
  response.set_continue_(true);
  *response.mutable_modified_request() = request;
  expectAgreement<HTTPResponse>(response);
  response.set_status_code(-1);
  response.mutable_modified_request()->Clear();  // present but empty
  expectAgreement<HTTPResponse>(response);

  pb::PluginConfig config;
  config.mutable_telemetry()->set_sample_ratio(-0.0);
  (*config.mutable_custom_config())["mode"] = "audit";
  expectAgreement<PluginConfig>(config);
  // Clear empties the telemetry message but leaves it present in the config, so it must still be
  // written, as a field of length 0.
  config.mutable_telemetry()->Clear();
  expectAgreement<PluginConfig>(config);
}

TEST(ProtocolDifferential, RandomMessages) {
  expectRandomAgreement<Metadata, pb::Metadata>(200);
  expectRandomAgreement<Capabilities, pb::Capabilities>(200);
  expectRandomAgreement<HTTPRequest, pb::HTTPRequest>(300);
  expectRandomAgreement<HTTPResponse, pb::HTTPResponse>(300);
  expectRandomAgreement<TelemetryConfig, pb::TelemetryConfig>(200);
  expectRandomAgreement<PluginConfig, pb::PluginConfig>(200);
}

template <class Ours, class Reference>
void expectSameVerdict(const fixtures::WireCase& wireCase, bool deliberateDifference) {
  Reference parsed;
  const bool theirs = parsed.ParseFromString(wireCase.bytes);
  Ours decoded;
  // decode returns a reason on refusal and nullopt on success, hence the negation. Only the
  // verdict is compared here; WireCase::reason is not looked at.
  const bool ours = !decode(wireCase.bytes, decoded).has_value();
  if (deliberateDifference) {
    // The listed cases must keep differing in this one direction, accepted by libprotobuf and
    // refused by ours; if either side changes its verdict, the test fails and the list has to be
    // revisited.
    EXPECT_TRUE(theirs && !ours) << "no longer a difference";
    return;
  }
  ASSERT_EQ(ours, theirs);
  // When both refuse there is nothing to compare, as a failed parse may leave either message
  // partly filled.
  if (!ours) return;
  Ours expected = fromReference(parsed);
  sortMaps(expected);
  sortMaps(decoded);
  EXPECT_EQ(decoded, expected);
}

TEST(ProtocolDifferential, WireCasesGetLibprotobufsVerdict) {
  // We refuse varints whose value does not fit their width, where libprotobuf drops the excess
  // bits silently.
  const std::set<std::string> deliberate = {"varint above 64 bits", "tag above 32 bits"};
  google::protobuf::LogSilencer quiet;  // libprotobuf logs each UTF-8 refusal
  for (const auto& wireCase : fixtures::wireCases()) {
    const bool differs = deliberate.contains(wireCase.name);
    SCOPED_TRACE(wireCase.name);
    // The visitor receives a std::type_identity as an empty tag, so the message type is taken from
    // the argument's type and no message is built to select it.
    fixtures::withMessageType(wireCase.kind, [&](auto type) {
      using Ours = typename decltype(type)::type;
      expectSameVerdict<Ours, ReferenceOf<Ours>>(wireCase, differs);
    });
  }
}

}  // namespace
}  // namespace protocol
