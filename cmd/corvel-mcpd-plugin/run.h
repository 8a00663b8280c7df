// The program from its command line to its exit status.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/writer.h"

namespace plugin {

// The version text fixed when the program is built.
extern const std::string_view kVersion;

// Parses and checks the command line (without the program name), then either writes the version
// line to `out` or serves until a graceful stop. `err` receives the flag parser's output and the
// audit lines. Returns the failure's text, or nullopt after a normal end.
[[nodiscard]] std::optional<std::string> run(std::span<const std::string_view> args,
                                             base::Writer& out, base::Writer& err);

}  // namespace plugin
