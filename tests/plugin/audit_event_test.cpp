/*
 * Pins the exact bytes of an audit line: a compact JSON object and a line feed, appended to the
 * caller's string. Expected text is spelled out for the general encoder, which then serves as the
 * reference for the lines built per version. Capacity checks also hold both to a single
 * reservation.
 */
#include "cmd/corvel-mcpd-plugin/audit_event.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AuditLine, IsTheCompactObjectAndALineFeed) {
  std::string out;
  plugin::encodeAuditLine(plugin::makeToolRequestEvent("v2.3.0", "corvel_status"), out);
  EXPECT_EQ(out,
            "{\"event\":\"corvel.tool.request\",\"version\":\"v2.3.0\",\"method\":\"POST\","
            "\"tool\":\"corvel_status\"}\n");
  EXPECT_EQ(out.size(), 90U);
}

// Everything but the tool name takes 77 bytes here, so 8 characters give 85 and 71 give 148.
TEST(AuditLine, LengthFollowsTheToolName) {
  std::string shortest;
  plugin::encodeAuditLine(plugin::makeToolRequestEvent("v2.3.0", "corvel_a"), shortest);
  EXPECT_EQ(shortest.size(), 85U);
  std::string longest;
  plugin::encodeAuditLine(plugin::makeToolRequestEvent("v2.3.0", "corvel_a" + std::string(63, '_')),
                          longest);
  EXPECT_EQ(longest.size(), 148U);
}

TEST(AuditLine, EscapesTheVersionAndKeepsEmptyMembers) {
  std::string out = "earlier\n";
  plugin::encodeAuditLine({"corvel.tool.request", "<v&2>", "POST", "corvel_status"}, out);
  EXPECT_EQ(out,
            "earlier\n{\"event\":\"corvel.tool.request\",\"version\":\"\\u003cv\\u00262\\u003e\","
            "\"method\":\"POST\",\"tool\":\"corvel_status\"}\n");

  std::string empty;
  plugin::encodeAuditLine({"", "", "", ""}, empty);
  EXPECT_EQ(empty, "{\"event\":\"\",\"version\":\"\",\"method\":\"\",\"tool\":\"\"}\n");
}

// The lines of one version, made from a head encoded once, are those of the general encoder.
TEST(AuditLine, LinesOfOneVersionAreThoseOfTheEncoder) {
  // The last version mixes a control byte, a byte that is invalid in UTF-8 and the three bytes of
  // U+2028, so both paths must agree on escaping as well as plain text.
  for (const std::string_view version : {"v2.3.0", "", "<\x01\xff\xe2\x80\xa8>"}) {
    const plugin::ToolRequestLines lines(version);
    for (const std::string& tool :
         {std::string("corvel_status"), std::string("corvel_a"), "corvel_a" + std::string(63, '_'),
          std::string("<\"\x01\xff>"), std::string("a/b\x7f")}) {
      std::string expected = "earlier\n";
      plugin::encodeAuditLine(plugin::makeToolRequestEvent(version, tool), expected);
      std::string out = "earlier\n";
      lines.encode(tool, out);
      EXPECT_EQ(out, expected) << testing::PrintToString(std::string(version)) << " " << tool;
    }
    // Starts from a fresh string, since capacity left by earlier contents would hide a second
    // growth.
    std::string alone;
    lines.encode("corvel_status", alone);
    EXPECT_EQ(alone.capacity(), alone.size()) << "one exact reservation";
  }
}

TEST(AuditLine, ReservesTheExactSizeUpFront) {
  // Growing while appending would leave spare capacity; one exact reservation leaves none.
  for (const std::string_view version : {"v2.3.0", "<\x01\xff\xe2\x80\xa8>"}) {
    std::string out;
    plugin::encodeAuditLine(plugin::makeToolRequestEvent(version, "corvel_status"), out);
    EXPECT_EQ(out.capacity(), out.size()) << testing::PrintToString(std::string(version));
  }
}

}  // namespace
