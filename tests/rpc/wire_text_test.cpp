/*
 * Checks percentEncode byte by byte against fixed pairs, so é, two bytes in UTF-8, becomes %C3%A9.
 */
#include "rpc/wire_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(GrpcMessage, PercentEncodesWhatAFieldValueCannotCarry) {
  const struct {
    // A std::string with the s suffix carries the NUL that a plain literal would stop at.
    std::string text;
    std::string wire;
  } cases[] = {
      {"unknown service x", "unknown service x"},
      {"unknown service ", "unknown service%20"},  // no blank at the end of a field value
      {" a b ", "%20a b%20"},
      {"100%", "100%25"},
      {"\"quoted\" ~", "\"quoted\" ~"},
      {"caf\xc3\xa9\n\x7f\x00"s, "caf%C3%A9%0A%7F%00"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rpc::percentEncode(c.text), c.wire) << c.wire;
}

}  // namespace
