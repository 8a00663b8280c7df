#include "cmd/corvel-mcpd-plugin/run.h"

#include <asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <ranges>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/flag_set.h"
#include "base/one_shot_event.h"
#include "base/run_context.h"
#include "cmd/corvel-mcpd-plugin/audit_plugin.h"
#include "rpc/listener.h"
#include "rpc/server.h"

#ifndef CORVEL_VERSION
#define CORVEL_VERSION "(unknown)"
#endif

namespace plugin {

const std::string_view version = CORVEL_VERSION;

namespace {

constexpr std::string_view requiredFlagsMessage = "--address and --network unix|tcp are required";

// Clean-up steps, run in reverse order of registration when the stack goes out of scope; their
// failures are ignored by the steps themselves.
class CleanupSteps {
 public:
  CleanupSteps() = default;
  CleanupSteps(const CleanupSteps&) = delete;
  CleanupSteps& operator=(const CleanupSteps&) = delete;
  ~CleanupSteps() {
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step)
      (*step)();
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// What woke the shutdown watcher first: only the end of the run context asks for a stop.
enum class Wake { none, runContextEnded, servingFinished };

}  // namespace

std::optional<std::string> run(std::span<const std::string_view> args, base::Writer& out,
                               base::Writer& err) {
  base::FlagSet flags(std::string(pluginName), err);
  flags.addText("address", "", "gRPC address (socket path for unix, host:port for tcp)");
  flags.addText("network", "unix", "Network type (unix or tcp)");
  flags.addBoolean("version", false, "Print version and exit");
  if (auto failure = flags.parse(args)) return std::move(*failure);

  if (flags.boolean("version")) {
    const std::string line = std::string(pluginName) + " " + std::string(version) + "\n";
    if (const std::error_code ec = out.write(line)) return ec.message();
    return std::nullopt;
  }
  const std::string address(flags.text("address"));
  const std::string_view network = flags.text("network");
  if (!flags.positional().empty() || address.empty() || (network != "unix" && network != "tcp")) {
    return std::string(requiredFlagsMessage);
  }
  const bool unixDomain = network == "unix";

  // The event loop's own descriptors come first; without them there is nothing to listen with.
  std::optional<asio::io_context> io;
  try {
    io.emplace();
  } catch (const std::system_error&) {
    return "plugin listener failed";
  }
  auto listener =
      rpc::Listener::open(*io, unixDomain ? rpc::Network::unixDomain : rpc::Network::tcp, address);
  if (!listener) return "plugin listener failed";

  // Declared before the clean-up steps so that it outlives the step that releases it.
  std::optional<base::RunContext> runContext;
  std::atomic<Wake> wake{Wake::none};
  base::OneShotEvent watcherWake;
  const auto wakeWatcher = [&](Wake why) {
    Wake expected = Wake::none;
    wake.compare_exchange_strong(expected, why);
    watcherWake.signal();
  };

  CleanupSteps cleanup;
  cleanup.add([&] { listener->close(); });
  if (unixDomain && !rpc::isAbstractSocketName(address)) {
    cleanup.add([path = address] {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    });
  }
  runContext.emplace([&] { wakeWatcher(Wake::runContextEnded); });
  cleanup.add([&] { runContext->stop(); });

  rpc::Server server(*io);
  auditPlugin plugin(std::string(version), err, [&] { runContext->stop(); });
  server.registerService(plugin.service());

  std::thread shutdownWatcher([&] {
    watcherWake.wait();
    if (wake.load() == Wake::runContextEnded) server.gracefulStop();
  });
  // However serving ends, the watcher is released and joined before anything it uses goes away.
  const auto servingFinished = [&] {
    wakeWatcher(Wake::servingFinished);
    shutdownWatcher.join();
  };
  std::error_code served;
  try {
    served = server.serve(*listener);
  } catch (...) {
    servingFinished();
    throw;
  }
  servingFinished();
  if (served) return "plugin server failed";
  return std::nullopt;
}

}  // namespace plugin
