#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_context.h"
#include "base/standard_streams.h"
#include "base/writer.h"
#include "cmd/corvel-mcpd-plugin/run.h"

int main(int argc, char** argv) {
  base::reserveStandardStreams();
  // A closed or broken standard stream must fail the write, not end the process.
  base::ignoreBrokenPipe();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  base::FileDescriptorWriter out(1);
  base::FileDescriptorWriter err(2);
  std::optional<std::string> error;
  try {
    error = plugin::run(args, out, err);
  } catch (const std::exception&) {
    // Only resource exhaustion gets here (no thread or descriptor for the run's own machinery);
    // the clean-up steps have run on the way out.
    error = "plugin server failed";
  }
  if (error) (void)err.write(*error + "\n");
  // Out through exit() rather than a return, which would destroy `out` and `err`: an audit
  // writer thread left stuck in a write at the end (see AuditWriter) is still inside one.
  std::exit(error ? 1 : 0);
}
