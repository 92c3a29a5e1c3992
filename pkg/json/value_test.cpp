/*
 * Compares Encode's output with literal text, first for string escaping through a table of inputs,
 * then for the layout of maps, records, empty and raw values. Invalid UTF-8 must give one
 * replacement per byte, so a lone surrogate's three bytes give three.
 */
#include "pkg/json/value.hpp"

#include <gtest/gtest.h>

using namespace orvex::json;

TEST(JsonEncode, EscapingRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"服务运行正常", "\"服务运行正常\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")"},
      {"\xff\xfe", R"("\ufffd\ufffd")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},            // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(Value(c.in)), c.want) << c.in;
}

TEST(JsonEncode, ObjectsSortRecordsKeepOrder) {
  // "message" is listed first yet must come out last, after "code" and "data".
  Object env{{"message", "ok"}, {"code", 200}, {"data", Record{{"id", uint64_t(1)}, {"name", "a"}}}};
  EXPECT_EQ(Encode(env), R"({"code":200,"data":{"id":1,"name":"a"},"message":"ok"})");
  EXPECT_EQ(Encode(Value(Array{})), "[]");
  EXPECT_EQ(Encode(Value()), "null");
  EXPECT_EQ(Encode(Value(int64_t(-5))), "-5");
  EXPECT_EQ(Encode(Value(Raw{"{\"x\":1}"})), "{\"x\":1}");
}
