// The access-token parser. The first byte picks the form of the input:
//   even: the rest is a token as sent in the Authorization header;
//   odd:  the rest is "<header JSON>\n<claims JSON>", signed here with the configured secret, so
//         the claim checks behind the signature are reached;
// and every run also issues a token for a name taken from the input and reads it back. A strict
// verifier whose retired key is the configured secret admits only tokens the lenient rules admit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz/support/utf8.hpp"
#include "pkg/auth/jwt.hpp"
#include "pkg/config/config.hpp"
#include "pkg/crypto/crypto.hpp"

namespace {

using namespace orvex;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "jwt_parse invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

const config::Config& Cfg() {
  static const config::Config cfg = [] {
    config::Config c;
    c.JWT.Secret = "fuzz-secret";
    c.JWT.ExpireHours = 24;
    return c;
  }();
  return cfg;
}

// auth.strict during a rotation: the configured secret is the retired key.
const auth::Signer& Strict() {
  static const auth::Signer signer("fuzz-secret-next", 24, {"fuzz-secret"}, true);
  return signer;
}

void CheckClaims(const auth::Claims& c) {
  for (const std::string* s : {&c.Username, &c.Issuer, &c.Subject, &c.ID})
    if (!fuzz::IsValidUtf8(*s)) Fail("invalid UTF-8 in a claim", *s);
  for (const auto& a : c.Audience)
    if (!fuzz::IsValidUtf8(a)) Fail("invalid UTF-8 in the audience", a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  config::SetCurrentForTesting(&Cfg());
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string token;
  if (data[0] % 2 == 0) {
    token = std::string(in);
  } else {
    size_t nl = in.find('\n');
    std::string_view head = in.substr(0, nl);
    std::string_view claims = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    token = crypto::Base64URLEncode(head) + "." + crypto::Base64URLEncode(claims);
    token += "." + crypto::Base64URLEncode(crypto::HMAC(crypto::Hash::kSHA256, Cfg().JWT.Secret, token));
  }
  if (auto c = auth::ParseToken(token)) CheckClaims(*c);
  if (auto c = auth::ValidateToken(token)) CheckClaims(*c);
  if (auto c = Strict().Validate(token)) {
    CheckClaims(*c);
    // Not near the expiry, where the clock may pass it between the two checks.
    const int64_t now = std::time(nullptr);
    if (*c->ExpiresAt > now + 2 && !auth::ValidateToken(token))
      Fail("strict admits what the lenient rules refuse", token);
  }
  (void)auth::ExtractTokenFromHeader(in);

  // Issue and read back: the name must come back unchanged when it is valid UTF-8.
  std::string name(in.substr(0, 64));
  uint64_t id = size;
  auto issued = auth::GenerateToken(id, name);
  if (!issued) Fail("GenerateToken failed", issued.error().Message());
  auto back = auth::ValidateToken(*issued);
  if (!back) Fail("a freshly issued token does not validate", back.error().Message());
  if (back->UserID != id) Fail("user_id changed on the way", *issued);
  if (fuzz::IsValidUtf8(name) && back->Username != name) Fail("username changed on the way", *issued);
  CheckClaims(*back);
  auto strict_issued = Strict().Generate(id, name);
  if (!strict_issued || !Strict().Validate(*strict_issued)) Fail("a strictly issued token does not validate", name);
  return 0;
}
