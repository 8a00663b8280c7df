/*
 * Checks how a request target is split and validated: the path is taken out of a target or the
 * target is refused, control bytes are found, and IPv6 text is recognised. The path rules and the
 * address forms are pinned by hand-written tables. The control byte scan is run over a full grid
 * of values, lengths and positions. Outside Windows, random strings are also judged by inet_pton,
 * so the address parser is held to a second implementation as well as to the tables.
 */
#include "base/request_target.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <arpa/inet.h>
#endif

namespace {

using namespace std::string_literals;

struct TargetCase {
  std::string target;
  std::optional<std::string> path;  // nullopt: refused
};

// Holds no value, so it compares equal only to another refusal and never to an accepted empty
// path.
const std::optional<std::string> kRefused;

TEST(RequestTargetPath, FindsThePathComponentAsWritten) {
  // The path ends at the first '?', so "/a?b?c" gives "/a", while '#', escapes and dot segments
  // stay as written. A control byte refuses the target even when it comes after the '?'. "h:8090"
  // is accepted with an empty path because "h" reads as a scheme, not as a host with a port. The
  // target ending in a zero byte is built from a std::string, since a plain literal would be cut
  // off at that byte.
  const std::vector<TargetCase> cases = {
      // Origin form.
      {"/a/b", "/a/b"},
      {"/", "/"},
      {"/a?q=1", "/a"},
      {"/a?", "/a"},
      {"/a?b?c", "/a"},
      {"/a#b", "/a#b"},
      {"/a%5Fb/./../", "/a%5Fb/./../"},
      {"//h/p", "//h/p"},
      {"", kRefused},
      {"?q", kRefused},
      {"a/b", kRefused},
      {"a/b:c", kRefused},
      {"*", kRefused},
      {":/a", kRefused},
      {"/a\tb", kRefused},
      {"/a?\x7f", kRefused},
      {"/a?"s + '\0', kRefused},
      // Scheme without authority.
      {"http:/p", "/p"},
      {"HtTp:/p?x", "/p"},
      {"x-y.z+1:/p", "/p"},
      {"http:p", ""},
      {"x:", ""},
      {"h:8090", ""},
      {"1http:/p", kRefused},
      // Authority.
      {"http://h/p?x", "/p"},
      {"http://h", ""},
      {"http://h?/p", ""},
      {"http:///p", "/p"},
      {"http://@/p", "/p"},
      {"http://h\n/p", kRefused},
      {"http://h#/p", kRefused},
      // User information.
      {"http://u:p@h/p", "/p"},
      {"http://a@b@h/p", "/p"},
      {"http://u%41@h/p", "/p"},
      {"http://-._~!$&'()*+,;=:@h/p", "/p"},
      {"http://u%4@h/p", kRefused},
      {"http://u%zz@h/p", kRefused},
      {"http://u[@h/p", kRefused},
      {"http://u\xc3\xa9@h/p", kRefused},
      // Host bytes and escapes.
      {"http://\"!$&'()*+,-.;<=>]_~/p", "/p"},
      {"http://\xc3\xa9/p", "/p"},
      {"http://h%25/p", "/p"},
      {"http://h%80%fF%c3%A9/p", "/p"},
      {"http://h%7f/p", kRefused},
      {"http://h%41/p", kRefused},
      {"http://h%8/p", kRefused},
      {"http://h%/p", kRefused},
      {"http://h{/p", kRefused},
      {"http://h /p", kRefused},
      {"http://h\\/p", kRefused},
      // Ports: the first ':' for http and https, the last one otherwise.
      {"http://h:/p", "/p"},
      {"http://h:80/p", "/p"},
      {"HTTPS://a:b/p", kRefused},
      {"http://a:b:80/p", kRefused},
      {"httpx://a:b:80/p", "/p"},
      {"ws://a:b:8x/p", kRefused},
      {"ws://a:/p", "/p"},
      // Brackets.
      {"http://[::1]/p", "/p"},
      {"http://[::1]:/p", "/p"},
      {"http://[::1]:80/p", "/p"},
      {"http://u@[::1]:80/p", "/p"},
      {"http://[::1]x/p", kRefused},
      {"http://[::1]:8x/p", kRefused},
      {"http://[::1]:80:80/p", kRefused},
      {"http://x[::1]/p", kRefused},
      {"http://[[::1]/p", kRefused},
      {"http://[::1]]/p", kRefused},
      {"http://[::1/p", kRefused},
      {"http://[]/p", kRefused},
      {"http://[1.2.3.4]/p", kRefused},
      // Zones.
      {"http://[fe80::1%25en0]/p", "/p"},
      {"http://[fe80::1%25en%250]/p", "/p"},
      {"http://[fe80::1%25a%20b%41%2a]/p", "/p"},
      {"http://[fe80::1%25\xc3\xa9]/p", "/p"},
      {"http://[fe80::1%25%25]/p", "/p"},
      {"http://[fe80::1%25]/p", kRefused},
      {"http://[fe80::1%en0]/p", kRefused},
      {"http://[fe80::1%25a%2F]/p", kRefused},
      {"http://[fe80::1%25a%C3%A9]/p", kRefused},
      {"http://[fe80::1%25a%zz]/p", kRefused},
      {"http://[fe80::1%25a%2]/p", kRefused},
      {"http://[fe80::1%25a b]/p", kRefused},
      {"http://[fe80::1%25a{]/p", kRefused},
      {"http://[fe80::1%25a[]/p", kRefused},
      {"http://[1.2.3.4%25x]/p", kRefused},
  };
  for (const TargetCase& c : cases) {
    // Compares text, or the absence of a value on both sides. PrintToString escapes unprintable
    // bytes, so a failing case can be recognised in the output.
    EXPECT_EQ(base::requestTargetPath(c.target), c.path) << testing::PrintToString(c.target);
  }
}

TEST(RequestTargetPath, ResultIsAViewIntoTheTarget) {
  // Kept in a named variable because the returned view points into it and must not outlive it.
  const std::string target = "http://h/p?q";
  const std::optional<std::string_view> path = base::requestTargetPath(target);
  // Stops the test here on a refusal, as the lines below dereference the result.
  ASSERT_TRUE(path);
  EXPECT_EQ(path->data(), target.data() + 8);
  EXPECT_EQ(path->size(), 2U);
}

// The scan reads whole words, so every byte value is tried at every offset of a few words.
TEST(HasControlByte, FindsControlBytesAtEveryPosition) {
  for (int value = 0; value < 0x100; ++value) {
    const bool control = value < 0x20 || value == 0x7F;
    // With 8-byte words, lengths up to 20 cover texts shorter than a word, exact multiples, and
    // two words with a tail of four bytes.
    for (std::size_t length = 1; length <= 20; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        // The filler is not a control byte, so the single replaced byte alone decides the answer.
        std::string text(length, 'a');
        text[at] = static_cast<char>(value);
        EXPECT_EQ(base::hasControlByte(text), control) << value << " at " << at << " of " << length;
      }
    }
  }
  // Neighbours of the control bytes, and high bytes that could borrow, never count.
  EXPECT_FALSE(base::hasControlByte("\x20\x7e\x80\x9f\xa0\xff\x21\x20\xff\x80 ~"));
  EXPECT_FALSE(base::hasControlByte(""));
}

TEST(Ipv6Address, AcceptsTheTextFormsOfAddresses) {
  // "::" may stand for just one group, as in "1:2:3:4:5:6:7::". A dotted IPv4 tail counts as two
  // groups, so six groups before it make a full address.
  for (const char* text :
       {"::", "::1", "1::", "1:2:3:4:5:6:7:8", "2001:DB8:0:0:8:800:200C:417A",
        "2001:db8::8:800:200c:417a", "FF01::101", "0:0:0:0:0:0:0:0",
        "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1::8", "abcd:ef01::0000", "::ffff:1.2.3.4",
        "::13.1.68.3", "1:2:3:4:5:6:1.2.3.4", "::ffff:255.255.255.255", "1::0.0.0.0"}) {
    EXPECT_TRUE(base::isIpv6Address(text)) << text;
  }
}

TEST(Ipv6Address, RefusesEverythingElse) {
  // Eight groups leave nothing for "::" to stand for, and seven groups plus an IPv4 tail would
  // make nine. Brackets and zones are refused here although requestTargetPath accepts them around
  // an address.
  for (const char* text : {"",
                           ":",
                           ":::",
                           "1",
                           "1:2:3:4:5:6:7",
                           "1:2:3:4:5:6:7:8:9",
                           "1:2:3:4:5:6:7:8::",
                           "::1:2:3:4:5:6:7:8",
                           "1::2::3",
                           "::1::",
                           "12345::",
                           "1:2:3:4:5:6:7:12345",
                           ":1::",
                           "1::2:",
                           "1:",
                           ":1:2:3:4:5:6:7:8",
                           "g::",
                           "::1 ",
                           " ::1",
                           "[::1]",
                           "::1%25en0",
                           "1.2.3.4",
                           "::1.2.3.4:1",
                           "1.2.3.4::",
                           "::ffff:1.2.3.256",
                           "::ffff:01.2.3.4",
                           "::ffff:1.2.3",
                           "::ffff:1.2.3.4.5",
                           "::ffff:1..3.4",
                           "::ffff:1.2.3.",
                           "::ffff:a.2.3.4",
                           "1:2:3:4:5:6:7:1.2.3.4",
                           "1:2:3:4:5:6:7:8:1.2.3.4",
                           "::ffff:1.2.3.4::"}) {
    EXPECT_FALSE(base::isIpv6Address(text)) << text;
  }
}

#if !defined(_WIN32)
// The C library's parser is an independent reading of the same forms; it refuses leading zeros
// in the IPv4 part, as ours does.
TEST(Ipv6Address, AgreesWithTheSystemParser) {
  // The fixed seed gives the same sequence on every run, so a mismatch can be reproduced.
  std::mt19937 random(4291);
  // ":" is listed three times to make separators likelier. "01" and "256" are valid as hex groups
  // but not as IPv4 parts, so the right answer depends on where they land.
  const std::vector<std::string> tokens = {"0", "1", "ab", "fff", "FFFF",    "12345", "g",  ":",
                                           ":", ":", "::", ".",   "1.2.3.4", "255",   "01", "256"};
  int accepted = 0;
  for (int n = 0; n < 50000; ++n) {
    std::string text;
    // Gives 0 to 17 tokens: the empty text is included, and a full address of eight groups and
    // seven colons needs 15.
    const std::size_t count = random() % 18;
    for (std::size_t i = 0; i < count; ++i)
      text += tokens[random() % tokens.size()];
    in6_addr address{};
    // inet_pton returns 1 only for a valid address; 0 means malformed text and -1 an unsupported
    // family.
    const bool expected = inet_pton(AF_INET6, text.c_str(), &address) == 1;
    EXPECT_EQ(base::isIpv6Address(text), expected) << text;
    accepted += expected ? 1 : 0;
  }
  // Guards the sample itself: if nearly all strings were invalid, a parser that refused everything
  // would almost pass.
  EXPECT_GT(accepted, 500);
}
#endif

}  // namespace
