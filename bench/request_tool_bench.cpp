// Cost of the audit step's pure parts: recognising a request and encoding its line.
#include <benchmark/benchmark.h>

#include <string>

#include "cmd/corvel-mcpd-plugin/audit_event.h"
#include "cmd/corvel-mcpd-plugin/request_tool.h"

namespace {

constexpr std::string_view toolPath = "/api/v1/servers/corvel/tools/corvel_status";

void recognise(benchmark::State& state, const protocol::HTTPRequest& request) {
  for (auto _ : state) {
    const protocol::HTTPRequest* input = &request;
    benchmark::DoNotOptimize(input);
    benchmark::DoNotOptimize(plugin::requestTool(input));
  }
}

void toolCallOriginForm(benchmark::State& state) {
  const std::string url = std::string(toolPath) + "?trace=1";
  protocol::HTTPRequest request;
  request.method = "POST";
  request.path = toolPath;
  request.url = url;
  request.request_uri = url;
  recognise(state, request);
}
BENCHMARK(toolCallOriginForm);

void toolCallAbsoluteForm(benchmark::State& state) {
  const std::string url = "http://[fe80::1%25en0]:8090" + std::string(toolPath) + "?trace=1";
  const std::string requestUri = "https://user@mcpd.example:443" + std::string(toolPath);
  protocol::HTTPRequest request;
  request.method = "POST";
  request.path = toolPath;
  request.url = url;
  request.request_uri = requestUri;
  recognise(state, request);
}
BENCHMARK(toolCallAbsoluteForm);

void otherRequest(benchmark::State& state) {
  protocol::HTTPRequest request;
  request.method = "GET";
  request.path = "/api/v1/servers/corvel/tools";
  request.url = "/api/v1/servers/corvel/tools?page=2";
  request.request_uri = request.url;
  recognise(state, request);
}
BENCHMARK(otherRequest);

void auditLine(benchmark::State& state) {
  const plugin::auditEvent event = plugin::makeToolRequestEvent("v2.3.0", "corvel_status");
  for (auto _ : state) {
    std::string line;
    plugin::encodeAuditLine(event, line);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(auditLine);

}  // namespace
