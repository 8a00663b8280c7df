/*
 * Runs tables of texts through the UTF-16 and UTF-8 conversions, which treat bad input
 * differently. Toward UTF-8 an unpaired surrogate is replaced and the rest still converts; toward
 * UTF-16 one ill-formed sequence refuses the whole text.
 */
#include "base/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Pair {
  const char* name;
  std::u16string utf16;
  std::string utf8;
};

// Both directions agree on every well-formed text: ASCII, each UTF-8 length, and a surrogate
// pair at either end of the supplementary planes.
TEST(Utf16, WellFormedTextsConvertBothWays) {
  const Pair cases[] = {
      {"empty", u"", ""},
      {"ascii", u"C:\\run\\p.sock", "C:\\run\\p.sock"},
      {"nul kept", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {"two bytes", u"\u00e9\u07ff", "\xc3\xa9\xdf\xbf"},
      {"three bytes", u"\u0800\u4e2d\ufffd\uffff",
       "\xe0\xa0\x80\xe4\xb8\xad\xef\xbf\xbd\xef\xbf\xbf"},
      {"first supplementary", u"\U00010000", "\xf0\x90\x80\x80"},
      {"emoji", u"x\U0001F600y", "x\xf0\x9f\x98\x80y"},
      {"last code point", u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
  };
  for (const Pair& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::utf16ToUtf8(c.utf16), c.utf8);
    // An empty optional equals no string, so refusing even the empty text would fail here.
    EXPECT_EQ(base::utf8ToUtf16(c.utf8), c.utf16);
  }
}

// Only the unpaired unit is replaced: in D83D D83D DE00 the first high becomes U+FFFD, while the
// second still pairs, 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
TEST(Utf16, UnpairedSurrogatesBecomeTheReplacementCharacter) {
  const std::string replacement = "\xef\xbf\xbd";
  const struct {
    const char* name;
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {"lone high at the end", {u'a', char16_t{0xD83D}}, "a" + replacement},
      {"lone low", {char16_t{0xDE00}, u'b'}, replacement + "b"},
      {"reversed pair", {char16_t{0xDE00}, char16_t{0xD83D}}, replacement + replacement},
      {"high before a letter", {char16_t{0xD83D}, u'c'}, replacement + "c"},
      {"two highs then a low",
       {char16_t{0xD83D}, char16_t{0xD83D}, char16_t{0xDE00}},
       replacement + "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::utf16ToUtf8(c.utf16), c.utf8);
  }
}

TEST(Utf16, IllFormedUtf8IsRefused) {
  // C0 AF is an overlong 0x2F, ED A0 80 encodes the surrogate U+D800, and F4 90 80 80 would be
  // 0x110000, one past the last code point.
  for (const char* text :
       {"\x80", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "ok\xe4\xb8"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(base::utf8ToUtf16(text), std::nullopt);
  }
}

}  // namespace
