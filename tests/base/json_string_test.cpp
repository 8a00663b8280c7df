#include "base/json_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct EscapeCase {
  std::string text;
  std::string expected;  // the whole JSON string, quotes included
};

TEST(JsonString, EscapesExactlyTheListedBytes) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<EscapeCase> cases = {
      {"", R"("")"},
      {"v2.3.0", R"("v2.3.0")"},
      {"a/b\x7f~", "\"a/b\x7f~\""},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x00\x01\x0b\x1b\x1f "s, R"("\u0000\u0001\u000b\u001b\u001f ")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      // Neighbours of U+2028 and U+2029, and other valid characters, stay as they are.
      {"\xe2\x80\xa7\xe2\x80\xaa\xc3\xa9\xef\xbf\xbd\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
       "\"\xe2\x80\xa7\xe2\x80\xaa\xc3\xa9\xef\xbf\xbd\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\""},
      // One replacement character per byte that belongs to no well-formed sequence.
      {"\x80", "\"" + fffd + "\""},
      {"a\xc3", "\"a" + fffd + "\""},
      {"\xe2\x82", "\"" + fffd + fffd + "\""},
      {"\xe2\x82(", "\"" + fffd + fffd + "(\""},
      {"\xf0\x9f\x98", "\"" + fffd + fffd + fffd + "\""},
      {"\xc0\xaf", "\"" + fffd + fffd + "\""},
      {"\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\""},
      {"\xf4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
      {"\xf5\xff<", "\"" + fffd + fffd + "\\u003c\""},
      {"\xe2\x80\xa8\xe2\x80", "\"\\u2028" + fffd + fffd + "\""},
  };
  for (const EscapeCase& c : cases) {
    std::string out = "prefix";
    base::appendJsonString(out, c.text);
    EXPECT_EQ(out, "prefix" + c.expected) << testing::PrintToString(c.text);
    EXPECT_EQ(base::jsonStringSize(c.text), c.expected.size()) << testing::PrintToString(c.text);
  }
}

TEST(JsonString, EveryAsciiByteHasOneFixedForm) {
  // Only the bytes listed above change; all other ASCII bytes pass through.
  for (int byte = 0; byte < 0x80; ++byte) {
    const std::string text(1, static_cast<char>(byte));
    std::string out;
    base::appendJsonString(out, text);
    const bool escaped =
        byte < 0x20 || byte == '"' || byte == '\\' || byte == '<' || byte == '>' || byte == '&';
    EXPECT_EQ(out == "\"" + text + "\"", !escaped) << byte;
    EXPECT_EQ(base::isJsonPlain(text), !escaped) << byte;
    if (escaped) {
      EXPECT_EQ(out[1], '\\') << byte;
    }
  }
}

// A byte from 0x80 on is judged as part of a UTF-8 sequence: never plain on its own.
TEST(JsonString, NoByteFrom0x80OnIsPlain) {
  for (int byte = 0x80; byte < 0x100; ++byte)
    EXPECT_FALSE(base::isJsonPlain(std::string("ab") + static_cast<char>(byte))) << byte;
  EXPECT_TRUE(base::isJsonPlain("corvel_status"));
  EXPECT_TRUE(base::isJsonPlain(""));
}

}  // namespace
