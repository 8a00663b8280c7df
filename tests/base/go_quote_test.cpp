#include "base/go_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Quoted, EscapesLikeTheFlagParserAndStatusMessages) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {"yes", R"("yes")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x1b\x7f"s, R"("\x00\x1b\x7f")"},
      {"\xff\xc3", R"("\xff\xc3")"},             // bytes that are not UTF-8
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},      // printable: unchanged
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},      // U+FFFD itself is printable
      {"\xc2\xa0", R"("\u00a0")"},               // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},   // a format character above U+FFFF
      {"/mozilla.mcpd.plugins.v1.Plugin/Stop", R"("/mozilla.mcpd.plugins.v1.Plugin/Stop")"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::quoted(c.text), c.expected) << c.expected;
}

}  // namespace
