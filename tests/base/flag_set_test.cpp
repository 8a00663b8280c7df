/*
 * Checks command-line parsing through base::FlagSet: flags are registered with a name, a default
 * and a help text, parse() takes the arguments, and the values are read back by name. parse()
 * returns nullopt on success and otherwise the failure text, while what the user would see goes to
 * the writer given at construction. The tests compare both channels, using a StringWriter to
 * capture the output. Tables of cases cover accepted and refused command lines, and the later
 * tests cover usage layout, registration, help flags and a failing writer.
 */
#include "base/flag_set.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/base/string_writer.h"

namespace {

using namespace std::string_literals;

using base::test::StringWriter;

// Flags appear sorted by name. Only network shows a default, since an empty text and a false
// boolean are left out.
const std::string kProgramUsage =
    "Usage of corvel-mcpd-plugin:\n"
    "  -address string\n"
    "    \tgRPC address (socket path for unix, host:port for tcp)\n"
    "  -network string\n"
    "    \tNetwork type (unix or tcp) (default \"unix\")\n"
    "  -version\n"
    "    \tPrint version and exit\n";

// The program's own flags, registered in an order other than the one the usage text shows.
struct ProgramFlags {
  // Declared before the flag set, which writes to it during parse(): members are built in this
  // order and destroyed in reverse, so the writer exists for the set's whole life.
  StringWriter output;
  base::FlagSet flags{"corvel-mcpd-plugin", output};
  ProgramFlags() {
    EXPECT_TRUE(flags.addBoolean("version", false, "Print version and exit"));
    EXPECT_TRUE(flags.addText("network", "unix", "Network type (unix or tcp)"));
    EXPECT_TRUE(
        flags.addText("address", "", "gRPC address (socket path for unix, host:port for tcp)"));
  }
};

// usage() only returns the text; the empty output shows that asking for it writes nothing.
TEST(FlagSet, UsageTextOfTheProgramsFlags) {
  ProgramFlags p;
  EXPECT_EQ(p.flags.usage(), kProgramUsage);
  EXPECT_EQ(p.output.text, "");
}

TEST(FlagSet, AcceptedCommandLines) {
  const struct {
    std::vector<std::string> arguments;
    std::string address;
    // The parser does not compare the value with the types named in the help text: "bogus" and
    // "TCP" come back unchanged.
    std::string network;
    // The last occurrence wins, so "-version" followed by "-version=F" ends as false.
    bool version;
    // Holds everything from the first argument that is not a flag, even if later ones look like
    // flags. A lone "-" and an empty argument end the flags and are kept; the first "--" ends them
    // and is dropped, so "--", "--" leaves one "--".
    std::vector<std::string> positional;
  } cases[] = {
      {{}, "", "unix", false, {}},
      {{"-version"}, "", "unix", true, {}},
      {{"--version"}, "", "unix", true, {}},
      {{"-version=true"}, "", "unix", true, {}},
      {{"--version=1"}, "", "unix", true, {}},
      {{"-version=TRUE"}, "", "unix", true, {}},
      {{"-version", "extra"}, "", "unix", true, {"extra"}},
      {{"-version", "-network", "bogus"}, "", "bogus", true, {}},
      // A boolean flag never takes the next argument: false ends the flags.
      {{"-version", "false"}, "", "unix", true, {"false"}},
      {{"-version", "-version=F"}, "", "unix", false, {}},
      {{"-version=false", "--address", "/tmp/p.sock", "--network", "unix"},
       "/tmp/p.sock",
       "unix",
       false,
       {}},
      {{"--address", "/tmp/p.sock"}, "/tmp/p.sock", "unix", false, {}},
      {{"-address=/tmp/p.sock", "-network=tcp"}, "/tmp/p.sock", "tcp", false, {}},
      // A text flag takes the next argument whatever it looks like.
      {{"--address", "--network", "unix"}, "--network", "unix", false, {"unix"}},
      {{"--address", "--"}, "--", "unix", false, {}},
      {{"-network", "-version"}, "", "-version", false, {}},
      {{"--address="}, "", "unix", false, {}},
      {{"-address=a=b"}, "a=b", "unix", false, {}},
      {{"--network=TCP"}, "", "TCP", false, {}},
      {{"--address", "/tmp/a.sock", "--address", "/tmp/b.sock"}, "/tmp/b.sock", "unix", false, {}},
      {{"--address", "/tmp/p.sock", "--"}, "/tmp/p.sock", "unix", false, {}},
      {{"--address", "/tmp/p.sock", "--", "extra"}, "/tmp/p.sock", "unix", false, {"extra"}},
      {{"--", "--address", "/tmp/p.sock"}, "", "unix", false, {"--address", "/tmp/p.sock"}},
      {{"--", "--"}, "", "unix", false, {"--"}},
      {{"-"}, "", "unix", false, {"-"}},
      {{"-", "-version"}, "", "unix", false, {"-", "-version"}},
      {{"extra", "-version"}, "", "unix", false, {"extra", "-version"}},
      {{""s, "-version"}, "", "unix", false, {""s, "-version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    // A new set for each case, since parsed values stay in the set and would otherwise show up in
    // the next case.
    ProgramFlags p;
    EXPECT_EQ(p.flags.parse(c.arguments), std::nullopt);
    EXPECT_EQ(p.flags.text("address"), c.address);
    EXPECT_EQ(p.flags.text("network"), c.network);
    EXPECT_EQ(p.flags.boolean("version"), c.version);
    EXPECT_EQ(p.flags.positional(), c.positional);
    EXPECT_EQ(p.output.text, "");
  }
}

TEST(FlagSet, RefusedCommandLinesWriteTheMessageThenTheUsage) {
  const struct {
    std::vector<std::string> arguments;
    std::string failure;
  } cases[] = {
      {{"-version", "-bogus"}, "flag provided but not defined: -bogus"},
      // Names are case-sensitive, and the message always shows one dash.
      {{"--Address", "x"}, "flag provided but not defined: -Address"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-help2"}, "flag provided but not defined: -help2"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"---address"}, "bad flag syntax: ---address"},
      {{"--address", "x", "---"}, "bad flag syntax: ---"},
      {{"--address"}, "flag needs an argument: -address"},
      {{"-version", "-network"}, "flag needs an argument: -network"},
      {{"-version=yes"}, R"(invalid boolean value "yes" for -version: parse error)"},
      {{"-version="}, R"(invalid boolean value "" for -version: parse error)"},
      {{"-version=tRUE"}, R"(invalid boolean value "tRUE" for -version: parse error)"},
      {{"-version= 1"}, R"(invalid boolean value " 1" for -version: parse error)"},
      {{"-version=\x01\xff\"\xc2\xa0"},
       R"(invalid boolean value "\x01\xff\"\u00a0" for -version: parse error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    ProgramFlags p;
    EXPECT_EQ(p.flags.parse(c.arguments), c.failure);
    // The output has the same message on a line of its own, followed by the full usage.
    EXPECT_EQ(p.output.text, c.failure + "\n" + kProgramUsage);
  }
}

// Help counts as a failure for the caller, but its message is returned only and not written. A
// value attached to the flag, as in "-help=x", is ignored, and parsing stops there, so the
// undefined "-bogus" after "-h" is not reported.
TEST(FlagSet, HelpWritesOnlyTheUsage) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"-h"},
                                             {"--h"},
                                             {"-help"},
                                             {"--help"},
                                             {"-help=x"},
                                             {"--h="},
                                             {"-version", "-h"},
                                             {"-h", "-bogus"}}) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    ProgramFlags p;
    EXPECT_EQ(p.flags.parse(arguments), "flag: help requested");
    EXPECT_EQ(p.output.text, kProgramUsage);
  }
}

// Names sort by byte value: Z (0x5a), ab, v, x, then the two-byte letter starting with 0xc3. A
// default is shown only when it is not empty or false, and a text default is quoted with its
// escapes.
TEST(FlagSet, UsageLayoutOfOtherFlags) {
  StringWriter output;
  base::FlagSet flags("tool", output);
  EXPECT_TRUE(flags.addBoolean("v", true, "verbose"));
  EXPECT_TRUE(flags.addBoolean("ab", false, "two letters"));
  // A line break in the help text continues on a new line with the same indent, and the default
  // follows the last line.
  EXPECT_TRUE(flags.addText("x", "say \"hi\"\n", "first line\nsecond line"));
  EXPECT_TRUE(flags.addText("Z", "", "upper case sorts first"));
  // Only a boolean whose name is one byte long gets its help on the same line, as "-v" does. This
  // name is one letter but two bytes, so its help moves to the next line.
  EXPECT_TRUE(flags.addBoolean("\xc3\xa9", false, "one letter, two bytes"));
  EXPECT_EQ(flags.usage(),
            "Usage of tool:\n"
            "  -Z string\n"
            "    \tupper case sorts first\n"
            "  -ab\n"
            "    \ttwo letters\n"
            "  -v\tverbose (default true)\n"
            "  -x string\n"
            "    \tfirst line\n"
            "    \tsecond line (default \"say \\\"hi\\\"\\n\")\n"
            "  -\xc3\xa9\n"
            "    \tone letter, two bytes\n");
}

TEST(FlagSet, RegistrationRefusesNamesTheParserCouldNotReach) {
  StringWriter output;
  base::FlagSet flags("tool", output);
  EXPECT_TRUE(flags.addText("name", "first", ""));
  // The refused duplicate differs in kind and default from the first, so the checks below would
  // notice if it had replaced it.
  EXPECT_FALSE(flags.addBoolean("name", true, ""));
  EXPECT_FALSE(flags.addText("", "", ""));
  // After a leading dash or with an "=" inside, a name would be read differently on the command
  // line: "-a=b" means flag a with value b.
  EXPECT_FALSE(flags.addText("-x", "", ""));
  EXPECT_FALSE(flags.addText("a=b", "", ""));
  EXPECT_EQ(flags.text("name"), "first");
  EXPECT_FALSE(flags.boolean("name"));  // wrong kind
  EXPECT_EQ(flags.text("missing"), "");
  // Refused names leave no trace in the usage. An empty help text still gets its indented line,
  // with the default after a space.
  EXPECT_EQ(flags.usage(), "Usage of tool:\n  -name string\n    \t (default \"first\")\n");
}

// Defining "h" takes over only that spelling: "-h" now sets the flag, while the undefined "-help"
// still asks for help. The output holds one usage text, from the second parse alone.
TEST(FlagSet, DefinedHelpFlagsAreOrdinaryFlags) {
  StringWriter output;
  base::FlagSet flags("tool", output);
  EXPECT_TRUE(flags.addBoolean("h", false, "hosts"));
  EXPECT_EQ(flags.parse(std::vector<std::string>{"-h"}), std::nullopt);
  EXPECT_TRUE(flags.boolean("h"));
  EXPECT_EQ(flags.parse(std::vector<std::string>{"-help"}), "flag: help requested");
  EXPECT_EQ(output.text, "Usage of tool:\n  -h\thosts\n");
}

// Every write fails here, yet parse() returns the same texts as with a working writer, so callers
// can rely on the result even when the output is closed.
TEST(FlagSet, OutputFailuresDoNotChangeTheResult) {
  struct BrokenWriter final : base::Writer {
    std::error_code write(std::string_view) override {
      return std::make_error_code(std::errc::broken_pipe);
    }
  } output;
  base::FlagSet flags("tool", output);
  EXPECT_EQ(flags.parse(std::vector<std::string>{"-x"}), "flag provided but not defined: -x");
  EXPECT_EQ(flags.parse(std::vector<std::string>{"-h"}), "flag: help requested");
}

}  // namespace
