// A command-line flag set with a fixed syntax, fixed messages and a fixed usage layout, so that
// what the user sees on a refused command line is the same byte for byte on every platform.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer.h"

namespace base {

class FlagSet {
 public:
  // `name` heads the usage text; messages and usage text go to `output`, which must outlive the
  // flag set.
  FlagSet(std::string name, Writer& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Register a flag before parsing. A name that is empty, begins with "-", contains "=" or is
  // already registered is refused (false) and nothing changes.
  bool addText(std::string name, std::string defaultValue, std::string usage);
  bool addBoolean(std::string name, bool defaultValue, std::string usage);

  // Parses the arguments (without the program name). On success returns nothing; on failure it
  // has written its message line and the usage text (for help only the usage text) to the output
  // and returns the failure's text.
  [[nodiscard]] std::optional<std::string> parse(std::span<const std::string_view> arguments);
  [[nodiscard]] std::optional<std::string> parse(std::span<const std::string> arguments);

  // Current values: the default until an occurrence on the command line sets them. A name that is
  // not registered with that kind gives the empty text / false.
  [[nodiscard]] std::string_view text(std::string_view name) const;
  [[nodiscard]] bool boolean(std::string_view name) const;

  // The arguments left after the flags.
  [[nodiscard]] const std::vector<std::string>& positional() const { return positional_; }

  // The usage text: the heading, then one entry per flag in byte order of the names.
  [[nodiscard]] std::string usage() const;

 private:
  enum class Kind { text, boolean };
  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    std::string defaultText;  // text flags
    bool defaultBoolean;      // boolean flags
    std::string textValue;
    bool booleanValue;
  };

  bool add(Flag flag);
  [[nodiscard]] const Flag* find(std::string_view name) const;
  [[nodiscard]] Flag* find(std::string_view name);
  std::string fail(std::string message);

  std::string name_;
  Writer& output_;
  std::vector<Flag> flags_;  // kept sorted by name
  std::vector<std::string> positional_;
};

}  // namespace base
