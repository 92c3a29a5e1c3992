#include "pkg/resp/reply.hpp"

#include <gtest/gtest.h>

namespace orvex::resp {
using namespace std::string_literals;
namespace {

struct Case {
  std::string wire;
  Type type;
  std::string str;
  int64_t integer = 0;
  size_t elements = 0;
};

// Every reply type, fed whole and then cut at every byte: a cut reply is incomplete, never
// an error, and the whole one consumes exactly its bytes even with a following reply queued.
TEST(ParseReply, EveryTypeWholeAndCutAtEveryByte) {
  const std::vector<Case> cases = {
      {"+OK\r\n", Type::kStatus, "OK"},
      {"-ERR value is not an integer or out of range\r\n", Type::kError, "ERR value is not an integer or out of range"},
      {":0\r\n", Type::kInteger, "", 0},
      {":-2\r\n", Type::kInteger, "", -2},
      {":9223372036854775807\r\n", Type::kInteger, "", INT64_MAX},
      {"$0\r\n\r\n", Type::kBulk, ""},
      {"$6\r\na\r\nb\0c\r\n"s, Type::kBulk, "a\r\nb\0c"s},
      {"$-1\r\n", Type::kNil, ""},
      {"*-1\r\n", Type::kNilArray, ""},
      {"*0\r\n", Type::kArray, "", 0, 0},
      {"*3\r\n:1\r\n$2\r\nhi\r\n*1\r\n+x\r\n", Type::kArray, "", 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    Reply r;
    ParseResult res = ParseReply(c.wire + "+NEXT\r\n", r);
    ASSERT_EQ(res.status, ParseStatus::kOk) << res.error;
    EXPECT_EQ(res.consumed, c.wire.size());
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.str, c.str);
    EXPECT_EQ(r.integer, c.integer);
    EXPECT_EQ(r.elements.size(), c.elements);
    for (size_t cut = 0; cut < c.wire.size(); ++cut)
      EXPECT_EQ(ParseReply(std::string_view(c.wire).substr(0, cut), r).status, ParseStatus::kIncomplete) << cut;
  }
}

TEST(ParseReply, NestedArrayContents) {
  Reply r;
  ASSERT_EQ(ParseReply("*2\r\n*2\r\n:1\r\n$-1\r\n-ERR x\r\n", r).status, ParseStatus::kOk);
  ASSERT_EQ(r.elements.size(), 2u);
  ASSERT_EQ(r.elements[0].elements.size(), 2u);
  EXPECT_EQ(r.elements[0].elements[0].integer, 1);
  EXPECT_EQ(r.elements[0].elements[1].type, Type::kNil);
  EXPECT_EQ(r.elements[1].type, Type::kError);
  EXPECT_EQ(r.elements[1].str, "ERR x");
}

TEST(ParseReply, MalformedInputIsAProtocolError) {
  const std::vector<std::string> bad = {
      "?what\r\n",                 // unknown type byte
      ":12a\r\n",                  // junk in integer
      ":\r\n",                     // empty integer
      ":+1\r\n",                   // sign not allowed
      ":-\r\n",                    //
      ":9223372036854775808\r\n",  // overflow
      "$-2\r\n",                   // bad length
      "$x\r\n",                    //
      "$3\r\nabcXY",               // bulk not followed by CRLF
      "$999999999999\r\n",         // longer than the bulk limit
      "*-5\r\n",                   //
      "*1\r\n!\r\n",               // bad element
  };
  for (const auto& b : bad) {
    Reply r;
    ParseResult res = ParseReply(b, r);
    EXPECT_EQ(res.status, ParseStatus::kProtocolError) << b;
    EXPECT_TRUE(res.error.starts_with("redis: protocol error: ")) << res.error;
  }
}

TEST(ParseReply, HostilePeerLimits) {
  Reply r;
  // Deep nesting is refused instead of exhausting the stack.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "*1\r\n";
  EXPECT_EQ(ParseReply(deep, r).status, ParseStatus::kProtocolError);
  // A line with no end is refused once it passes the line limit, not buffered forever.
  EXPECT_EQ(ParseReply("+" + std::string(kMaxLineLength + 10, 'a'), r).status, ParseStatus::kProtocolError);
  EXPECT_EQ(ParseReply("+" + std::string(100, 'a'), r).status, ParseStatus::kIncomplete);
  // A huge announced array with no elements yet is just incomplete (nothing preallocated).
  EXPECT_EQ(ParseReply("*2000000000\r\n", r).status, ParseStatus::kIncomplete);
}

TEST(EncodeCommand, ArrayOfBulkStrings) {
  EXPECT_EQ(EncodeCommand({"set", "k", "v a\r\n", "ex", "60"}),
            "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$5\r\nv a\r\n\r\n$2\r\nex\r\n$2\r\n60\r\n");
  EXPECT_EQ(EncodeCommand({"get", ""}), "*2\r\n$3\r\nget\r\n$0\r\n\r\n");
}

}  // namespace
}  // namespace orvex::resp
