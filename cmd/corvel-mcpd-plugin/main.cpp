#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd_writer.h"
#include "base/run_context.h"
#include "base/standard_streams.h"
#include "cmd/corvel-mcpd-plugin/run.h"

#ifdef _WIN32
#include "base/utf16.h"
#endif

namespace {

int runProgram(const std::vector<std::string_view>& args) {
  // A closed or broken standard stream must fail the write, not end the process.
  base::ignoreBrokenPipe();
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
  // writer thread left stuck in a write at the end (see audit::AuditWriterThread) is still inside
  // one.
  std::exit(error ? 1 : 0);
}

}  // namespace

#ifdef _WIN32
// The wide-character entry point: the arguments as UTF-16, whatever the ANSI code page can hold,
// and handed on as UTF-8.
int wmain(int argc, wchar_t** argv) {
  base::prepareStandardStreams();
  std::vector<std::string> utf8;
  utf8.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) {
    const std::wstring_view wide(argv[i]);
    utf8.push_back(base::utf16ToUtf8(std::u16string(wide.begin(), wide.end())));
  }
  return runProgram(std::vector<std::string_view>(utf8.begin(), utf8.end()));
}
#else
int main(int argc, char** argv) {
  base::prepareStandardStreams();
  return runProgram(std::vector<std::string_view>(argv + 1, argv + argc));
}
#endif
