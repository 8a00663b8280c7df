// The same pass-through with protoc-generated code, as a gRPC C++ service would do it: parse the
// HTTPRequest, copy headers and body into a fresh HTTPResponse and serialise it.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/typical_request.h"
#include "plugin.pb.h"

namespace {

namespace pb = mozilla::mcpd::plugins::v1;

std::string typicalWire(const std::string& body) {
  pb::HTTPRequest request;
  request.set_method(std::string(bench::typicalMethod));
  request.set_url(std::string(bench::typicalUrl));
  request.set_path(std::string(bench::typicalPath));
  for (const auto& [key, value] : bench::typicalHeaders) {
    (*request.mutable_headers())[std::string(key)] = std::string(value);
  }
  request.set_body(body);
  request.set_remote_addr(std::string(bench::typicalRemoteAddr));
  request.set_request_uri(std::string(bench::typicalUrl));
  return request.SerializeAsString();
}

void protobufDecodeEncodePassThrough(benchmark::State& state) {
  const std::string wire = typicalWire(bench::typicalBody());
  for (auto _ : state) {
    pb::HTTPRequest request;
    if (!request.ParseFromString(wire)) state.SkipWithError("parse failed");
    pb::HTTPResponse response;
    response.set_continue_(true);
    *response.mutable_headers() = request.headers();
    response.set_body(request.body());
    std::string answer;
    response.SerializeToString(&answer);
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(protobufDecodeEncodePassThrough);

}  // namespace
