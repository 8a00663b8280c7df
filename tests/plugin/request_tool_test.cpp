#include "cmd/corvel-mcpd-plugin/request_tool.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string statusPath = "/api/v1/servers/corvel/tools/corvel_status";
const std::string prefix{plugin::toolPathPrefix};

struct RecognitionCase {
  const char* what;
  std::string method;
  std::string path;
  std::string url;
  std::string requestUri;
  std::string expected;  // empty: no tool call
};

std::vector<RecognitionCase> recognitionCases() {
  const std::string tool = "corvel_status";
  const std::string name71 = "corvel_a" + std::string(63, 'z');
  return {
      // Method and path.
      {"plain call", "POST", statusPath, "", "", tool},
      {"method in lower case", "post", statusPath, "", "", ""},
      {"method with a trailing blank", "POST ", statusPath, "", "", ""},
      {"method with a leading blank", " POST", statusPath, "", "", ""},
      {"another method", "GET", statusPath, "", "", ""},
      {"empty method", "", statusPath, "", "", ""},
      {"prefix alone", "POST", prefix, "", "", ""},
      {"prefix without its last slash", "POST", prefix.substr(0, 28), "", "", ""},
      {"empty path", "POST", "", "", "", ""},
      {"trailing slash after the tool", "POST", statusPath + "/", "", "", ""},
      {"shortest tool name", "POST", prefix + "corvel_a", "", "", "corvel_a"},
      {"longest tool name", "POST", prefix + name71, "", "", name71},
      {"tool name one byte too long", "POST", prefix + name71 + "z", "", "", ""},
      {"upper case in the tool name", "POST", prefix + "corvel_Status", "", "", ""},
      {"upper case at the end", "POST", prefix + "corvel_statuS", "", "", ""},
      {"upper case in corvel_", "POST", prefix + "Corvel_status", "", "", ""},
      {"digit right after corvel_", "POST", prefix + "corvel_1status", "", "", ""},
      {"underscore right after corvel_", "POST", prefix + "corvel__status", "", "", ""},
      {"dash in the tool name", "POST", prefix + "corvel_sta-tus", "", "", ""},
      {"dot in the tool name", "POST", prefix + "corvel_sta.tus", "", "", ""},
      {"line feed after the tool name", "POST", statusPath + "\n", "", "", ""},
      {"digits and underscores later on", "POST", prefix + "corvel_a_0_9", "", "", "corvel_a_0_9"},
      {"prefix in another case", "POST", "/API/v1/servers/corvel/tools/corvel_status", "", "", ""},
      {"server name in another case", "POST", "/api/v1/servers/Corvel/tools/corvel_status", "", "",
       ""},
      {"two slashes before the tool", "POST", prefix + "/corvel_status", "", "", ""},
      {"another server", "POST", "/api/v1/servers/other/tools/corvel_status", "", "", ""},

      // Which raw forms must agree.
      {"both raw forms equal the path", "POST", statusPath, statusPath, statusPath, tool},
      {"request_uri alone", "POST", statusPath, "", statusPath, tool},
      {"url alone", "POST", statusPath, statusPath, "", tool},
      {"request_uri names another tool", "POST", statusPath, statusPath, prefix + "corvel_other",
       ""},
      {"url names another tool", "POST", statusPath, prefix + "corvel_other", statusPath, ""},
      {"request_uri disagrees, url empty", "POST", statusPath, "", "/api/v1/health", ""},

      // Queries, escapes and segments in a raw form.
      {"query", "POST", statusPath, statusPath + "?a=1", "", tool},
      {"lone question mark", "POST", statusPath, statusPath + "?", "", tool},
      {"two question marks", "POST", statusPath, statusPath + "??", "", tool},
      {"underscore escaped as %5F", "POST", statusPath, prefix + "corvel%5Fstatus", "", ""},
      {"underscore escaped as %5f", "POST", statusPath, prefix + "corvel%5fstatus", "", ""},
      {"slash before the tool escaped", "POST", statusPath,
       prefix.substr(0, 28) + "%2Fcorvel_status", "", ""},
      {"fragment", "POST", statusPath, statusPath + "#x", "", ""},
      {"lone hash", "POST", statusPath, statusPath + "#", "", ""},
      {"hash inside the query", "POST", statusPath, statusPath + "?q#x", "", tool},
      {"blank in the query", "POST", statusPath, statusPath + "?a b", "", tool},
      {"high bytes in the query", "POST", statusPath, statusPath + "?\x80\xff\xc3\xa9", "", tool},
      {"invalid escape in the query", "POST", statusPath, statusPath + "?%zz", "", tool},
      {"tab in the query", "POST", statusPath, statusPath + "?a\tb", "", ""},
      {"line feed in the query", "POST", statusPath, statusPath + "?a\n", "", ""},
      {"NUL in the query", "POST", statusPath, statusPath + "?a"s + '\0', "", ""},
      {"DEL in the query", "POST", statusPath, statusPath + "?\x7f", "", ""},
      {"line feed in the path of the raw form", "POST", statusPath, "\n" + statusPath, "", ""},
      {"DEL in request_uri", "POST", statusPath, "", statusPath + "\x7f", ""},
      {"dot segment", "POST", statusPath, "/api/v1/servers/corvel/./tools/corvel_status", "", ""},
      {"dot-dot segment", "POST", statusPath, "/api/v1/servers/corvel/x/../tools/corvel_status", "",
       ""},

      // Absolute forms.
      {"upper-case scheme, port and query", "POST", statusPath,
       "HTTP://h:8090" + statusPath + "?a=1", "", tool},
      {"scheme without authority", "POST", statusPath, "http:" + statusPath, "", tool},
      {"empty authority", "POST", statusPath, "http://" + statusPath, "", tool},
      {"user information", "POST", statusPath, "http://u:p@h" + statusPath, "", tool},
      {"empty user information and host", "POST", statusPath, "http://@" + statusPath, "", tool},
      {"IPv6 host and port", "POST", statusPath, "http://[::1]:8090" + statusPath, "", tool},
      {"IPv6 host with a zone", "POST", statusPath, "http://[fe80::1%25en0]:9" + statusPath, "",
       tool},
      {"escaped high bytes in the host", "POST", statusPath, "http://h%C3%A9" + statusPath, "",
       tool},
      {"other scheme: port after the last colon", "POST", statusPath, "x://a:b:80" + statusPath, "",
       tool},
      {"any scheme", "POST", statusPath, "x-y.z+1:" + statusPath, "", tool},
      {"absolute form in request_uri", "POST", statusPath, statusPath, "https://h:443" + statusPath,
       tool},
      {"IPv4 between brackets", "POST", statusPath, "http://[1.2.3.4]" + statusPath, "", ""},
      {"no closing bracket", "POST", statusPath, "http://[::1" + statusPath, "", ""},
      {"bracket inside the host", "POST", statusPath, "http://a[b" + statusPath, "", ""},
      {"port not all digits", "POST", statusPath, "http://h:8x" + statusPath, "", ""},
      {"http: port after the first colon", "POST", statusPath, "http://a:b:80" + statusPath, "",
       ""},
      {"https: port after the first colon", "POST", statusPath, "https://a::80" + statusPath, "",
       ""},
      {"brace in the user information", "POST", statusPath, "http://u{@h" + statusPath, "", ""},
      {"blank in the host", "POST", statusPath, "http://a b" + statusPath, "", ""},
      {"escaped ASCII byte in the host", "POST", statusPath, "http://h%41" + statusPath, "", ""},
      {"query inside the authority", "POST", statusPath, "http://h?x" + statusPath, "", ""},
      {"hash in the host", "POST", statusPath, "http://h#x" + statusPath, "", ""},
      {"bad authority in request_uri", "POST", statusPath, "", "http://h%41" + statusPath, ""},

      // Forms that never agree.
      {"double slash without scheme", "POST", statusPath, "//h" + statusPath, "", ""},
      {"asterisk form", "POST", statusPath, "*", "", ""},
      {"authority form", "POST", statusPath, "h:8090", "", ""},
      {"scheme alone", "POST", statusPath, "x:", "", ""},
      {"leading colon", "POST", statusPath, ":" + statusPath, "", ""},
      {"path without leading slash", "POST", statusPath, statusPath.substr(1), "", ""},
      {"scheme followed by no slash", "POST", statusPath,
       "http:api/v1/servers/corvel/tools/corvel_status", "", ""},
  };
}

TEST(RequestTool, RecognisesExactlyTheCorvelToolCalls) {
  for (const RecognitionCase& c : recognitionCases()) {
    protocol::HTTPRequest request;
    request.method = c.method;
    request.path = c.path;
    request.url = c.url;
    request.request_uri = c.requestUri;
    // Fields that recognition must ignore.
    request.body = "{\"tool\":\"corvel_other\"}";
    request.remote_addr = "127.0.0.1:1";
    EXPECT_EQ(plugin::requestTool(&request), c.expected) << c.what;
  }
}

TEST(RequestTool, AbsentRequestIsNoToolCall) {
  EXPECT_EQ(plugin::requestTool(nullptr), "");
  const protocol::HTTPRequest empty;
  EXPECT_EQ(plugin::requestTool(&empty), "");
}

TEST(RequestTool, ToolIsAViewIntoThePath) {
  protocol::HTTPRequest request;
  request.method = "POST";
  request.path = statusPath;
  const std::string_view tool = plugin::requestTool(&request);
  ASSERT_EQ(tool, "corvel_status");
  EXPECT_EQ(tool.data(), request.path.data() + prefix.size());
}

// The byte test must give what the documented pattern gives, under RE2's own reading of it
// ('$' only at the very end, no case folding, classes of ASCII bytes).
TEST(ToolName, AgreesWithTheDocumentedPattern) {
  const RE2 pattern{std::string(plugin::toolNamePattern)};
  ASSERT_TRUE(pattern.ok()) << pattern.error();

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
  const std::string tailBytes = "abcdxyz0189_";
  const std::string otherBytes = "abcmyz0189_AZ-./\n\r \x80\xc3\xa9\xff{`@[:"s + '\0';
  for (int n = 0; n < 20000; ++n) {
    const std::uint32_t start = random() % 8;
    std::string name = start < 6 ? "corvel_" : start == 6 ? "corvel" : "";
    const std::size_t length = random() % 70;
    for (std::size_t i = 0; i < length; ++i)
      name += tailBytes[random() % tailBytes.size()];
    if (random() % 2 == 0 && !name.empty()) {
      name[random() % name.size()] = otherBytes[random() % otherBytes.size()];
    }
    names.push_back(std::move(name));
  }

  int accepted = 0;
  for (const std::string& name : names) {
    const bool expected = RE2::PartialMatch(name, pattern);
    EXPECT_EQ(plugin::isToolName(name), expected) << testing::PrintToString(name);
    accepted += expected ? 1 : 0;
  }
  // The generated names must exercise both answers, or the comparison proves little.
  EXPECT_GT(accepted, 1000);
  EXPECT_LT(accepted, static_cast<int>(names.size()) - 1000);
}

}  // namespace
