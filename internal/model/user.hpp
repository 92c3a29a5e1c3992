#pragma once
// The user record, its public views and the request bodies of registration and login.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.hpp"
#include "pkg/json/value.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace orvex::model {

// Status values of the `status` column.
inline constexpr int64_t kStatusDisabled = 0;
inline constexpr int64_t kStatusActive = 1;

struct UserResponse {
  uint64_t ID = 0;
  std::string Name;
  int64_t Status = 0;
  timefmt::Time CreatedAt;
  timefmt::Time UpdatedAt;

  json::Value ToJSON() const;  // {"id","name","status","created_at","updated_at"}
};

struct User {
  uint64_t ID = 0;
  std::string Name;
  std::string Password;  // bcrypt hash once stored; never written to JSON
  int64_t Status = 0;
  timefmt::Time CreatedAt;
  timefmt::Time UpdatedAt;

  static std::string_view TableName() { return "user"; }
  // Hashes a non-empty Password in place before insert; empty stays empty.
  errors::Status BeforeCreate();
  // bcrypt cost 10, "$2a$" form; refuses more than 72 bytes.
  errors::Status SetPassword(std::string_view plain);
  bool CheckPassword(std::string_view plain) const;
  // The check CheckPassword makes, against a fixed hash of the same cost that matches nothing:
  // a login for a name nobody has takes as long as one with a wrong password. The fixed hash is
  // made on the first call to either.
  static bool CheckPasswordOfNoUser(std::string_view plain);
  static void PrepareCheckOfNoUser();
  bool IsActive() const { return Status == kStatusActive; }
  UserResponse ToResponse() const { return UserResponse{ID, Name, Status, CreatedAt, UpdatedAt}; }
  json::Value ToJSON() const;  // the record's own JSON form: no password
};

struct LoginResponse {
  UserResponse User;
  std::string Token;

  json::Value ToJSON() const;  // {"user":…,"token":…}
};

// The declared rules of the account bodies (validate::Validator's form), shared by the endpoints
// and the administrator's command-line tool so that both refuse the same names and passwords.
inline constexpr std::string_view kRegisterNameRules = "required,min=3,max=50";
inline constexpr std::string_view kRegisterPasswordRules = "required,min=6,max=100";
inline constexpr std::string_view kNewPasswordRules = "required,min=6";

// Rules: Name kRegisterNameRules; Password kRegisterPasswordRules.
struct UserRegisterRequest {
  std::string Name;
  std::string Password;
};

// Rules: Name required; Password required.
struct UserLoginRequest {
  std::string Name;
  std::string Password;
};

}  // namespace orvex::model
