/*
 * Checks the text forms of two gRPC header fields against tables of input and result:
 * percentEncode(), with and without a length limit, and parseGrpcTimeout().
 */
#include "rpc/grpc/wire_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::string_literals;

// The row with a NUL needs its s suffix: as a plain literal the text would end before that byte
// and "%00" would be missing.
TEST(GrpcMessage, PercentEncodesWhatAFieldValueCannotCarry) {
  const struct {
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

namespace {

// The limit counts encoded bytes, and an escape is kept whole or dropped: "%" becomes "%25", three
// bytes, so a limit of 2 leaves nothing.
TEST(GrpcMessage, CutShortBetweenCharacters) {
  const struct {
    std::string text;
    std::size_t max;
    std::string wire;
  } cases[] = {
      {"abcdef", 3, "abc"},   {"ab\xff", 4, "ab"},  // "%FF" does not fit whole
      {"ab\xff", 5, "ab%FF"},                       // it does
      {"a  b", 3, "a"},                             // no blank left at the end
      {"%", 2, ""},           {"abc", 3, "abc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rpc::percentEncode(c.text, c.max), c.wire) << c.wire;
}

TEST(WireText, GrpcTimeout) {
  EXPECT_EQ(rpc::parseGrpcTimeout("1S"), std::chrono::seconds(1));
  EXPECT_EQ(rpc::parseGrpcTimeout("99999999n"), std::chrono::nanoseconds(99999999));
  EXPECT_EQ(rpc::parseGrpcTimeout("5m"), std::chrono::milliseconds(5));
  EXPECT_EQ(rpc::parseGrpcTimeout("7u"), std::chrono::microseconds(7));
  EXPECT_EQ(rpc::parseGrpcTimeout("2M"), std::chrono::minutes(2));
  // That is about 3.6e20 nanoseconds, more than 64 bits hold, so only a lower bound is asked for.
  EXPECT_GT(*rpc::parseGrpcTimeout("99999999H"), std::chrono::hours(24 * 365));
  for (const char* bad : {"", "S", "1", "1s", "1 S", "+1S", "123456789S", "1.5S"})
    EXPECT_FALSE(rpc::parseGrpcTimeout(bad)) << bad;
}

}  // namespace
