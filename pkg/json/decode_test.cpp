#include "pkg/json/decode.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <cmath>

namespace orvex::json {
namespace {

struct RecordCase {
  std::string body;
  std::string name;      // expected Name after decoding
  std::string password;  // expected Password
  std::string error;     // expected error text; "" = success
};

class RegisterBody : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RegisterBody, Decodes) {
  const auto& tc = GetParam();
  std::string name = "", password = "";
  auto st = DecodeRecord(tc.body, "UserRegisterRequest", {TextField("name", &name), TextField("password", &password)});
  if (tc.error.empty()) {
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(name, tc.name);
    EXPECT_EQ(password, tc.password);
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), tc.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegisterBody,
    ::testing::Values(
        RecordCase{"", "", "", "EOF"}, RecordCase{" \t\r\n ", "", "", "EOF"},
        RecordCase{"{\"name\":\"al", "", "", "unexpected EOF"}, RecordCase{"  {", "", "", "unexpected EOF"},
        RecordCase{"-", "", "", "unexpected EOF"}, RecordCase{R"({"a":[1,-2.)", "", "", "unexpected EOF"},
        RecordCase{R"({"a":1e+)", "", "", "unexpected EOF"}, RecordCase{"1.", "", "", "unexpected EOF"},
        RecordCase{R"({"name":"bob"} trailing {{{ garbage)", "bob", "", ""},
        RecordCase{R"({"NAME":"bob","PassWord":"x"})", "bob", "x", ""},
        // Case variants of one member: the last one wins.
        RecordCase{R"({"name":"exact","Name":"folded"})", "folded", "", ""},
        RecordCase{R"({"name":"a","name":"b"})", "b", "", ""},
        RecordCase{R"({"name":null,"password":"p"})", "", "p", ""}, RecordCase{"null", "", "", ""},
        RecordCase{R"({"other":1,"name":"n","nested":{"x":[1,2]}})", "n", "", ""},
        // U+017F folds to 's'.
        RecordCase{"{\"pa\xC5\xBFsword\":\"p\"}", "", "p", ""},
        RecordCase{"{\"name\":\"a\xFF"
                   "b\xE2\x82\"}",
                   "a\xEF\xBF\xBD"
                   "b\xEF\xBF\xBD\xEF\xBF\xBD",
                   "", ""},
        // UTF-16 escapes: a pair is one character, a lone surrogate becomes U+FFFD.
        RecordCase{R"({"name":"\ud83d\ude00","password":"a\ud83db\ude00"})", "\xF0\x9F\x98\x80",
                   "a\xEF\xBF\xBD"
                   "b\xEF\xBF\xBD",
                   ""},
        RecordCase{R"({"name":"\\ud83d"})", "\\ud83d", "", ""},
        RecordCase{R"({"name":"\ud83d\u0041"})",
                   "\xEF\xBF\xBD"
                   "A",
                   "", ""},
        RecordCase{R"({"name":1})", "", "",
                   "json: cannot unmarshal number into field UserRegisterRequest.name of type string"},
        RecordCase{R"({"Name":true})", "", "",
                   "json: cannot unmarshal bool into field UserRegisterRequest.name of type string"},
        RecordCase{R"(["name"])", "", "", "json: cannot unmarshal array into value of type UserRegisterRequest"},
        RecordCase{R"("text")", "", "", "json: cannot unmarshal string into value of type UserRegisterRequest"},
        RecordCase{R"({"name" "x"})", "", "",
                   "json: invalid character '\"' at offset 8: expected ':' after an object key"},
        RecordCase{R"({"name":"x",})", "", "", "json: invalid character '}' at offset 12: expected a string key"},
        RecordCase{R"({name:1})", "", "", "json: invalid character 'n' at offset 1: expected a string key or '}'"},
        RecordCase{R"({"a":1 "b":2})", "", "",
                   "json: invalid character '\"' at offset 7: expected ',' or '}' after an object member"},
        RecordCase{R"({"a":[1 2]})", "", "",
                   "json: invalid character '2' at offset 8: expected ',' or ']' after an array element"},
        RecordCase{R"({"a":tru })", "", "", "json: invalid character ' ' at offset 8: expected 'e' in literal true"},
        RecordCase{R"({"a":-x})", "", "", "json: invalid character 'x' at offset 6: expected a digit after '-'"},
        RecordCase{
            R"({"a":"\q"})", "", "",
            R"(json: invalid character 'q' at offset 7: expected an escape character (one of " \ / b f n r t u))"},
        RecordCase{"{\"a\":\"x\ny\"}", "", "",
                   "json: invalid character '\\n' at offset 7: expected an escape sequence in place of a control "
                   "character in a string"},
        RecordCase{"\xFF", "", "", "json: invalid byte 0xff at offset 0: expected the beginning of a value"}));

TEST(DecodeRecord, IntegerField) {
  struct Case {
    std::string body;
    std::optional<int64_t> want;
    std::string error;
  };
  const Case cases[] = {
      {R"({"status":0})", 0, ""},
      {R"({"STATUS":1})", 1, ""},
      {R"({})", std::nullopt, ""},
      {R"({"status":null})", std::nullopt, ""},
      {R"({"status":1,"Status":null})", std::nullopt, ""},
      {R"({"status":-9223372036854775808})", INT64_MIN, ""},
      {R"({"status":9223372036854775808})", std::nullopt,
       "json: cannot unmarshal number into field status of type int"},
      {R"({"status":1.5})", std::nullopt, "json: cannot unmarshal number into field status of type int"},
      {R"({"status":1.0})", std::nullopt, "json: cannot unmarshal number into field status of type int"},
      {R"({"status":"1"})", std::nullopt, "json: cannot unmarshal string into field status of type int"},
      {R"([1])", std::nullopt, "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& tc : cases) {
    std::optional<int64_t> status;
    auto st = DecodeRecord(tc.body, "", {IntField("status", &status)});
    if (tc.error.empty()) {
      ASSERT_TRUE(st.has_value()) << tc.body << ": " << st.error().Message();
      EXPECT_EQ(status, tc.want) << tc.body;
    } else {
      ASSERT_FALSE(st.has_value()) << tc.body;
      EXPECT_EQ(st.error().Message(), tc.error) << tc.body;
    }
  }
}

TEST(DecodeMap, KeepsKindsWithNumbersAsDouble) {
  auto m = DecodeMap(R"({"name":"n","status":2,"big":18446744073709551615,"deep":{"a":[1]},"t":true,"z":null})");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_EQ(m->size(), 6u);
  EXPECT_EQ(m->at("name").as_string(), "n");
  EXPECT_TRUE(m->at("status").is_double());
  EXPECT_DOUBLE_EQ(m->at("status").as_double(), 2.0);
  EXPECT_TRUE(m->at("big").is_double());
  EXPECT_TRUE(m->at("deep").as_object().at("a").as_array()[0].is_double());
  EXPECT_TRUE(m->at("t").as_bool());
  EXPECT_TRUE(m->at("z").is_null());
}

TEST(DecodeMap, NullIsEmptyOtherKindsRefused) {
  auto m = DecodeMap(" null ");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->empty());
  auto arr = DecodeMap("[1,2]");
  ASSERT_FALSE(arr.has_value());
  EXPECT_EQ(arr.error().Message(), "json: cannot unmarshal array into value of type map");
  EXPECT_EQ(DecodeMap("").error().Message(), "EOF");
}

TEST(DecodeMap, RepairsInvalidUtf8InKeysAndNestedValues) {
  auto m = DecodeMap("{\"k\xC3\":[\"v\xFF\"]}");
  ASSERT_TRUE(m.has_value());
  auto it = m->find("k\xEF\xBF\xBD");
  ASSERT_NE(it, m->end());
  EXPECT_EQ(it->second.as_array()[0].as_string(), "v\xEF\xBF\xBD");
}

TEST(DecodeValue, DeepNestingIsRefusedNotCrashed) {
  std::string deep(5000, '[');
  auto v = DecodeValue(deep + std::string(5000, ']'));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(), "json: nesting deeper than 1000 levels");
  // Within the limit it parses.
  EXPECT_TRUE(DecodeValue(std::string(500, '[') + std::string(500, ']')).has_value());
}

// A number beyond a 64-bit float is refused where it is kept as a float (the whole value, the
// map, a float field), at the offset where it begins, and nowhere else: a member nobody reads
// skips it, and for a text or integer field it is a number of the wrong kind. The huge exponent
// was found by fuzzing (it surfaced the parser's own text); 1e999 used to reach the profile map as
// an infinity, and later refused registrations that carried it in a member nobody reads.
TEST(Decode, NumbersBeyondAFloat) {
  auto at = [](int offset) { return "json: number out of range at offset " + std::to_string(offset); };
  const std::string name_type = "json: cannot unmarshal number into field UserLoginRequest.name of type string";
  struct Case {
    std::string body;
    std::string value;   // DecodeValue's error, "" when accepted
    std::string map;     // DecodeMap's
    std::string record;  // DecodeRecord's, fields name (text), status (int), f (float)
  };
  const std::string zeros(400, '0');
  const Case cases[] = {
      {R"({"name":"bob","password":"secret1","note":1e999})", at(42), at(42), ""},
      {R"({"name":"a","x":1e99999999999})", at(16), at(16), ""},
      {R"({"x":-1e999})", at(5), at(5), ""},
      {R"({"x":[1,{"y":1.8E+308}]})", at(13), at(13), ""},
      {R"({"x":)" + ("1" + zeros) + "}", at(5), at(5), ""},
      {R"({"note":[2e308],"name":"n"})", at(9), at(9), ""},
      // Kept members refuse it even where a later duplicate replaces it; a record never sees it.
      {R"({"f":1e999,"f":1.5})", at(5), at(5), ""},
      // The wrong kind wins over the range.
      {R"({"name":1e999,"password":"x"})", at(8), at(8), name_type},
      {R"({"name":1e99999999999})", at(8), at(8), name_type},
      {R"({"status":-1e999})", at(10), at(10),
       "json: cannot unmarshal number into field UserLoginRequest.status of type int"},
      {R"([0.5, 2e308])", at(6), "json: cannot unmarshal array into value of type map",
       "json: cannot unmarshal array into value of type UserLoginRequest"},
      {"1e999", at(0), "json: cannot unmarshal number into value of type map",
       "json: cannot unmarshal number into value of type UserLoginRequest"},
      // A float field keeps it: the offset is that of the member that wins (found by folded name too).
      {R"({"f":1e999})", at(5), at(5), at(5)},
      {R"({"f":1.5,"f":1e999})", at(13), at(13), at(13)},
      {R"({"f":2,"F":-1e999})", at(11), at(11), at(11)},
      // Within a float's range, or not a number at all.
      {R"({"x":1e308,"y":-1.7976931348623157e308,"z":1e-999,"w":0.)" + zeros + "1}", "", "", ""},
      {R"({"s":"1e999","t":"\"1e999\\","u":"\u0031e999","v":"1e99999999999"})", "", "", ""},
      {R"({"x":0e999,"y":-0e99999999999,"z":1e-99999999999,"f":0.0E+999})", "", "", ""},
      {R"({"x":1} 1e999)", "", "", ""},  // after the value: ignored like any trailing bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto v = DecodeValue(c.body);
    EXPECT_EQ(v ? "" : v.error().Message(), c.value);
    auto m = DecodeMap(c.body);
    EXPECT_EQ(m ? "" : m.error().Message(), c.map);
    std::string name;
    std::optional<int64_t> status;
    std::optional<double> f;
    auto r = DecodeRecord(c.body, "UserLoginRequest",
                          {TextField("name", &name), IntField("status", &status), FloatField("f", &f)});
    EXPECT_EQ(r ? "" : r.error().Message(), c.record);
  }
}

// A zero with any exponent is a zero, its sign kept; the parser alone reads it as NaN.
TEST(Decode, ZeroWithAHugeExponentIsZero) {
  auto v = DecodeValue(R"({"a":0e999,"b":-0e999,"c":-0.0e99999999999,"s":"0e99999999999"})");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  const auto& o = v->as_object();
  for (const char* k : {"a", "b", "c"}) {
    ASSERT_TRUE(o.at(k).is_double()) << k;
    EXPECT_EQ(o.at(k).get_double(), 0.0) << k;
    EXPECT_EQ(std::signbit(o.at(k).get_double()), k[0] != 'a') << k;
  }
  EXPECT_EQ(o.at("s").as_string(), "0e99999999999");  // a string is never rewritten
  std::optional<double> f;
  ASSERT_TRUE(DecodeRecord(R"({"f":-0e999})", "", {FloatField("f", &f)}).has_value());
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(*f == 0.0 && std::signbit(*f));
}

TEST(DecodeRecord, FloatField) {
  struct Case {
    std::string body;
    std::optional<double> want;
    std::string error;
  };
  const Case cases[] = {
      {R"({"f":2})", 2.0, ""},
      {R"({"F":-1.5e3})", -1500.0, ""},
      {R"({"f":18446744073709551615})", 18446744073709551615.0, ""},
      {R"({"f":1,"f":null})", std::nullopt, ""},
      {R"({"f":"1"})", std::nullopt, "json: cannot unmarshal string into field f of type float"},
  };
  for (const auto& tc : cases) {
    std::optional<double> f;
    auto st = DecodeRecord(tc.body, "", {FloatField("f", &f)});
    EXPECT_EQ(st ? "" : st.error().Message(), tc.error) << tc.body;
    EXPECT_EQ(f, tc.want) << tc.body;
  }
}

}  // namespace
}  // namespace orvex::json
