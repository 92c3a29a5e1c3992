/*
 * Checks the password and JSON behaviour of the user model with real bcrypt calls and no database.
 * The password tests go from the byte limit through salting to stored values that aren't hashes.
 * The JSON test compares whole encoded strings, so field order and time format count as well as
 * the values.
 */
#include "internal/model/user.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvex::model {
namespace {

TEST(UserPassword, HashesUpTo72BytesAndRefusesMore) {
  User u;
  ASSERT_TRUE(u.SetPassword(std::string(72, 'a')));
  // A bcrypt string is a 7-character prefix, 22 of salt and 31 of hash: 60 in all.
  EXPECT_EQ(u.Password.size(), 60u);
  EXPECT_EQ(u.Password.substr(0, 7), "$2a$10$");
  EXPECT_TRUE(u.CheckPassword(std::string(72, 'a')));

  std::string before = u.Password;
  for (std::string plain : {std::string(73, 'a'), [] {
                              std::string s;
                              // Each character takes three bytes in UTF-8, so the text is past the
                              // limit in bytes though far below it in characters.
                              for (int i = 0; i < 25; ++i) s += "\xE5\xAF\x86";  // 25 characters, 75 bytes
                              return s;
                            }()}) {
    auto st = u.SetPassword(plain);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "bcrypt: password length exceeds 72 bytes");
    EXPECT_EQ(u.Password, before) << "a refused password must leave the stored hash alone";
  }
}

TEST(UserPassword, SaltedHashesEachVerify) {
  User a, b;
  a.Password = b.Password = "secret1";
  ASSERT_TRUE(a.BeforeCreate());
  ASSERT_TRUE(b.BeforeCreate());
  // Equal plain texts give different strings because bcrypt draws a new salt for each hash.
  EXPECT_NE(a.Password, b.Password);
  EXPECT_TRUE(a.CheckPassword("secret1"));
  EXPECT_TRUE(b.CheckPassword("secret1"));
  EXPECT_FALSE(a.CheckPassword("secret2"));
}

TEST(UserPassword, EmptyOrForeignStoredValueNeverMatches) {
  User u;
  ASSERT_TRUE(u.BeforeCreate());
  EXPECT_EQ(u.Password, "") << "BeforeCreate leaves an empty password empty";
  EXPECT_FALSE(u.CheckPassword(""));
  u.Password = "plain-text";
  // A stored value that isn't a bcrypt hash fails even against the identical text.
  EXPECT_FALSE(u.CheckPassword("plain-text"));
}

TEST(User, OnlyStatusOneIsActive) {
  for (auto [status, active] : {std::pair{1, true}, {0, false}, {2, false}, {-1, false}}) {
    User u;
    u.Status = status;
    EXPECT_EQ(u.IsActive(), active) << status;
  }
}

TEST(UserJSON, ViewsOmitPasswordAndKeepDeclaredOrder) {
  auto zone = timefmt::Zone::Load("Asia/Shanghai");
  ASSERT_TRUE(zone);
  User u;
  u.ID = 7;
  u.Name = "alice";
  u.Password = "$2a$10$hash";
  u.Status = 1;
  // 2025-03-01T06:05:09.123456789Z
  u.CreatedAt = timefmt::Time::In(timefmt::SysNanos(std::chrono::nanoseconds(1740809109123456789LL)), *zone);
  // Whole seconds print without a fraction; UTC+8 turns 06:05:09 into 14:05:09.
  u.UpdatedAt = timefmt::Time::In(timefmt::SysNanos(std::chrono::seconds(1740809109)), *zone);

  const std::string want = R"({"id":7,"name":"alice","status":1,"created_at":"2025-03-01T14:05:09.123456789+08:00",)"
                           R"("updated_at":"2025-03-01T14:05:09+08:00"})";
  EXPECT_EQ(json::Encode(u.ToResponse().ToJSON()), want);
  EXPECT_EQ(json::Encode(u.ToJSON()), want);
  EXPECT_EQ(json::Encode(LoginResponse{u.ToResponse(), "tok"}.ToJSON()), R"({"user":)" + want + R"(,"token":"tok"})");
}

}  // namespace
}  // namespace orvex::model
