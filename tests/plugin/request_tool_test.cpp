/*
 * Tests how a request is recognised as a call of a corvel tool. A table of requests goes through
 * plugin::requestTool, which answers with the tool's name or with an empty view; two smaller tests
 * pin down the answer for a null or empty request and that the name points into the request's own
 * path. The last test checks plugin::isToolName against RE2 running plugin::kToolNamePattern, on
 * handwritten names and on 20,000 generated ones. Requests hold views, so the strings they are
 * filled from have to stay alive while they are used.
 */
#include "cmd/corvel-mcpd-plugin/request_tool.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Spelled out instead of built on kPrefix, so that a change to plugin::kToolPathPrefix makes cases
// fail rather than moving both sides of the comparison together.
const std::string kStatusPath = "/api/v1/servers/corvel/tools/corvel_status";
// A string and not a view, so that the cases can join it to names with +. It is 29 bytes long, so
// substr(0, 28) takes off just the final slash.
const std::string kPrefix{plugin::kToolPathPrefix};

// One request and the answer it must give. Method and path decide whether there is a tool call at
// all; url and requestUri are the raw forms, which can only turn one down. An empty raw form sets
// no condition.
struct RecognitionCase {
  const char* what;
  // Strings rather than C strings, because many rows are joined at run time and one url ends in a
  // NUL byte, which a const char* would lose.
  std::string method;
  std::string path;
  std::string url;
  std::string requestUri;
  std::string expected;  // empty: no tool call
};

// A raw form that is not empty must lead to the very same path. Its query is cut off at the first
// question mark, so "?a=1" and even "?q#x" pass, whereas a hash with no question mark before it is
// refused. Nothing is unescaped or normalised: "corvel%5Fstatus" and "/./tools/" are refused
// although they would resolve to the same tool. Inside a query, blanks, high bytes and a broken
// escape such as "%zz" are let through, but tab, line feed, NUL and DEL refuse the request.
std::vector<RecognitionCase> recognitionCases() {
  const std::string tool = "corvel_status";
  // The longest name allowed: the 8 bytes of "corvel_a" and 63 more make 71. The row that adds one
  // more z has 72 bytes and expects no tool.
  const std::string name71 = "corvel_a" + std::string(63, 'z');
  return {
      // Method and path.
      {"plain call", "POST", kStatusPath, "", "", tool},
      {"method in lower case", "post", kStatusPath, "", "", ""},
      {"method with a trailing blank", "POST ", kStatusPath, "", "", ""},
      {"method with a leading blank", " POST", kStatusPath, "", "", ""},
      {"another method", "GET", kStatusPath, "", "", ""},
      {"empty method", "", kStatusPath, "", "", ""},
      {"prefix alone", "POST", kPrefix, "", "", ""},
      {"prefix without its last slash", "POST", kPrefix.substr(0, 28), "", "", ""},
      {"empty path", "POST", "", "", "", ""},
      {"trailing slash after the tool", "POST", kStatusPath + "/", "", "", ""},
      {"shortest tool name", "POST", kPrefix + "corvel_a", "", "", "corvel_a"},
      {"longest tool name", "POST", kPrefix + name71, "", "", name71},
      {"tool name one byte too long", "POST", kPrefix + name71 + "z", "", "", ""},
      {"upper case in the tool name", "POST", kPrefix + "corvel_Status", "", "", ""},
      {"upper case at the end", "POST", kPrefix + "corvel_statuS", "", "", ""},
      {"upper case in corvel_", "POST", kPrefix + "Corvel_status", "", "", ""},
      {"digit right after corvel_", "POST", kPrefix + "corvel_1status", "", "", ""},
      {"underscore right after corvel_", "POST", kPrefix + "corvel__status", "", "", ""},
      {"dash in the tool name", "POST", kPrefix + "corvel_sta-tus", "", "", ""},
      {"dot in the tool name", "POST", kPrefix + "corvel_sta.tus", "", "", ""},
      {"line feed after the tool name", "POST", kStatusPath + "\n", "", "", ""},
      {"digits and underscores later on", "POST", kPrefix + "corvel_a_0_9", "", "", "corvel_a_0_9"},
      {"prefix in another case", "POST", "/API/v1/servers/corvel/tools/corvel_status", "", "", ""},
      {"server name in another case", "POST", "/api/v1/servers/Corvel/tools/corvel_status", "", "",
       ""},
      {"two slashes before the tool", "POST", kPrefix + "/corvel_status", "", "", ""},
      {"another server", "POST", "/api/v1/servers/other/tools/corvel_status", "", "", ""},

      // Which raw forms must agree.
      {"both raw forms equal the path", "POST", kStatusPath, kStatusPath, kStatusPath, tool},
      {"request_uri alone", "POST", kStatusPath, "", kStatusPath, tool},
      {"url alone", "POST", kStatusPath, kStatusPath, "", tool},
      {"request_uri names another tool", "POST", kStatusPath, kStatusPath, kPrefix + "corvel_other",
       ""},
      {"url names another tool", "POST", kStatusPath, kPrefix + "corvel_other", kStatusPath, ""},
      {"request_uri disagrees, url empty", "POST", kStatusPath, "", "/api/v1/health", ""},

      // Queries, escapes and segments in a raw form.
      {"query", "POST", kStatusPath, kStatusPath + "?a=1", "", tool},
      {"lone question mark", "POST", kStatusPath, kStatusPath + "?", "", tool},
      {"two question marks", "POST", kStatusPath, kStatusPath + "??", "", tool},
      {"underscore escaped as %5F", "POST", kStatusPath, kPrefix + "corvel%5Fstatus", "", ""},
      {"underscore escaped as %5f", "POST", kStatusPath, kPrefix + "corvel%5fstatus", "", ""},
      {"slash before the tool escaped", "POST", kStatusPath,
       kPrefix.substr(0, 28) + "%2Fcorvel_status", "", ""},
      {"fragment", "POST", kStatusPath, kStatusPath + "#x", "", ""},
      {"lone hash", "POST", kStatusPath, kStatusPath + "#", "", ""},
      {"hash inside the query", "POST", kStatusPath, kStatusPath + "?q#x", "", tool},
      {"blank in the query", "POST", kStatusPath, kStatusPath + "?a b", "", tool},
      {"high bytes in the query", "POST", kStatusPath, kStatusPath + "?\x80\xff\xc3\xa9", "", tool},
      {"invalid escape in the query", "POST", kStatusPath, kStatusPath + "?%zz", "", tool},
      {"tab in the query", "POST", kStatusPath, kStatusPath + "?a\tb", "", ""},
      {"line feed in the query", "POST", kStatusPath, kStatusPath + "?a\n", "", ""},
      {"NUL in the query", "POST", kStatusPath, kStatusPath + "?a"s + '\0', "", ""},
      {"DEL in the query", "POST", kStatusPath, kStatusPath + "?\x7f", "", ""},
      {"line feed in the path of the raw form", "POST", kStatusPath, "\n" + kStatusPath, "", ""},
      {"DEL in request_uri", "POST", kStatusPath, "", kStatusPath + "\x7f", ""},
      {"dot segment", "POST", kStatusPath, "/api/v1/servers/corvel/./tools/corvel_status", "", ""},
      {"dot-dot segment", "POST", kStatusPath, "/api/v1/servers/corvel/x/../tools/corvel_status",
       "", ""},

      // Absolute forms.
      {"upper-case scheme, port and query", "POST", kStatusPath,
       "HTTP://h:8090" + kStatusPath + "?a=1", "", tool},
      {"scheme without authority", "POST", kStatusPath, "http:" + kStatusPath, "", tool},
      {"empty authority", "POST", kStatusPath, "http://" + kStatusPath, "", tool},
      {"user information", "POST", kStatusPath, "http://u:p@h" + kStatusPath, "", tool},
      {"empty user information and host", "POST", kStatusPath, "http://@" + kStatusPath, "", tool},
      {"IPv6 host and port", "POST", kStatusPath, "http://[::1]:8090" + kStatusPath, "", tool},
      {"IPv6 host with a zone", "POST", kStatusPath, "http://[fe80::1%25en0]:9" + kStatusPath, "",
       tool},
      {"escaped high bytes in the host", "POST", kStatusPath, "http://h%C3%A9" + kStatusPath, "",
       tool},
      {"other scheme: port after the last colon", "POST", kStatusPath, "x://a:b:80" + kStatusPath,
       "", tool},
      {"any scheme", "POST", kStatusPath, "x-y.z+1:" + kStatusPath, "", tool},
      {"absolute form in request_uri", "POST", kStatusPath, kStatusPath,
       "https://h:443" + kStatusPath, tool},
      {"IPv4 between brackets", "POST", kStatusPath, "http://[1.2.3.4]" + kStatusPath, "", ""},
      {"no closing bracket", "POST", kStatusPath, "http://[::1" + kStatusPath, "", ""},
      {"bracket inside the host", "POST", kStatusPath, "http://a[b" + kStatusPath, "", ""},
      {"port not all digits", "POST", kStatusPath, "http://h:8x" + kStatusPath, "", ""},
      {"http: port after the first colon", "POST", kStatusPath, "http://a:b:80" + kStatusPath, "",
       ""},
      {"https: port after the first colon", "POST", kStatusPath, "https://a::80" + kStatusPath, "",
       ""},
      {"brace in the user information", "POST", kStatusPath, "http://u{@h" + kStatusPath, "", ""},
      {"blank in the host", "POST", kStatusPath, "http://a b" + kStatusPath, "", ""},
      {"escaped ASCII byte in the host", "POST", kStatusPath, "http://h%41" + kStatusPath, "", ""},
      {"query inside the authority", "POST", kStatusPath, "http://h?x" + kStatusPath, "", ""},
      {"hash in the host", "POST", kStatusPath, "http://h#x" + kStatusPath, "", ""},
      {"bad authority in request_uri", "POST", kStatusPath, "", "http://h%41" + kStatusPath, ""},

      // Forms that never agree.
      {"double slash without scheme", "POST", kStatusPath, "//h" + kStatusPath, "", ""},
      {"asterisk form", "POST", kStatusPath, "*", "", ""},
      {"authority form", "POST", kStatusPath, "h:8090", "", ""},
      {"scheme alone", "POST", kStatusPath, "x:", "", ""},
      {"leading colon", "POST", kStatusPath, ":" + kStatusPath, "", ""},
      {"path without leading slash", "POST", kStatusPath, kStatusPath.substr(1), "", ""},
      {"scheme followed by no slash", "POST", kStatusPath,
       "http:api/v1/servers/corvel/tools/corvel_status", "", ""},
  };
}

TEST(RequestTool, RecognisesExactlyTheCorvelToolCalls) {
  // The range-for keeps the returned vector alive for the whole loop, which matters because
  // request only views the strings in c.
  for (const RecognitionCase& c : recognitionCases()) {
    // A fresh request for each row, so that no field is carried over from the row before.
    protocol::HTTPRequest request;
    request.method = c.method;
    request.path = c.path;
    request.url = c.url;
    request.request_uri = c.requestUri;
    // Fields that recognition must ignore.
    request.body = "{\"tool\":\"corvel_other\"}";
    request.remote_addr = "127.0.0.1:1";
    // A failed row does not end the loop; c.what tells which one it was.
    EXPECT_EQ(plugin::requestTool(&request), c.expected) << c.what;
  }
}

// A null pointer and a request with no field set both give the empty answer, so a caller can pass
// on an absent request as it is.
TEST(RequestTool, AbsentRequestIsNoToolCall) {
  EXPECT_EQ(plugin::requestTool(nullptr), "");
  const protocol::HTTPRequest empty;
  EXPECT_EQ(plugin::requestTool(&empty), "");
}

// The answer borrows the bytes that request.path views, so it must not be used once those bytes
// are gone.
TEST(RequestTool, ToolIsAViewIntoThePath) {
  protocol::HTTPRequest request;
  request.method = "POST";
  request.path = kStatusPath;
  const std::string_view tool = plugin::requestTool(&request);
  ASSERT_EQ(tool, "corvel_status");
  // Equal text would also hold for a copy; the address shows that the view starts right behind the
  // prefix, at offset 29.
  EXPECT_EQ(tool.data(), request.path.data() + kPrefix.size());
}

// The byte test must give what the documented pattern gives, under RE2's own reading of it
// ('$' only at the very end, no case folding, classes of ASCII bytes).
TEST(ToolName, AgreesWithTheDocumentedPattern) {
  const RE2 pattern{std::string(plugin::kToolNamePattern)};
  // Stop here if the pattern does not compile: RE2 then matches nothing, and each expected answer
  // below would be a meaningless false.
  ASSERT_TRUE(pattern.ok()) << pattern.error();

  // The lengths straddle the limit: 62 and 63 bytes after "corvel_a" give 70 and 71, which pass,
  // and 64 give 72, which does not. The name with 63 letters and a line feed catches a '$' that
  // would accept a final newline. In ASCII, ` and { sit right next to a-z, and / and : right next
  // to 0-9, so a range comparison off by one would let one of them in.
  std::vector<std::string> names = {"",
                                    "corvel",
                                    "corvel_",
                                    "corvel_a",
                                    "corvel_z",
                                    "corvel_a\n",
                                    "\ncorvel_a",
                                    "corvel_a\r",
                                    "Corvel_a",
                                    "CORVEL_a",
                                    "corvel_A",
                                    "corvel_0",
                                    "corvel_9",
                                    "corvel__",
                                    "corvel-a",
                                    "corvel_a-b",
                                    "corvel_a.b",
                                    "corvel_a/b",
                                    "corvel_\xc3\xa9",
                                    "corvel_a\xc3\xa9",
                                    "corvel_a"s + '\0',
                                    "corvel_ab\xff",
                                    "corvel_a b",
                                    " corvel_a",
                                    "xcorvel_a",
                                    "corvel_a{",
                                    "corvel_a`",
                                    "corvel_a@",
                                    "corvel_a[",
                                    "corvel_a:",
                                    "corvel_a/",
                                    "corvel_a^",
                                    "corvel_{",
                                    "corvel_`",
                                    "corvel_ab_09_zz",
                                    "corvel_a" + std::string(62, '_'),
                                    "corvel_a" + std::string(63, '9'),
                                    "corvel_a" + std::string(64, 'a'),
                                    "corvel_a" + std::string(63, 'a') + "\n",
                                    "corvel_a\ncorvel_b"};

  // Generated names: well-formed ones, and ones with a single byte changed, so that both answers
  // occur often and every position meets every kind of byte.
  std::mt19937 random(20240611);
  // Legal bytes for the tail. Five of the twelve, the digits and the underscore, may not come
  // first after "corvel_", so some names fail there even without a changed byte.
  const std::string tailBytes = "abcdxyz0189_";
  // Holds legal bytes too, so a changed name may still be valid; the expected answer therefore has
  // to come from RE2 and not from how the name was made.
  const std::string otherBytes = "abcmyz0189_AZ-./\n\r \x80\xc3\xa9\xff{`@[:"s + '\0';
  for (int n = 0; n < 20000; ++n) {
    // Remainders of the engine's raw output, whose sequence the standard fixes, give the same
    // names on every platform, which the standard distributions do not promise. Six starts in
    // eight are the full "corvel_"; the others lack the underscore or everything.
    const std::uint32_t start = random() % 8;
    std::string name = start < 6 ? "corvel_" : start == 6 ? "corvel" : "";
    // 0 to 69 tail bytes, while 1 to 64 are valid after "corvel_", so both limits are crossed.
    const std::size_t length = random() % 70;
    for (std::size_t i = 0; i < length; ++i)
      name += tailBytes[random() % tailBytes.size()];
    // An empty name has no byte to change, and the remainder by name.size() would divide by zero.
    if (random() % 2 == 0 && !name.empty()) {
      name[random() % name.size()] = otherBytes[random() % otherBytes.size()];
    }
    names.push_back(std::move(name));
  }

  // Among the unchanged names about 4000 should be valid: 10,000 names, of which 6/8 start right,
  // 64/70 have a valid length and 7/12 begin the tail with a letter. The limits of 1000 below
  // leave ample room.
  int accepted = 0;
  for (const std::string& name : names) {
    // PartialMatch adds no anchors, so the pattern's own ones decide whether a byte before or
    // after the name is refused.
    const bool expected = RE2::PartialMatch(name, pattern);
    EXPECT_EQ(plugin::isToolName(name), expected) << testing::PrintToString(name);
    accepted += expected ? 1 : 0;
  }
  // The generated names must exercise both answers, or the comparison proves little.
  EXPECT_GT(accepted, 1000);
  // This demands more than 1000 refused names; the cast keeps the comparison with the int count
  // free of mixed signs.
  EXPECT_LT(accepted, static_cast<int>(names.size()) - 1000);
}

}  // namespace
