#include "rpc/grpc/request_head.h"

#include <nghttp2/nghttp2.h>

#include <cstdint>

#include "base/go_quote.h"
#include "base/word_scan.h"
#include "rpc/grpc/wire_text.h"

namespace rpc {
namespace {

namespace word_scan = base::word_scan;

const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// nghttp2's checks (nghttp2 1.52), which its own header decoding uses, have the last word: a name
// (or ':' and one) of token characters in lower case, a value of visible characters, spaces and
// tabs. Names of lower-case letters and '-' and values of printable ASCII, nearly every field there
// is, are settled here first, eight bytes at a time instead of nghttp2's byte by byte. Inline:
// every field of every request comes through here, and the calls would cost more than the words.
inline bool validName(std::string_view name) {
  const std::string_view token = name.starts_with(':') ? name.substr(1) : name;
  const auto common = [](word_scan::Word w) {
    return word_scan::inRange(w, 'a', 'z') | word_scan::equal(w, '-');
  };
  if (!token.empty() && word_scan::everyByte(token, common)) return true;
  return nghttp2_check_header_name(bytes(name), name.size()) != 0;
}

inline bool validValue(std::string_view value) {
  const auto common = [](word_scan::Word w) { return word_scan::inRange(w, ' ', '~'); };
  return word_scan::everyByte(value, common) ||
         nghttp2_check_header_value(bytes(value), value.size()) != 0;
}

// The names of the fields a request's head acts on, and of a few more that most requests carry.
enum class FieldName {
  unknown,   // none of those below
  ordinary,  // a common one the head need not act on
  path,
  method,
  scheme,
  authority,
  te,
  connectionSpecific,
  contentType,
  grpcTimeout,
  grpcEncoding,
};

// Every field of every request comes here: the names are told apart by their length first, so that
// a name is compared with a few at most.
FieldName fieldName(std::string_view name) {
  switch (name.size()) {
    case 2:
      if (name == "te") return FieldName::te;
      break;
    case 5:
      if (name == ":path") return FieldName::path;
      break;
    case 7:
      if (name == ":method") return FieldName::method;
      if (name == ":scheme") return FieldName::scheme;
      if (name == "upgrade") return FieldName::connectionSpecific;
      break;
    case 10:
      if (name == ":authority") return FieldName::authority;
      if (name == "user-agent") return FieldName::ordinary;
      if (name == "connection" || name == "keep-alive") return FieldName::connectionSpecific;
      break;
    case 12:
      if (name == "content-type") return FieldName::contentType;
      if (name == "grpc-timeout") return FieldName::grpcTimeout;
      break;
    case 13:
      if (name == "grpc-encoding") return FieldName::grpcEncoding;
      break;
    case 14:
      if (name == "content-length") return FieldName::ordinary;
      break;
    case 15:
      if (name == "accept-encoding") return FieldName::ordinary;
      break;
    case 16:
      if (name == "proxy-connection") return FieldName::connectionSpecific;
      break;
    case 17:
      if (name == "transfer-encoding") return FieldName::connectionSpecific;
      break;
    case 20:
      if (name == "grpc-accept-encoding") return FieldName::ordinary;
      break;
    default:
      break;
  }
  return FieldName::unknown;
}

// Whether `value` is the usual one of a field of this name (which is then well formed).
bool usualValue(FieldName kind, std::string_view value) {
  switch (kind) {
    case FieldName::method:
      return value == "POST";
    case FieldName::scheme:
      return value == "http" || value == "https";
    case FieldName::te:
      return value == "trailers";
    case FieldName::contentType:
      return value == kGrpcContentType;
    default:
      return false;
  }
}

// "application/grpc" alone or with a "+suffix".
bool isGrpcContentType(std::string_view type) {
  if (!type.starts_with(kGrpcContentType)) return false;
  return type.size() == kGrpcContentType.size() || type[kGrpcContentType.size()] == '+';
}

}  // namespace

void RequestHead::add(std::string_view name, std::string_view value) {
  if (malformed_) return;
  // A name the head knows is well formed as it is, and so is the usual value of a few of them;
  // any other is checked byte by byte.
  const FieldName kind = fieldName(name);
  if ((kind == FieldName::unknown && !validName(name)) ||
      (!usualValue(kind, value) && !validValue(value))) {
    malformed_ = true;
    return;
  }
  if (name.front() == ':') {
    // Pseudo-fields come first, each at most once, and only the four of a request.
    bool* seen = nullptr;
    std::string* slot = nullptr;
    switch (kind) {
      case FieldName::path:
        seen = &hasPath_;
        slot = &path_;
        break;
      case FieldName::method:
        seen = &hasMethod_;
        // Kept only to be quoted in the refusal of a method other than POST.
        methodIsPost_ = value == "POST";
        if (!methodIsPost_) slot = &method_;
        break;
      case FieldName::scheme:
        seen = &hasScheme_;
        break;
      case FieldName::authority:
        seen = &hasAuthority_;
        break;
      default:
        break;
    }
    if (seen == nullptr || *seen || sawRegularField_) {
      malformed_ = true;
      return;
    }
    *seen = true;
    if (slot != nullptr) slot->assign(value);
    return;
  }
  sawRegularField_ = true;
  switch (kind) {
    case FieldName::te:
      if (value != "trailers") malformed_ = true;
      break;
    case FieldName::connectionSpecific:
      malformed_ = true;
      break;
    case FieldName::contentType:
      // The usual type needs no copy; any other is kept, to be echoed or quoted.
      plainGrpcContentType_ = value == kGrpcContentType;
      if (plainGrpcContentType_) {
        contentType_.clear();
      } else {
        contentType_.assign(value);
      }
      break;
    case FieldName::grpcTimeout:
      hasTimeout_ = true;
      timeout_ = parseGrpcTimeout(value);
      if (!timeout_) malformedTimeout_.assign(value);  // to be quoted in the refusal
      break;
    case FieldName::grpcEncoding:
      encoding_.assign(value);
      break;
    default:
      break;
  }
}

void RequestHead::clear() {
  malformed_ = sawRegularField_ = false;
  hasMethod_ = hasPath_ = hasScheme_ = hasAuthority_ = hasTimeout_ = false;
  methodIsPost_ = plainGrpcContentType_ = false;
  method_.clear();
  path_.clear();
  contentType_.clear();
  timeout_.reset();
  malformedTimeout_.clear();
  encoding_.clear();
  handler_ = nullptr;
}

std::string RequestHead::takeAnswerContentType() {
  if (plainGrpcContentType_ || !isGrpcContentType(contentType_)) return {};
  return std::move(contentType_);
}

bool RequestHead::validTrailer(std::string_view name, std::string_view value) {
  return validName(name) && validValue(value) && name.front() != ':';
}

std::optional<Refusal> RequestHead::check(const MethodTable& methods,
                                          std::chrono::nanoseconds sinceArrival) {
  // Breaches of HTTP/2 itself make the request malformed.
  if (malformed_ || !hasMethod_ || !hasPath_ || !hasScheme_) return Refusal::reset();
  // Breaches of the gRPC protocol's own rules are answered with an HTTP status that other HTTP/2
  // clients understand, and a gRPC status for gRPC clients.
  if (!plainGrpcContentType_ && !isGrpcContentType(contentType_)) {
    return Refusal::withStatus(StatusCode::INTERNAL,
                               "invalid gRPC request content-type " + base::quoted(contentType_),
                               415);
  }
  if (!methodIsPost_) {
    return Refusal::withStatus(StatusCode::INTERNAL,
                               "invalid gRPC request method " + base::quoted(method_), 405);
  }
  if (hasTimeout_ && !timeout_) {
    return Refusal::withStatus(StatusCode::INTERNAL,
                               "malformed grpc-timeout: " + base::quoted(malformedTimeout_), 400);
  }

  // 1. The deadline, counted from the arrival of the header block.
  if (timeout_ && *timeout_ <= sinceArrival)
    return Refusal::withStatus(StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  // 2. and 3. The path, "/service/method", in the method table: a known one is found whole; any
  // other is split at the last '/' to tell what is unknown.
  const std::string_view path = path_;
  const UnaryHandler* handler = methods.findPath(path);
  if (handler == nullptr) {
    const auto slash = path.rfind('/');
    if (path.empty() || path.front() != '/' || slash == 0) {
      return Refusal::withStatus(StatusCode::UNIMPLEMENTED,
                                 "malformed method name: " + base::quoted(path));
    }
    const std::string_view service = path.substr(1, slash - 1);
    const std::string_view method = path.substr(slash + 1);
    const auto lookup = methods.find(service, method);
    if (!lookup.serviceFound)
      return Refusal::withStatus(StatusCode::UNIMPLEMENTED,
                                 "unknown service " + std::string(service));
    if (lookup.handler == nullptr) {
      return Refusal::withStatus(
          StatusCode::UNIMPLEMENTED,
          "unknown method " + std::string(method) + " for service " + std::string(service));
    }
    handler = lookup.handler;
  }
  // 4. No decompressor exists.
  if (!encoding_.empty() && encoding_ != "identity") {
    return Refusal::withStatus(
        StatusCode::UNIMPLEMENTED,
        "grpc: Decompressor is not installed for grpc-encoding " + base::quoted(encoding_));
  }
  handler_ = handler;
  return std::nullopt;
}

}  // namespace rpc
