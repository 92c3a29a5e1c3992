/*
 * Checks the failure lines character by character, since callers see that text as it stands.
 * Register imitates a two-field record with a name, the later tests leave the record name empty to
 * get bare field paths, and Lines reduces each outcome to one string.
 */
#include "pkg/validate/validate.hpp"

#include <gtest/gtest.h>

namespace orvex::validate {
namespace {

// Success becomes the empty string, so a single comparison covers both the outcome and the
// message.
std::string Lines(const Validator& v) {
  auto r = v.Result();
  return r ? "" : r.error().Message();
}

std::string Register(std::string_view name, std::string_view password) {
  Validator v("UserRegisterRequest");
  v.Text("Name", name, "required,min=3,max=50").Text("Password", password, "required,min=6,max=100");
  return Lines(v);
}

TEST(Validator, RegistrationLines) {
  EXPECT_EQ(Register("", ""),
            "Key: 'UserRegisterRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag\n"
            "Key: 'UserRegisterRequest.Password' Error:Field validation for 'Password' failed on the 'required' tag");
  // Only the first broken rule of a field is reported.
  EXPECT_EQ(Register("ab", "secret"),
            "Key: 'UserRegisterRequest.Name' Error:Field validation for 'Name' failed on the 'min' tag");
  // 101 characters is one past the bound; the name passes, so the password's line stands alone
  // with no line feed before it.
  EXPECT_EQ(Register("abc", std::string(101, 'x')),
            "Key: 'UserRegisterRequest.Password' Error:Field validation for 'Password' failed on the 'max' tag");
  EXPECT_EQ(Register("abc", "secret"), "");
}

TEST(Validator, LengthsCountCodePoints) {
  EXPECT_EQ(Register("张三丰", "secret"), "");                     // 9 bytes, 3 characters
  EXPECT_NE(Register("张三", "secret"), "");                       // 6 bytes, 2 characters
  EXPECT_EQ(Register(std::string(50, 'a'), "密码密码密码"), "");   // 6 characters
  EXPECT_NE(Register("名" + std::string(50, 'a'), "secret"), "");  // 51 characters
  // 0xE2 opens a three-byte sequence, but z cannot continue it, so 0xE2 and 0x82 count separately:
  // a, 0xFF, 0xE2, 0x82 and z make 5.
  EXPECT_EQ(RuneCount("a\xFF\xE2\x82z"), 5u);                      // each invalid byte counts as one
  EXPECT_EQ(RuneCount("\xF0\x9F\x98\x80"), 1u);
}

TEST(Validator, StatusRulesWithoutRecordName) {
  auto status = [](std::optional<int64_t> s) {
    Validator v("");
    v.Int("Status", s, "required,oneof=0 1");
    return Lines(v);
  };
  // Zero is a present value, so "required" accepts it; only nullopt fails that rule.
  EXPECT_EQ(status(0), "");
  EXPECT_EQ(status(1), "");
  EXPECT_EQ(status(2), "Key: 'Status' Error:Field validation for 'Status' failed on the 'oneof' tag");
  EXPECT_EQ(status(-1), "Key: 'Status' Error:Field validation for 'Status' failed on the 'oneof' tag");
  EXPECT_EQ(status(std::nullopt), "Key: 'Status' Error:Field validation for 'Status' failed on the 'required' tag");
}

TEST(Validator, PasswordChangeBody) {
  Validator v("");
  v.Text("OldPassword", "", "required").Text("NewPassword", "12345", "required,min=6");
  // "12345" is not empty but has 5 characters, so it passes "required" and breaks min=6. The first
  // field's failure does not stop the second from being checked.
  EXPECT_EQ(Lines(v),
            "Key: 'OldPassword' Error:Field validation for 'OldPassword' failed on the 'required' tag\n"
            "Key: 'NewPassword' Error:Field validation for 'NewPassword' failed on the 'min' tag");
}

TEST(Validator, UnknownRuleIsReported) {
  Validator v("R");
  // "x" satisfies "required", which lets the walk reach the unknown name; a failure there would
  // have ended it earlier.
  v.Text("F", "x", "required,email");
  EXPECT_EQ(Lines(v), "validate: unknown rule 'email'");
}

}  // namespace
}  // namespace orvex::validate
