// The request head's checks and their order, without a session.
#include "rpc/grpc/request_head.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "h2_test_client.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;
using test::Fields;

// Extra fields go behind the six usual ones, in the order given.
// EveryBlockOfAReusedHeadIsJudgedWhole relies on this when it takes fields.back() for the
// user-agent.
Fields request(std::string path, const Fields& extra = {}) {
  return test::grpcRequest(std::move(path), extra);
}

// Overwrites the value in each field of that name, on its own copy of the list. A name the request
// does not hold changes nothing, so pass one that is there.
Fields set(Fields fields, const std::string& name, const std::string& value) {
  for (auto& [n, v] : fields)
    if (n == name) v = value;
  return fields;
}

// What check() should answer. The defaults mean served; when reset is set, the other members are
// not compared.
struct Expect {
  bool reset = false;
  StatusCode code = StatusCode::OK;  // OK: served
  std::string message;
  // Stays 200 for refusals that travel as a gRPC status alone. Just the cases for content type,
  // method and timeout form name another: 415, 405 and 400.
  int httpStatus = 200;
};

// One header block and its verdict. GoogleTest finds PrintTo by argument-dependent lookup and then
// prints the name instead of the raw bytes of the struct.
struct Case {
  std::string name;
  Fields fields;
  // Handed to check() as the time already spent, to be set against grpc-timeout: with "10S", 9s is
  // still served and 10s is too late.
  std::chrono::nanoseconds sinceArrival;
  Expect expect;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// Must stay "/" + kService + "/Stop", the one method the tests register, or the served cases turn
// into unknown methods.
const std::string kStop = "/mozilla.mcpd.plugins.v1.Plugin/Stop";
const std::string kService = "mozilla.mcpd.plugins.v1.Plugin";

class RequestHeadTest : public ::testing::TestWithParam<Case> {};

// Runs each case twice, on a new head and on one that has already judged a bad block, and expects
// the same verdict from both.
TEST_P(RequestHeadTest, ChecksInOrder) {
  MethodTable methods;
  // The handler is empty because it is never called: the test asks only whether the head found
  // one.
  methods.add({kService, {{"Stop", [](std::string_view, Responder) {}}}});
  const Case& c = GetParam();
  // ASSERT_TRUE returns from this lambda and not from the test, so the reused head is still judged
  // after a failure on the fresh one.
  const auto judge = [&](RequestHead& head, const char* kind) {
    SCOPED_TRACE(kind);
    for (const auto& [name, value] : c.fields)
      head.add(name, value);
    const auto refusal = head.check(methods, c.sinceArrival);
    // Both members are needed: kReset leaves code at OK, so the code alone would take a reset for
    // a served request.
    if (c.expect.code == StatusCode::OK && !c.expect.reset) {
      EXPECT_FALSE(refusal) << refusal->status.message;
      EXPECT_NE(head.handler(), nullptr);
      return;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->resetStream, c.expect.reset);
    if (c.expect.reset) return;
    EXPECT_EQ(refusal->status.code, c.expect.code);
    EXPECT_EQ(refusal->status.message, c.expect.message);
    EXPECT_EQ(refusal->httpStatus, c.expect.httpStatus);
  };
  RequestHead fresh;
  judge(fresh, "a fresh head");
  // A head used for one block and cleared judges the next as a fresh one would.
  RequestHead reused;
  // Path, timeout, encoding and content type all differ from a good request's. Whatever survived
  // clear() would show: a leftover malformed mark, for instance, would turn the Served case into a
  // reset.
  for (const auto& [name, value] :
       request("/other.Service/Call", {{"grpc-timeout", "1n"},
                                       {"grpc-encoding", "gzip"},
                                       {"content-type", "application/grpc+json"}}))
    reused.add(name, value);
  reused.add(":method", "GET");  // malformed: twice, and after regular fields
  (void)reused.check(methods, 1s);
  reused.clear();
  judge(reused, "a head cleared after another block");
}

const Expect kServed{};
const Expect kReset{.reset = true};

// Cases with "Before" in their name carry two faults and expect the answer to the earlier check.
// ContentTypeBeforeMethod sends text/plain together with GET and must get 415, not 405. Swapping
// two checks in the head therefore fails a case here even though each check still works alone. A
// new check needs a case against its neighbour on either side.
INSTANTIATE_TEST_SUITE_P(
    Order, RequestHeadTest,
    ::testing::Values(
        Case{"Served", request(kStop), 0ns, kServed},
        Case{"TimeoutLeft", request(kStop, {{"grpc-timeout", "10S"}}), 9s, kServed},
        Case{"IdentityEncoding", request(kStop, {{"grpc-encoding", "identity"}}), 0ns, kServed},
        // HTTP/2's rules come first.
        Case{"MalformedBeforeContentType",
             set(request(kStop, {{"connection", "close"}}), "content-type", "text/plain"), 0ns,
             kReset},
        Case{"ContentTypeBeforeMethod",
             set(set(request(kStop), "content-type", "text/plain"), ":method", "GET"),
             0ns,
             {.code = StatusCode::INTERNAL,
              .message = "invalid gRPC request content-type \"text/plain\"",
              .httpStatus = 415}},
        Case{"MethodBeforeTimeoutForm",
             set(request(kStop, {{"grpc-timeout", "x"}}), ":method", "GET"),
             0ns,
             {.code = StatusCode::INTERNAL,
              .message = "invalid gRPC request method \"GET\"",
              .httpStatus = 405}},
        Case{"TimeoutFormBeforePath",
             request("nope", {{"grpc-timeout", "1"}}),
             0ns,
             {.code = StatusCode::INTERNAL,
              .message = "malformed grpc-timeout: \"1\"",
              .httpStatus = 400}},
        // The deadline runs from the arrival of the header block.
        Case{"DeadlinePassedBeforePath",
             request("/nope/x", {{"grpc-timeout", "1n"}}),
             1ns,
             {.code = StatusCode::DEADLINE_EXCEEDED, .message = "context deadline exceeded"}},
        Case{"ZeroTimeout",
             request(kStop, {{"grpc-timeout", "0S"}}),
             0ns,
             {.code = StatusCode::DEADLINE_EXCEEDED, .message = "context deadline exceeded"}},
        Case{"DeadlineJustPassed",
             request(kStop, {{"grpc-timeout", "10S"}}),
             10s,
             {.code = StatusCode::DEADLINE_EXCEEDED, .message = "context deadline exceeded"}},
        Case{"PathBeforeTable",
             request("x/Stop"),
             0ns,
             {.code = StatusCode::UNIMPLEMENTED, .message = "malformed method name: \"x/Stop\""}},
        // The method table comes before the encoding.
        Case{"UnknownServiceBeforeEncoding",
             request("/x.Y/Stop", {{"grpc-encoding", "gzip"}}),
             0ns,
             {.code = StatusCode::UNIMPLEMENTED, .message = "unknown service x.Y"}},
        Case{"UnknownMethodBeforeEncoding",
             request("/" + kService + "/Nope", {{"grpc-encoding", "gzip"}}),
             0ns,
             {.code = StatusCode::UNIMPLEMENTED,
              .message = "unknown method Nope for service " + kService}},
        Case{"Encoding",
             request(kStop, {{"grpc-encoding", "gzip"}}),
             0ns,
             {.code = StatusCode::UNIMPLEMENTED,
              .message = "grpc: Decompressor is not installed for grpc-encoding \"gzip\""}}),
    [](const auto& info) { return info.param.name; });

// The method table stays empty on purpose of the comparison: a head that missed the fault would be
// refused as an unknown service, without resetStream, and the test would still notice.
TEST(RequestHead, PseudoFieldRulesMakeTheRequestMalformed) {
  MethodTable methods;
  const std::vector<Fields> malformed = {
      {{":method", "POST"}, {":method", "POST"}},  // twice
      {{"te", "trailers"}, {":method", "POST"}},   // after a regular field
      {{":protocol", "x"}},                        // not a request's
      {{"Content-Type", "application/grpc"}},      // upper case
      {{"x", "a\nb"}},                             // a newline in a value
      {{"upgrade", "h2c"}},                        // connection-specific
  };
  // The extra fields go in ahead of the request's own. So ":protocol" stands before all regular
  // fields and cannot be refused for its place, only for its name.
  for (const auto& extra : malformed) {
    RequestHead head;
    for (const auto& [name, value] : extra)
      head.add(name, value);
    for (const auto& [name, value] : request(kStop))
      head.add(name, value);
    const auto refusal = head.check(methods, 0ns);
    ASSERT_TRUE(refusal) << extra.front().first;
    EXPECT_TRUE(refusal->resetStream) << extra.front().first;
  }
}

// One head serves a connection's blocks in turn, and what it found well formed in one block is
// not looked at again in the next: a field that differs by a byte, or was refused, is judged anew.
TEST(RequestHead, EveryBlockOfAReusedHeadIsJudgedWhole) {
  MethodTable methods;
  // Needed for the good rounds, where any refusal counts as a failure, an unknown service
  // included.
  methods.add({kService, {{"Stop", [](std::string_view, Responder) {}}}});
  const Fields good = request(kStop, {{"user-agent", "grpc-go/1.64.0"}});
  // The order of the rounds matters. A bad round after a good one shows that a remembered field is
  // not matched too loosely; the good round after it shows that the refusal does not stick; the
  // same bad value again shows that it was not remembered as good.
  const struct {
    std::string name;
    Fields fields;
    bool reset;
  } rounds[]{
      {"well formed", good, false},
      {"a value differs by a newline", set(good, "user-agent", "grpc-go/1.64.0\n"), true},
      {"well formed again", good, false},
      {"the same refused value again", set(good, "user-agent", "grpc-go/1.64.0\n"), true},
      {"an upper-case name in a known field's place",
       [&] {
         // The name differs from the remembered one only in case, while its place and value stay
         // the same.
         Fields fields = good;
         fields.back().first = "User-Agent";
         return fields;
       }(),
       true},
      {"a pseudo-field twice, each well formed",
       [&] {
         Fields fields = good;
         // Puts a copy of ":method" right behind the first. Both then stand before the regular
         // fields, and the repetition is the only fault.
         fields.insert(fields.begin() + 1, fields.front());
         return fields;
       }(),
       true},
      {"well formed at the end", good, false},
  };
  // Declared outside the loop so that what it remembers carries over; a head made anew in each
  // round would test nothing of this.
  RequestHead head;
  for (const auto& round : rounds) {
    head.clear();
    for (const auto& [name, value] : round.fields)
      head.add(name, value);
    const auto refusal = head.check(methods, 0ns);
    if (round.reset) {
      EXPECT_TRUE(refusal && refusal->resetStream) << round.name;
    } else {
      EXPECT_FALSE(refusal) << round.name;
    }
  }
}

TEST(RequestHead, TheAnswerCarriesTheRequestsContentType) {
  MethodTable methods;
  methods.add({kService, {{"Stop", [](std::string_view, Responder) {}}}});
  for (const auto& [type, answer] : std::vector<std::pair<std::string, std::string>>{
           {"application/grpc", ""},  // the plain type: empty, no copy kept
           {"application/grpc+proto", "application/grpc+proto"},
           {"application/json", ""}}) {
    // The content type is taken after check() has run. Its verdict is dropped, since this test
    // looks only at the type kept for the answer.
    RequestHead head;
    for (const auto& [name, value] : set(request(kStop), "content-type", type))
      head.add(name, value);
    (void)head.check(methods, 0ns);
    EXPECT_EQ(head.takeAnswerContentType(), answer) << type;
  }
}

// validTrailer() is static and needs no head: a trailer is judged by itself, without regard to
// order or repetition.
TEST(RequestHead, Trailers) {
  EXPECT_TRUE(RequestHead::validTrailer("x-checksum", "abc"));
  EXPECT_FALSE(RequestHead::validTrailer(":path", "/x"));
  EXPECT_FALSE(RequestHead::validTrailer("X-Upper", "1"));
  EXPECT_FALSE(RequestHead::validTrailer("x", "a\rb"));
}

// Names and values are judged byte by byte as nghttp2 judges them: every byte value, at every
// place of fields long and short, eight bytes at a time and in their ends.
TEST(RequestHead, FieldCharactersAreNghttp2s) {
  // nghttp2 serves as the reference here; its check functions return nonzero for a well-formed
  // name or value.
  const auto nghttp2Name = [](const std::string& name) {
    return nghttp2_check_header_name(reinterpret_cast<const std::uint8_t*>(name.data()),
                                     name.size()) != 0;
  };
  const auto nghttp2Value = [](const std::string& value) {
    return nghttp2_check_header_value(reinterpret_cast<const std::uint8_t*>(value.data()),
                                      value.size()) != 0;
  };
  for (int b = 0; b < 256; ++b) {
    // Nineteen bytes make two groups of eight and a rest of three, so the odd byte falls in each
    // place of a group and of the tail. The lengths 1 to 19 give 190 places, times 256 byte
    // values.
    for (std::size_t length = 1; length <= 19; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string field(length, 'a');
        field[at] = static_cast<char>(b);
        // The "x-" in front moves the byte two places on and makes sure it is not the first, where
        // a colon has a meaning of its own.
        for (const std::string& name : {field, "x-" + field}) {
          // A trailer is never a pseudo-field, whatever nghttp2 makes of the name.
          EXPECT_EQ(RequestHead::validTrailer(name, "v"), nghttp2Name(name) && name[0] != ':')
              << "name byte " << b << " at " << at << " of " << name.size();
        }
        // The name "x" is well formed, so the value alone decides.
        EXPECT_EQ(RequestHead::validTrailer("x", field), nghttp2Value(field))
            << "value byte " << b << " at " << at << " of " << length;
      }
    }
  }
  // The loops start at length 1, so the empty value, which is allowed, and the empty name, which
  // is not, are tried here.
  EXPECT_TRUE(RequestHead::validTrailer("x", ""));
  EXPECT_FALSE(RequestHead::validTrailer("", "v"));
}

}  // namespace
}  // namespace rpc
