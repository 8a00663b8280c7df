// The byte checks on every request's texts: UTF-8 of each decoded string, control bytes of a
// request target, and the characters of each gRPC header field.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/request_target.h"
#include "base/utf8.h"
#include "bench/typical_request.h"
#include "rpc/grpc/request_head.h"

namespace {

// The strings of the typical request as decoding checks them, one by one.
std::vector<std::string> typicalStrings() {
  std::vector<std::string> texts{std::string(bench::typicalMethod), std::string(bench::typicalUrl),
                                 std::string(bench::typicalPath),
                                 std::string(bench::typicalRemoteAddr), bench::typicalBody()};
  for (const auto& [key, value] : bench::typicalHeaders) {
    texts.emplace_back(key);
    texts.emplace_back(value);
  }
  return texts;
}

void utf8(benchmark::State& state, const std::vector<std::string>& texts) {
  for (auto _ : state) {
    for (const std::string& text : texts)
      benchmark::DoNotOptimize(base::isValidUtf8(text));
  }
}

void utf8TypicalRequest(benchmark::State& state) {
  utf8(state, typicalStrings());
}
BENCHMARK(utf8TypicalRequest);

// Short fields of fewer than eight bytes, where the tail handling is all there is.
void utf8ShortFields(benchmark::State& state) {
  utf8(state, {"GET", "POST", "gzip", "1024", "en-GB", "br", "X", "abcdefg"});
}
BENCHMARK(utf8ShortFields);

// Prose with a two- or three-byte sequence every few words, as a body or a header in another
// language than English has it.
void utf8MixedText(benchmark::State& state) {
  std::string text;
  while (text.size() < 1024)
    text += "Déjà vu — naïve café, Straße über München; ";
  utf8(state, {text, "Grüße", "€ 12,50"});
}
BENCHMARK(utf8MixedText);

void controlBytes(benchmark::State& state) {
  const std::vector<std::string> targets{
      std::string(bench::typicalUrl), std::string(bench::typicalPath),
      "http://[fe80::1%25en0]:8090/api/v1/servers/corvel/tools/corvel_status?trace=1", "?page=2"};
  for (auto _ : state) {
    for (const std::string& target : targets)
      benchmark::DoNotOptimize(base::hasControlByte(target));
  }
}
BENCHMARK(controlBytes);

// The header block of a unary call from a gRPC client, and the trailer check on the same fields.
void grpcRequestHead(benchmark::State& state) {
  const std::vector<std::pair<std::string, std::string>> fields{
      {":method", "POST"},
      {":scheme", "http"},
      {":path", "/mozilla.mcpd.plugins.v1.Plugin/HandleRequest"},
      {":authority", "unix:/run/mcpd/plugins/corvel.sock"},
      {"content-type", "application/grpc"},
      {"user-agent", "grpc-go/1.64.0"},
      {"te", "trailers"},
      {"grpc-timeout", "4999835u"},
      {"grpc-accept-encoding", "gzip"},
  };
  rpc::RequestHead head;
  for (auto _ : state) {
    for (const auto& [name, value] : fields)
      head.add(name, value);
    benchmark::DoNotOptimize(head.hasTimeout());
    head.clear();
  }
}
BENCHMARK(grpcRequestHead);

}  // namespace
