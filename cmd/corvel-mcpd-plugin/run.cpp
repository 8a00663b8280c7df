#include "cmd/corvel-mcpd-plugin/run.h"

#include <asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <ranges>
#include <system_error>
#include <utility>
#include <vector>

#include "base/flag_set.h"
#include "base/open_file_limit.h"
#include "base/run_context.h"
#include "base/shutdown_watcher.h"
#include "cmd/corvel-mcpd-plugin/audit_plugin.h"
#include "rpc/loop/give_memory_back.h"
#include "rpc/socket/listener.h"
#include "rpc/socket/server.h"

#ifndef CORVEL_VERSION
#define CORVEL_VERSION "(unknown)"
#endif

namespace plugin {

const std::string_view kVersion = CORVEL_VERSION;

namespace {

constexpr std::string_view kRequiredFlagsMessage = "--address and --network unix|tcp are required";

// Clean-up steps, run in reverse order of registration when the stack goes out of scope; their
// failures are ignored by the steps themselves.
class CleanupSteps {
 public:
  CleanupSteps() = default;
  CleanupSteps(const CleanupSteps&) = delete;
  CleanupSteps& operator=(const CleanupSteps&) = delete;
  ~CleanupSteps() {
    // Reverse order; clang-tidy 14 cannot parse libstdc++ 12's reverse view.
    // NOLINTNEXTLINE(modernize-loop-convert)
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step)
      (*step)();
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

std::optional<std::string> run(std::span<const std::string_view> args, base::Writer& out,
                               base::Writer& err) {
  base::FlagSet flags(std::string(kPluginName), err);
  flags.addText("address", "", "gRPC address (socket path for unix, host:port for tcp)");
  flags.addText("network", "unix", "Network type (unix or tcp)");
  flags.addBoolean("version", false, "Print version and exit");
  if (auto failure = flags.parse(args)) return std::move(*failure);

  if (flags.boolean("version")) {
    const std::string line = std::string(kPluginName) + " " + std::string(kVersion) + "\n";
    if (const std::error_code ec = out.write(line)) return ec.message();
    return std::nullopt;
  }
  const std::string address(flags.text("address"));
  const std::string_view network = flags.text("network");
  if (!flags.positional().empty() || address.empty() || (network != "unix" && network != "tcp")) {
    return std::string(kRequiredFlagsMessage);
  }
  const bool unixDomain = network == "unix";

  // As many connections as the system allows: at a soft limit of 1024, idle clients could take
  // every descriptor while the hard limit would give far more.
  base::raiseOpenFileLimit();
  // Before any thread: what the large calls' threads free can then go back to the system.
  rpc::shareOneHeap();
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

  // Declared before the clean-up steps so that they outlive the step that releases the context,
  // whose end asks the watcher for the graceful stop.
  base::ShutdownWatcher shutdownWatcher;
  std::optional<base::RunContext> runContext;

  CleanupSteps cleanup;
  cleanup.add([&] { listener->close(); });
  if (unixDomain && !rpc::isAbstractSocketName(address)) {
    cleanup.add([path = address] {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    });
  }
  runContext.emplace([&] { shutdownWatcher.requestStop(); });
  cleanup.add([&] { runContext->stop(); });

  rpc::Server server(*io);
  auditPlugin plugin(
      std::string(kVersion), err, [&] { runContext->stop(); }, &*io);
  server.registerService(plugin.service());

  const std::error_code served = shutdownWatcher.serve([&] { return server.serve(*listener); },
                                                       [&] { server.gracefulStop(); });
  if (served) return "plugin server failed";
  return std::nullopt;
}

}  // namespace plugin
