/*
 * Keeps text and boolean flags in a vector ordered by name and reads a command line against it.
 * Both registration calls go through add, which maintains the order that the binary search in find
 * depends on and that usage follows. Parsing walks the arguments from left to right, writes values
 * straight into their flags and stops at the first argument that is no flag; what remains becomes
 * the positional list. Errors leave through fail, which writes the message and the usage text,
 * while a help request writes the usage alone. Flags must be registered before parsing, since an
 * unknown name is an error.
 */
#include "base/flag_set.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/go_quote.h"

namespace base {
namespace {

// Compares whole spellings exactly, so "tRUE", "yes" and the empty text give nullopt, which parse
// turns into an error.
std::optional<bool> parseBoolean(std::string_view value) {
  constexpr std::array<std::string_view, 6> kTrueForms = {"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::array<std::string_view, 6> kFalseForms = {"0",     "f",     "F",
                                                           "FALSE", "false", "False"};
  if (std::find(kTrueForms.begin(), kTrueForms.end(), value) != kTrueForms.end()) {
    return true;
  }
  if (std::find(kFalseForms.begin(), kFalseForms.end(), value) != kFalseForms.end()) {
    return false;
  }
  return std::nullopt;
}

std::vector<std::string_view> views(std::span<const std::string> arguments) {
  return {arguments.begin(), arguments.end()};
}

}  // namespace

FlagSet::FlagSet(std::string name, Writer& output) : name_(std::move(name)), output_(output) {}

bool FlagSet::addText(std::string name, std::string defaultValue, std::string usage) {
  // Copied before defaultValue is moved away below: the flag keeps the default for the usage text
  // apart from the current value, which parse may overwrite.
  std::string value = defaultValue;
  return add({std::move(name), Kind::text, std::move(usage), std::move(defaultValue), false,
              std::move(value), false});
}

bool FlagSet::addBoolean(std::string name, bool defaultValue, std::string usage) {
  return add(
      {std::move(name), Kind::boolean, std::move(usage), {}, defaultValue, {}, defaultValue});
}

bool FlagSet::add(Flag flag) {
  // Such names could never be reached by the parser.
  if (flag.name.empty() || flag.name.front() == '-' || flag.name.find('=') != std::string::npos) {
    return false;
  }
  // The first name not less than the new one is the only place a duplicate can stand, and also the
  // spot where inserting keeps the order.
  const auto at = std::lower_bound(flags_.begin(), flags_.end(), flag.name,
                                   [](const Flag& f, const std::string& n) { return f.name < n; });
  if (at != flags_.end() && at->name == flag.name) {
    return false;
  }
  flags_.insert(at, std::move(flag));
  return true;
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  const auto at = std::lower_bound(flags_.begin(), flags_.end(), name,
                                   [](const Flag& f, std::string_view n) { return f.name < n; });
  return at != flags_.end() && at->name == name ? &*at : nullptr;
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  return const_cast<Flag*>(std::as_const(*this).find(name));
}

// The view points at the flag's stored text, so it must not be kept across a later registration or
// a parse that sets the flag.
std::string_view FlagSet::text(std::string_view name) const {
  const Flag* flag = find(name);
  return flag != nullptr && flag->kind == Kind::text ? std::string_view(flag->textValue)
                                                     : std::string_view();
}

bool FlagSet::boolean(std::string_view name) const {
  const Flag* flag = find(name);
  return flag != nullptr && flag->kind == Kind::boolean && flag->booleanValue;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag& flag : flags_) {
    // Marks where the entry begins so that its head can be measured: "  -v" is 4 bytes and gets a
    // tab, "  -ab" is 5 and gets a new line.
    const std::size_t entryStart = out.size();
    out += "  -";
    out += flag.name;
    if (flag.kind == Kind::text) {
      out += " string";
    }
    // Only a one-letter boolean flag is short enough to keep its usage on the same line.
    out += out.size() - entryStart <= 4 ? "\t" : "\n    \t";
    for (const char c : flag.usage) {
      out += c;
      if (c == '\n') {
        out += "    \t";
      }
    }
    if (flag.kind == Kind::text && !flag.defaultText.empty()) {
      out += " (default " + quoted(flag.defaultText) + ")";
    } else if (flag.kind == Kind::boolean && flag.defaultBoolean) {
      out += " (default true)";
    }
    out += '\n';
  }
  return out;
}

std::string FlagSet::fail(std::string message) {
  // The output's failures cannot change the outcome: the parse has failed either way.
  (void)output_.write(message + "\n");
  (void)output_.write(usage());
  return message;
}

std::optional<std::string> FlagSet::parse(std::span<const std::string> arguments) {
  const std::vector<std::string_view> all = views(arguments);
  return parse(std::span<const std::string_view>(all));
}

std::optional<std::string> FlagSet::parse(std::span<const std::string_view> arguments) {
  // Cleared first, so a failed parse leaves no positional arguments; flag values set before the
  // failure, or by an earlier parse, stay.
  positional_.clear();
  std::size_t next = 0;
  while (next < arguments.size()) {
    const std::string_view argument = arguments[next];
    // An empty argument or a lone "-" is positional and ends the flags; the size check also
    // guarantees that namePart has a first byte.
    if (argument.size() < 2 || argument.front() != '-') {
      break;
    }
    std::string_view namePart = argument.substr(1);
    if (namePart.front() == '-') {
      if (argument.size() == 2) {  // "--" ends the flags and is dropped
        ++next;
        break;
      }
      namePart.remove_prefix(1);
    }
    if (namePart.empty() || namePart.front() == '-' || namePart.front() == '=') {
      return fail("bad flag syntax: " + std::string(argument));
    }
    ++next;

    std::string_view name = namePart;
    std::optional<std::string_view> value;
    // Only the first '=' splits: "-a=b=c" gives the value "b=c", and "-a=" gives an empty value,
    // which is not the same as none.
    if (const std::size_t equals = namePart.find('=', 1); equals != std::string_view::npos) {
      name = namePart.substr(0, equals);
      value = namePart.substr(equals + 1);
    }

    Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when the lookup fails, so a registered flag named help or h takes precedence.
      if (name == "help" || name == "h") {
        (void)output_.write(usage());
        return "flag: help requested";
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    if (flag->kind == Kind::boolean) {
      if (!value) {
        // A boolean flag never takes the next argument as its value.
        flag->booleanValue = true;
        continue;
      }
      const std::optional<bool> parsed = parseBoolean(*value);
      if (!parsed) {
        return fail("invalid boolean value " + quoted(*value) + " for -" + std::string(name) +
                    ": parse error");
      }
      flag->booleanValue = *parsed;
      continue;
    }

    if (!value) {
      // A text flag takes the next argument whatever it looks like, "--" included.
      if (next == arguments.size()) {
        return fail("flag needs an argument: -" + std::string(name));
      }
      value = arguments[next++];
    }
    flag->textValue = std::string(*value);
  }
  positional_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
  return std::nullopt;
}

}  // namespace base
