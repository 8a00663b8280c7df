#include "base/go_quote.h"

#include <gtest/gtest.h>

#include <cstdint>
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
      {"\xff\xc3", R"("\xff\xc3")"},         // bytes that are not UTF-8
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},  // printable: unchanged
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
      {"\xc2\xa0", R"("\u00a0")"},           // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // a format character above U+FFFF
      {"/mozilla.mcpd.plugins.v1.Plugin/Stop", R"("/mozilla.mcpd.plugins.v1.Plugin/Stop")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::quoted(c.text), c.expected) << c.expected;
}

}  // namespace

namespace {

// Code points as UTF-8, so that the cases below read as code points.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(Quoted, EscapesWhatIsNotALetterMarkNumberPunctuationOrSymbol) {
  const struct {
    char32_t codePoint;
    std::string escaped;  // empty: the character stands as it is
  } cases[] = {
      {0x85, R"(\u0085)"},          // a C1 control character
      {0xA0, R"(\u00a0)"},          // space separators other than U+0020
      {0x3000, R"(\u3000)"},        //
      {0xAD, R"(\u00ad)"},          // format characters
      {0x200B, R"(\u200b)"},        //
      {0xFEFF, R"(\ufeff)"},        //
      {0x600, R"(\u0600)"},         //
      {0x1D173, R"(\U0001d173)"},   //
      {0x378, R"(\u0378)"},         // unassigned
      {0xFFFE, R"(\ufffe)"},        //
      {0x2FFFF, R"(\U0002ffff)"},   //
      {0x10FFFF, R"(\U0010ffff)"},  //
      {0xE000, R"(\ue000)"},        // private use
      {0xF0000, R"(\U000f0000)"},   //
      {0x10FFFD, R"(\U0010fffd)"},  //
      {0xA1, ""},                   // punctuation
      {0xAE, ""},                   // a symbol right after a format character
      {0x300, ""},                  // a combining mark
      {0xE0100, ""},                // a variation selector far above the BMP
      {0x1F600, ""},                // an emoji
      {0x20000, ""},                // ideographs at both ends of an extension block
      {0x2A6DF, ""},                //
      {0xFFFD, ""},                 //
  };
  for (const auto& c : cases) {
    const std::string text = utf8(c.codePoint);
    EXPECT_EQ(base::quoted("a" + text + "b"),
              "\"a" + (c.escaped.empty() ? text : c.escaped) + "b\"")
        << std::hex << static_cast<std::uint32_t>(c.codePoint);
  }
}

TEST(IsPrintable, EdgesOfTheTable) {
  for (const char32_t c : {0x20U, 0x7EU, 0xA1U, 0xACU, 0xAEU, 0x3134AU, 0xE01EFU}) {
    EXPECT_TRUE(base::isPrintable(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  for (const char32_t c : {0x0U, 0x1FU, 0x7FU, 0x9FU, 0xA0U, 0xADU, 0xD800U, 0xDFFFU, 0x3134BU,
                           0xE01F0U, 0x10FFFFU, 0x110000U, 0xFFFFFFFFU}) {
    EXPECT_FALSE(base::isPrintable(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
