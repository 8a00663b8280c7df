// The codec's share of one HandleRequest: decode the HTTPRequest, build the pass-through verdict
// and encode the HTTPResponse.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/typical_request.h"
#include "cmd/corvel-mcpd-plugin/audit_plugin.h"
#include "protocol/messages.h"

namespace {

// Builds the encoded request that the three benchmarks start from. encode() runs here, before
// their loops, so its cost stays out of the measured time.
std::string typicalWire(const std::string& body) {
  protocol::HTTPRequest request{.method = bench::typicalMethod,
                                .url = bench::typicalUrl,
                                .path = bench::typicalPath,
                                .body = body,
                                .remote_addr = bench::typicalRemoteAddr,
                                .request_uri = bench::typicalUrl};
  for (const auto& [key, value] : bench::typicalHeaders)
    request.headers.push_back({key, value});
  return protocol::encode(request);
}

void decodeEncodePassThrough(benchmark::State& state) {
  const std::string body = bench::typicalBody();
  const std::string wire = typicalWire(body);
  for (auto _ : state) {
    // A new request each time round: passRequest() is handed it by move, so one request could not
    // serve two iterations. Its construction counts in the measured time.
    protocol::HTTPRequest request;
    if (protocol::decode(wire, request)) state.SkipWithError("decode failed");
    std::string answer;
    protocol::encodeTo(plugin::auditPlugin::passRequest(std::move(request)), answer);
    benchmark::DoNotOptimize(answer.data());
  }
  // Throughput counts the encoded request, not the answer: 1,000 iterations over a 600-byte wire
  // report 600,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(decodeEncodePassThrough);

void decodeOnly(benchmark::State& state) {
  const std::string body = bench::typicalBody();
  const std::string wire = typicalWire(body);
  for (auto _ : state) {
    protocol::HTTPRequest request;
    benchmark::DoNotOptimize(protocol::decode(wire, request));
    // Makes the decoded headers count as used, so the compiler cannot drop the work that produced
    // them.
    benchmark::DoNotOptimize(request.headers.data());
  }
}
BENCHMARK(decodeOnly);

void encodeOnly(benchmark::State& state) {
  const std::string body = bench::typicalBody();
  const std::string wire = typicalWire(body);
  protocol::HTTPRequest request;
  if (protocol::decode(wire, request)) state.SkipWithError("decode failed");
  // Built once from a decoded request, before the loop, so that the loop times encodeTo() and its
  // fresh string without any decoding.
  const protocol::HTTPResponse response{
      .status_code = 0, .headers = request.headers, .body = request.body, .continue_ = true};
  for (auto _ : state) {
    std::string answer;
    protocol::encodeTo(response, answer);
    benchmark::DoNotOptimize(answer.data());
  }
}
BENCHMARK(encodeOnly);

}  // namespace
