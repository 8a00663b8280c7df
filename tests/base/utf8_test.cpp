#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Utf8, AcceptsWellFormedSequences) {
  for (const std::string& text : {""s, "plain ascii"s, "\x00\x7f"s, "\xc2\x80"s, "\xdf\xbf"s,
                                  "\xe0\xa0\x80"s, "\xed\x9f\xbf"s, "\xee\x80\x80"s,
                                  "\xef\xbf\xbd"s, "\xf0\x90\x80\x80"s, "\xf4\x8f\xbf\xbf"s}) {
    EXPECT_TRUE(base::isValidUtf8(text)) << testing::PrintToString(text);
  }
}

TEST(Utf8, RefusesIllFormedSequences) {
  for (const std::string& text : {
           "\x80"s,              // stray continuation byte
           "\xc0\x80"s,          // overlong NUL
           "\xc1\xbf"s,          // overlong
           "\xe0\x9f\xbf"s,      // overlong three-byte form
           "\xed\xa0\x80"s,      // surrogate U+D800
           "\xf0\x8f\xbf\xbf"s,  // overlong four-byte form
           "\xf4\x90\x80\x80"s,  // above U+10FFFF
           "\xf5\x80\x80\x80"s, "\xff"s,
           "\xe2\x82"s,  // truncated
           "a\xc3"s,     // truncated at the end
           "\xc3\x28"s,  // bad continuation
       }) {
    EXPECT_FALSE(base::isValidUtf8(text)) << testing::PrintToString(text);
  }
}

// Wherever a sequence sits in a run of ASCII, it is judged as it is alone.
TEST(Utf8, JudgesSequencesAnywhereInLongAsciiRuns) {
  for (std::size_t at = 0; at <= 20; ++at) {
    const auto within = [at](const std::string& sequence) {
      return std::string(at, 'a') + sequence + std::string(20 - at, 'b');
    };
    EXPECT_TRUE(base::isValidUtf8(within("\xc3\xa9"))) << at;
    EXPECT_TRUE(base::isValidUtf8(within("\xf0\x90\x80\x80"))) << at;
    EXPECT_FALSE(base::isValidUtf8(within("\xff"))) << at;
    EXPECT_FALSE(base::isValidUtf8(within("\xed\xa0\x80"))) << at;
    EXPECT_FALSE(base::isValidUtf8(std::string(at, 'a') + "\xe2\x82")) << at;  // cut at the end
  }
}

// The pass goes on after each sequence: what follows one, near or a few words on, is judged too.
TEST(Utf8, JudgesWhatFollowsASequence) {
  for (std::size_t gap = 0; gap <= 40; ++gap) {
    const std::string after = "\xe2\x82\xac" + std::string(gap, 'a');
    EXPECT_TRUE(base::isValidUtf8(after + "\xc3\xa9" + "z")) << gap;
    EXPECT_FALSE(base::isValidUtf8(after + "\xff" + "z")) << gap;
    EXPECT_FALSE(base::isValidUtf8(after + "\x80")) << gap;
    EXPECT_FALSE(base::isValidUtf8(after + "\xf0\x90\x80")) << gap;  // cut at the end
  }
}

// Short texts, whose bytes are judged in fewer than eight at a time.
TEST(Utf8, JudgesEveryByteOfShortTexts) {
  for (std::size_t length = 1; length <= 9; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      std::string text(length, 'a');
      text[at] = '\xff';
      EXPECT_FALSE(base::isValidUtf8(text)) << at << " of " << length;
      text[at] = '\x7f';
      EXPECT_TRUE(base::isValidUtf8(text)) << at << " of " << length;
    }
  }
  EXPECT_TRUE(base::isValidUtf8(""));
}

TEST(Utf8, StepsOverOneByteOnIllFormedInput) {
  const base::Utf8Step bad = base::decodeUtf8("\xe2\x82(");
  EXPECT_FALSE(bad.valid);
  EXPECT_EQ(bad.length, 1U);
  const base::Utf8Step euro = base::decodeUtf8("\xe2\x82\xac!");
  EXPECT_TRUE(euro.valid);
  EXPECT_EQ(euro.length, 3U);
  EXPECT_EQ(euro.codePoint, U'\u20ac');
}

}  // namespace
