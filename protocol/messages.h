// Message types of the plugin protocol and their Protocol Buffers wire codec.
//
// Decoded messages hold views into the bytes they were decoded from: those bytes must outlive
// the message. Encoding writes the whole message into one buffer whose size is computed first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

// One entry of a proto3 map<string, string>. After decoding, keys are unique (the last entry of a
// repeated key wins); the order of entries carries no meaning.
struct MapEntry {
  std::string_view key;
  std::string_view value;
  bool operator==(const MapEntry&) const = default;
};
using StringMap = std::vector<MapEntry>;

enum class Flow : std::int32_t { FLOW_REQUEST = 0, FLOW_RESPONSE = 1 };

struct Empty {
  bool operator==(const Empty&) const = default;
};

struct Metadata {
  std::string_view name;
  std::string_view version;
  std::string_view description;
  std::string_view commit_hash;
  std::string_view build_date;
  bool operator==(const Metadata&) const = default;
};

struct Capabilities {
  // Any int32 read from the wire is kept, also values the enum does not name.
  std::vector<Flow> flows;
  bool operator==(const Capabilities&) const = default;
};

struct HTTPRequest {
  std::string_view method;
  std::string_view url;
  std::string_view path;
  StringMap headers;
  std::string_view body;
  std::string_view remote_addr;
  std::string_view request_uri;
  bool operator==(const HTTPRequest&) const = default;
};

struct HTTPResponse {
  std::int32_t status_code = 0;
  StringMap headers;
  std::string_view body;
  bool continue_ = false;  // the schema's field `continue`
  std::optional<HTTPRequest> modified_request;
  bool operator==(const HTTPResponse&) const = default;
};

struct TelemetryConfig {
  std::string_view otlp_endpoint;
  std::string_view service_name;
  std::string_view environment;
  double sample_ratio = 0.0;
  bool operator==(const TelemetryConfig&) const = default;
};

struct PluginConfig {
  std::optional<TelemetryConfig> telemetry;
  StringMap custom_config;
  bool operator==(const PluginConfig&) const = default;
};

// Decodes `wire` into `message` (which is reset first; a request's headers keep their storage, so
// that one decoded into again and again allocates nothing). On failure returns the decoder's
// reason, a text with static storage such as "string field contains invalid UTF-8"; on success
// nullopt.
[[nodiscard]] std::optional<std::string_view> decode(std::string_view wire, Empty& message);
[[nodiscard]] std::optional<std::string_view> decode(std::string_view wire, Metadata& message);
[[nodiscard]] std::optional<std::string_view> decode(std::string_view wire, Capabilities& message);
[[nodiscard]] std::optional<std::string_view> decode(std::string_view wire, HTTPRequest& message);
[[nodiscard]] std::optional<std::string_view> decode(std::string_view wire, HTTPResponse& message);
[[nodiscard]] std::optional<std::string_view> decode(std::string_view wire,
                                                     TelemetryConfig& message);
[[nodiscard]] std::optional<std::string_view> decode(std::string_view wire, PluginConfig& message);

// The exact encoded length of a message.
[[nodiscard]] std::size_t encodedSize(const Empty& message);
[[nodiscard]] std::size_t encodedSize(const Metadata& message);
[[nodiscard]] std::size_t encodedSize(const Capabilities& message);
[[nodiscard]] std::size_t encodedSize(const HTTPRequest& message);
[[nodiscard]] std::size_t encodedSize(const HTTPResponse& message);
[[nodiscard]] std::size_t encodedSize(const TelemetryConfig& message);
[[nodiscard]] std::size_t encodedSize(const PluginConfig& message);

// Appends the encoding of `message` to `out`, reserving its exact size first.
void encodeTo(const Empty& message, std::string& out);
void encodeTo(const Metadata& message, std::string& out);
void encodeTo(const Capabilities& message, std::string& out);
void encodeTo(const HTTPRequest& message, std::string& out);
void encodeTo(const HTTPResponse& message, std::string& out);
void encodeTo(const TelemetryConfig& message, std::string& out);
void encodeTo(const PluginConfig& message, std::string& out);

// The bytes of a field that an encoding left out, to be put in at offset `at` of it by whoever
// sends it: a long field echoed from a decoded message then need not be copied.
struct LeftOut {
  std::size_t at = 0;
  std::string_view bytes;  // the message's own view
  bool operator==(const LeftOut&) const = default;
};

// Like encodeTo(), but leaves out the bytes of every string and bytes field of `message` (map keys
// and values, and those of a modified request, too) of at least `atLeast` bytes: their tag and
// length are written, and each is listed in `leftOut`, in order, at its offset in `out`.
void encodeTo(const HTTPResponse& message, std::string& out, std::size_t atLeast,
              std::vector<LeftOut>& leftOut);

template <class Message>
[[nodiscard]] std::string encode(const Message& message) {
  std::string out;
  encodeTo(message, out);
  return out;
}

}  // namespace protocol
