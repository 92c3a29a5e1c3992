#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.hpp"

namespace orvex::auth {

struct Claims {
  uint64_t UserID = 0;
  std::string Username;
  std::string Issuer;
  std::string Subject;
  std::vector<std::string> Audience;
  std::optional<int64_t> ExpiresAt;  // Unix seconds
  std::optional<int64_t> NotBefore;
  std::optional<int64_t> IssuedAt;
  std::string ID;
  // "gen": the account's token generation at issue, written only when revocation is on.
  std::optional<uint64_t> Generation;

  const std::vector<std::string>& GetAudience() const { return Audience; }
  std::optional<int64_t> GetExpirationTime() const { return ExpiresAt; }
  std::optional<int64_t> GetIssuedAt() const { return IssuedAt; }
  const std::string& GetIssuer() const { return Issuer; }
  std::optional<int64_t> GetNotBefore() const { return NotBefore; }
  const std::string& GetSubject() const { return Subject; }
};

// These three read the secret and the lifetime from the process-wide configuration at each call.
errors::Result<std::string> GenerateToken(uint64_t user_id, std::string_view username);
errors::Result<Claims> ParseToken(std::string_view token);
errors::Result<Claims> ValidateToken(std::string_view token);

// The same operations with the secret and the lifetime (hours) handed over when it is built, for
// the request path, which reads no global.
class Signer {
 public:
  Signer(std::string secret, int64_t expire_hours);
  // `previous`: keys whose tokens still verify but that sign none (jwt.previousSecrets);
  // `strict`: the rules of auth.strict (HS256 only, "exp" required, time claims numbers).
  Signer(std::string secret, int64_t expire_hours, std::vector<std::string> previous, bool strict);
  errors::Result<std::string> Generate(uint64_t user_id, std::string_view username) const;
  // The same with the "gen" claim after the others.
  errors::Result<std::string> Generate(uint64_t user_id, std::string_view username, uint64_t generation) const;
  errors::Result<Claims> Parse(std::string_view token) const;
  errors::Result<Claims> Validate(std::string_view token) const;

 private:
  std::string secret_;
  int64_t expire_hours_;
  std::vector<std::string> previous_;
  bool strict_ = false;
};

// Secrets of auth.strict come with at least this many bytes.
inline constexpr size_t kMinStrictSecretBytes = 32;
// Every jwt.secret value written in this repository (configuration files, documents, scripts):
// public, so never a key outside debug mode under auth.strict.
const std::vector<std::string_view>& PublishedSecrets();
// Start-up check of the keys. An empty entry of `previous` is always refused (anyone could sign
// with an empty key); with `strict`, so is any key shorter than kMinStrictSecretBytes or equal to
// a published one. The error names the key ("jwt.previousSecrets[1] ...") and never shows it.
errors::Status CheckSecrets(std::string_view secret, const std::vector<std::string>& previous, bool strict);
errors::Result<std::string> ExtractTokenFromHeader(std::string_view header);

}  // namespace orvex::auth
