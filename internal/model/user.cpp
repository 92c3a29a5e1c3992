/*
 * Stores passwords as bcrypt hashes, checks logins against them and renders user records as JSON.
 * BeforeCreate passes a non-empty Password through SetPassword, which swaps the plain text for its
 * hash; a second call would hash the hash. JSON goes out through UserResponse, which has no
 * password field.
 */
#include "internal/model/user.hpp"

#include "pkg/crypto/crypto.hpp"

namespace orvex::model {

namespace {

constexpr int kBcryptCost = 10;

// The zero time renders as the year-1 instant, like any unset date-time.
json::Value TimeJSON(const timefmt::Time& t) {
  if (t.IsZero()) return json::Value("0001-01-01T00:00:00Z");
  return json::Value(timefmt::RFC3339(t));
}

}  // namespace

json::Value UserResponse::ToJSON() const {
  return json::Record{{"id", ID},
                      {"name", Name},
                      {"status", Status},
                      {"created_at", TimeJSON(CreatedAt)},
                      {"updated_at", TimeJSON(UpdatedAt)}};
}

errors::Status User::BeforeCreate() {
  if (Password.empty()) return {};
  return SetPassword(Password);
}

errors::Status User::SetPassword(std::string_view plain) {
  auto hash = crypto::BcryptHash(plain, kBcryptCost);
  if (!hash) return std::unexpected(hash.error());
  // Assigned after hashing succeeded, so a refused password leaves the old value. From
  // BeforeCreate, plain is a view of Password itself and must not be read past here.
  Password = std::move(*hash);
  return {};
}

bool User::CheckPassword(std::string_view plain) const { return crypto::BcryptVerify(Password, plain); }

bool User::CheckPasswordOfNoUser(std::string_view plain) {
  return crypto::BcryptVerify(crypto::BcryptDecoyHash(kBcryptCost), plain);
}

void User::PrepareCheckOfNoUser() { (void)crypto::BcryptDecoyHash(kBcryptCost); }

json::Value User::ToJSON() const { return ToResponse().ToJSON(); }

json::Value LoginResponse::ToJSON() const { return json::Record{{"user", User.ToJSON()}, {"token", Token}}; }

}  // namespace orvex::model
