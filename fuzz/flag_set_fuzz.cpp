// Arbitrary argument vectors (the input split at NUL bytes) into the program's flags: the parse
// never crashes, and it either succeeds silently or fails with one of the fixed message forms,
// having written that message and the usage text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag_set.h"
#include "tests/base/string_writer.h"

namespace {

using base::test::StringWriter;

// A trap, unlike an assert, stays active in builds that define NDEBUG, and the fuzzer reports it
// as a crash.
void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool isOneOf(std::string_view text, std::string_view a, std::string_view b) {
  return text == a || text == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> arguments;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // `<=` lets a trailing NUL yield a last empty argument: for "a\0" the second pass starts at 2,
  // finds no NUL, is clamped to the size and adds "", after which start is 3 and the loop ends.
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    arguments.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  // The loop turns an empty input into one empty argument; clearing it lets the parser also see no
  // arguments at all.
  if (size == 0) arguments.clear();

  StringWriter output;
  base::FlagSet flags("corvel-mcpd-plugin", output);
  flags.addText("address", "", "gRPC address (socket path for unix, host:port for tcp)");
  flags.addText("network", "unix", "Network type (unix or tcp)");
  flags.addBoolean("version", false, "Print version and exit");
  flags.addBoolean("v", true, "one letter");
  const std::string usage = flags.usage();

  const std::optional<std::string> failure = flags.parse(arguments);
  if (!failure) {
    check(output.text.empty());
    const auto& rest = flags.positional();
    check(rest.size() <= arguments.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // Positional arguments must be the unchanged tail of the input: with 5 arguments and 2 left
      // over, rest[0] has to equal arguments[3].
      check(rest[i] == arguments[arguments.size() - rest.size() + i]);
    }
    if (!rest.empty()) {
      const std::string& first = rest.front();
      // Parsing may stop only after "--" or before an argument that is not a flag, a lone "-"
      // included. The size test comes first because with nothing consumed the index would wrap
      // below zero.
      const bool endedByDashes =
          rest.size() < arguments.size() && arguments[arguments.size() - rest.size() - 1] == "--";
      check(endedByDashes || first.size() < 2 || first[0] != '-');
    }
    return 0;
  }

  const std::string& message = *failure;
  if (message == "flag: help requested") {
    check(output.text == usage);
    return 0;
  }
  check(output.text == message + "\n" + usage);
  constexpr std::string_view kBadSyntax = "bad flag syntax: ";
  constexpr std::string_view kUndefined = "flag provided but not defined: -";
  constexpr std::string_view kNeedsArgument = "flag needs an argument: -";
  constexpr std::string_view kBadBoolean = "invalid boolean value \"";
  if (startsWith(message, kBadSyntax)) {
    const std::string_view argument = std::string_view(message).substr(kBadSyntax.size());
    check(startsWith(argument, "-"));
  } else if (startsWith(message, kUndefined)) {
    const std::string_view name = std::string_view(message).substr(kUndefined.size());
    // `h` and `help` are not registered, yet must not be reported as undefined, since the help
    // message answers them.
    check(!name.empty() && name != "address" && name != "network" && name != "version" &&
          name != "v" && name != "h" && name != "help");
  } else if (startsWith(message, kNeedsArgument)) {
    check(isOneOf(std::string_view(message).substr(kNeedsArgument.size()), "address", "network"));
    check(!arguments.empty());
  } else {
    // What is left must be a boolean flag given an unreadable value, such as -v=x.
    check(startsWith(message, kBadBoolean));
    check(message.ends_with("\" for -version: parse error") ||
          message.ends_with("\" for -v: parse error"));
  }
  return 0;
}
