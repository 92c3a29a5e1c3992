#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.hpp"

namespace orvex::config {
struct Config;
}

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

// Issues and verifies tokens with the keys and the lifetime (hours) handed over when it is built:
// what the request path holds, so that it reads no global.
class Signer {
 public:
  Signer(std::string secret, int64_t expire_hours);
  // `previous`: keys whose tokens still verify but that sign none (jwt.previousSecrets);
  // `strict`: the rules of auth.strict (HS256 only, "exp" required, time claims numbers).
  Signer(std::string secret, int64_t expire_hours, std::vector<std::string> previous, bool strict);
  virtual ~Signer() = default;
  virtual errors::Result<std::string> Generate(uint64_t user_id, std::string_view username) const;
  // The same with the "gen" claim after the others.
  virtual errors::Result<std::string> Generate(uint64_t user_id, std::string_view username, uint64_t generation) const;
  virtual errors::Result<Claims> Parse(std::string_view token) const;
  virtual errors::Result<Claims> Validate(std::string_view token) const;

 protected:
  Signer() = default;

 private:
  std::string secret_;
  int64_t expire_hours_ = 0;
  std::vector<std::string> previous_;
  bool strict_ = false;
};

// A signer with the keys of `cfg`: jwt.secret, jwt.expireHours, jwt.previousSecrets, auth.strict.
std::shared_ptr<const Signer> NewSigner(const config::Config& cfg);
// NewSigner of the process-wide configuration as it stands at this call, kept whatever happens
// to the record later. With none loaded, a signer whose every call fails with "配置未初始化".
std::shared_ptr<const Signer> CurrentSigner();

// CurrentSigner()'s Generate, Parse and Validate: the process-wide configuration read at each call.
errors::Result<std::string> GenerateToken(uint64_t user_id, std::string_view username);
errors::Result<Claims> ParseToken(std::string_view token);
errors::Result<Claims> ValidateToken(std::string_view token);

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
