/*
 * Issues and checks HMAC-signed JSON Web Tokens. Issuing writes a claims record as JSON in a fixed
 * order, encodes it behind a constant header and appends the MAC made with the current secret.
 * Parsing goes the other way, through segment split, base64, JSON, algorithm choice, MAC
 * comparison and time checks, and stops at the first stage that fails. Validation is a parse
 * followed by a second expiry test on a fresh clock reading. The signer class binds keys, lifetime
 * and strictness to these free functions, and the process-wide functions build a signer from the
 * current configuration at each call.
 */
#include "pkg/auth/jwt.hpp"

#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "pkg/config/config.hpp"
#include "pkg/crypto/crypto.hpp"
#include "pkg/json/value.hpp"
#include "pkg/text/utf8.hpp"

namespace orvex::auth {
namespace {

namespace bj = boost::json;
using errors::Error;

// Written into "iss" at issue. Parse reads the claim back without comparing it, so a new value
// here would not invalidate tokens already issued.
constexpr std::string_view kIssuer = "orvex-api";
// Without a configuration there is no secret to sign or verify with.
constexpr const char* kNotConfigured = "配置未初始化";
// These exact bytes are part of the signed text, and the algorithm they name has to match the hash
// that Generate uses for the MAC.
constexpr std::string_view kHeaderHS256 = R"({"alg":"HS256","typ":"JWT"})";

// Returns a bare std::unexpected, which converts to a Result of whatever value type the caller
// has. Tests compare these texts literally.
std::unexpected<Error> Malformed(std::string_view detail) {
  return std::unexpected(Error("token is malformed: " + std::string(detail)));
}
std::unexpected<Error> Malformed(std::string_view detail, const Error& cause) {
  return std::unexpected(Error::Wrap("token is malformed: " + std::string(detail), cause));
}
// For tokens whose segments decode but whose algorithm is missing or unknown, as opposed to those
// that cannot be read.
std::unexpected<Error> Unverifiable(std::string_view detail) {
  return std::unexpected(Error("token is unverifiable: " + std::string(detail)));
}

// The current time as whole seconds and the nanoseconds past them.
struct Now {
  // Rounded towards the past, so nsec stays within 0 to 999,999,999 even before 1970.
  int64_t sec;
  int64_t nsec;
};
Now ReadClock() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Integer division truncates towards zero, so instants before 1970 need a correction: -1 ns
  // gives sec 0 and rem -1, which becomes sec -1 and rem 999,999,999.
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  return {sec, rem};
}
// now < t for a whole-second instant t.
bool Before(Now now, int64_t t) { return now.sec < t; }

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which end of the range was crossed.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}
// An overflowing product has no zero factor, so unequal signs mean it fell below the range.
// INT64_MAX hours times 3600 ends at INT64_MAX instead of wrapping to some other instant.
int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}

// Supplies the type words of the error texts. The three number kinds share one word because JSON
// itself has a single number type.
std::string_view KindWord(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

// Parses exactly one JSON value (white space around it allowed); invalid UTF-8 inside strings
// is kept here and replaced where a text is taken out.
errors::Result<bj::value> ParseJSON(std::string_view text) {
  bj::parse_options opt;
  opt.allow_invalid_utf8 = true;
  // Deeper nesting ends in the too_deep error below. The limit also bounds the recursion of
  // FiniteNumbers, which goes one call deeper per level.
  opt.max_depth = 512;
  // The empty first argument selects the default memory resource, so the released value does not
  // depend on the parser and can be returned.
  bj::parser p({}, opt);
  boost::system::error_code ec;
  size_t n = p.write(text.data(), text.size(), ec);
  if (!ec) return p.release();
  // Also the answer to an empty text, such as the header segment of ".body.sig".
  if (ec == bj::error::incomplete) return errors::Fail("unexpected end of JSON input");
  if (ec == bj::error::extra_data) {
    return errors::Fail("invalid character after top-level value at input byte " + std::to_string(n));
  }
  if (ec == bj::error::too_deep) return errors::Fail("JSON nested too deeply");
  return errors::Fail("invalid JSON at input byte " + std::to_string(n) + " (" + ec.message() + ")");
}

// A JSON number written in the JSON grammar (what a string-held time claim must contain).
bool IsNumberLiteral(std::string_view s) {
  // i walks through sign, integer part, fraction and exponent, and the text counts only if it ends
  // exactly there. This check has to come before strtod, which would also take "NaN", "0x7f" or a
  // leading blank.
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  // A leading zero stands alone: for "012" i stops after the 0, no fraction or exponent follows,
  // and the final comparison fails.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  // A point needs at least one digit after it, so "1." is refused; the exponent below has the same
  // rule, so "1e+" is refused too.
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || s[i] < '0' || s[i] > '9') return false;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || s[i] < '0' || s[i] > '9') return false;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  }
  return i == n;
}

// Rounds down, not towards zero: 100.99 becomes 100 and -1.5 becomes -2. The argument must not be
// NaN; both callers test isfinite first.
int64_t FloorToSeconds(double f) {
  double r = std::floor(f);
  // As a double this constant is 2^63, the first value that no longer fits. Casting a double
  // outside the int64 range is undefined, so both ends are cut off before the cast.
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// A time claim: any JSON number or a string holding one, cut down to a whole second.
errors::Result<std::optional<int64_t>> DecodeNumericDate(const bj::value& v) {
  const std::string_view conv = "could not convert json number value to float: ";
  switch (v.kind()) {
    case bj::kind::null:
      // A null claim is a success without a value, which later checks treat like an absent claim.
      return std::optional<int64_t>();
    case bj::kind::int64:
      return std::optional<int64_t>(v.get_int64());
    case bj::kind::uint64: {
      // Clamped, because a plain cast would turn 18446744073709551615 into -1, an instant long
      // past, where the token meant the far future.
      uint64_t u = v.get_uint64();
      return std::optional<int64_t>(
          u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u));
    }
    case bj::kind::double_: {
      double d = v.get_double();
      // A literal such as 1e400 arrives here as infinity.
      if (!std::isfinite(d)) return errors::Fail(std::string(conv) + "number out of range");
      return std::optional<int64_t>(FloorToSeconds(d));
    }
    case bj::kind::string: {
      // A std::string copy, because strtod needs a terminated text.
      std::string s(v.get_string());
      if (!IsNumberLiteral(s)) {
        std::string q;
        json::AppendQuoted(q, text::ReplaceInvalidUTF8(s));
        return errors::Fail("could not parse NumericData: invalid number literal " + q);
      }
      // The range is judged before the exact integer is tried, so "-1e999" is refused here instead
      // of being clamped.
      double d = std::strtod(s.c_str(), nullptr);
      if (!std::isfinite(d)) return errors::Fail(std::string(conv) + "number out of range");
      // Integers are taken exactly where they fit.
      int64_t i = 0;
      // A double holds each integer exactly only up to 2^53, so "7" is taken from here. For "1e11"
      // the scan stops at the e, and "99999999999999999999999" does not fit, so both fall through
      // to the rounded double.
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
      if (ec == std::errc() && end == s.data() + s.size()) return std::optional<int64_t>(i);
      return std::optional<int64_t>(FloorToSeconds(d));
    }
    default:
      return errors::Fail("could not parse NumericData: cannot decode " + std::string(KindWord(v)) + " into a number");
  }
}

// A null leaves `out` as it was, which is empty in a fresh Claims. The name serves only the error
// text.
errors::Status DecodeText(const bj::value& v, std::string_view name, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return errors::Fail("cannot decode " + std::string(KindWord(v)) + " into claim \"" + std::string(name) +
                        "\" of type string");
  }
  out = text::ReplaceInvalidUTF8(v.get_string());
  return {};
}

// Fills c member by member and stops at the first claim of a wrong type, so after a failure c may
// be partly filled and Parse drops it. Unknown names are skipped whatever their value.
errors::Status DecodeClaims(const bj::value& root, Claims& c, bool strict) {
  if (root.is_null()) return {};
  if (!root.is_object()) return errors::Fail("cannot decode " + std::string(KindWord(root)) + " into claims object");
  for (const auto& m : root.get_object()) {
    std::string_view key = m.key();
    const bj::value& v = m.value();
    errors::Status st;
    // The parser stores an integer as int64 when it fits and as uint64 only above that, so both
    // kinds have to be accepted: 42 takes the second branch, 18446744073709551615 the first. -2
    // and 2.0 are refused.
    if (key == "user_id") {
      if (v.is_uint64()) {
        c.UserID = v.get_uint64();
      } else if (v.is_int64() && v.get_int64() >= 0) {
        c.UserID = uint64_t(v.get_int64());
      } else if (!v.is_null()) {
        std::string what = v.is_number() ? "number that is not an unsigned 64-bit integer" : std::string(KindWord(v));
        return errors::Fail("cannot decode " + what + " into claim \"user_id\" of type uint64");
      }
    } else if (key == "username") {
      st = DecodeText(v, key, c.Username);
    } else if (key == "iss") {
      st = DecodeText(v, key, c.Issuer);
    } else if (key == "sub") {
      st = DecodeText(v, key, c.Subject);
    } else if (key == "jti") {
      st = DecodeText(v, key, c.ID);
    } else if (key == "aud") {
      if (v.is_null()) {
        c.Audience.clear();
      } else if (v.is_string()) {
        c.Audience = {text::ReplaceInvalidUTF8(v.get_string())};
      } else if (v.is_array()) {
        // Collected aside, so that c.Audience is replaced only after each element has proved to be
        // a string.
        std::vector<std::string> aud;
        for (const auto& e : v.get_array()) {
          if (!e.is_string()) return errors::Fail("invalid type for claim");
          aud.push_back(text::ReplaceInvalidUTF8(e.get_string()));
        }
        c.Audience = std::move(aud);
      } else {
        return errors::Fail("invalid type for claim");
      }
    } else if (key == "gen") {
      // Only an unsigned integer counts; anything else leaves no generation (tokens without
      // one count as issued before every revocation).
      c.Generation.reset();
      if (v.is_uint64()) c.Generation = v.get_uint64();
      if (v.is_int64() && v.get_int64() >= 0) c.Generation = uint64_t(v.get_int64());
    } else if (key == "exp" || key == "nbf" || key == "iat") {
      // Strict: a number only, never a text that holds one.
      if (strict && v.is_string())
        return errors::Fail("could not parse NumericData: claim " + std::string(key) + " is a string, not a number");
      // A null clears the field, so under strict "exp":null later fails as a missing claim and not
      // as a malformed one.
      auto t = DecodeNumericDate(v);
      if (!t) return std::unexpected(t.error());
      (key == "exp" ? c.ExpiresAt : key == "nbf" ? c.NotBefore : c.IssuedAt) = *t;
    }
    // Only the text claims set st; the other branches return their errors directly.
    if (!st) return st;
  }
  return {};
}

// Header numbers must fit a double, as a generic decoder would require.
bool FiniteNumbers(const bj::value& v) {
  // Integers, strings, booleans and null reach the final true. Only the header goes through this
  // check; an unknown payload member may hold 1e999.
  if (v.is_double()) return std::isfinite(v.get_double());
  if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (!FiniteNumbers(e)) return false;
  }
  if (v.is_object()) {
    for (const auto& m : v.get_object())
      if (!FiniteNumbers(m.value())) return false;
  }
  return true;
}

// Written by hand so that the member order is fixed. user_id and username appear even when 0 or
// empty; the remaining claims are left out when they have no value.
std::string EncodeClaims(const Claims& c) {
  std::string out = "{\"user_id\":" + std::to_string(c.UserID) + ",\"username\":";
  json::AppendQuoted(out, c.Username);
  // The comma can come first without a test, because user_id and username always stand before
  // these members.
  auto text = [&out](std::string_view name, const std::string& v) {
    if (v.empty()) return;
    out += ",\"";
    out += name;
    out += "\":";
    json::AppendQuoted(out, v);
  };
  auto time = [&out](std::string_view name, const std::optional<int64_t>& t) {
    if (!t) return;
    out += ",\"";
    out += name;
    out += "\":";
    out += std::to_string(*t);
  };
  text("iss", c.Issuer);
  text("sub", c.Subject);
  // Always an array, even for one entry, although DecodeClaims also reads a single string.
  if (!c.Audience.empty()) {
    out += ",\"aud\":[";
    for (size_t i = 0; i < c.Audience.size(); ++i) {
      if (i) out += ',';
      json::AppendQuoted(out, c.Audience[i]);
    }
    out += ']';
  }
  time("exp", c.ExpiresAt);
  time("nbf", c.NotBefore);
  time("iat", c.IssuedAt);
  text("jti", c.ID);
  if (c.Generation) out += ",\"gen\":" + std::to_string(*c.Generation);
  out += '}';
  return out;
}

// The keys and rules one verification uses.
struct Keyring {
  // Both key members only borrow. The Signer that builds the Keyring owns the strings and has to
  // outlive the call.
  std::string_view secret;
  const std::vector<std::string>& previous;
  bool strict;
};

// kOther is a known name that is not accepted, kUnknown any other text; they lead to different
// refusals.
enum class AlgKind { kHMAC, kOther, kUnknown };
// Compares names exactly, so "hs256" is unknown. `hash` is written only for the HMAC names, which
// is why the caller has to preset it.
AlgKind Classify(std::string_view alg, crypto::Hash& hash) {
  if (alg == "HS256") {
    hash = crypto::Hash::kSHA256;
    return AlgKind::kHMAC;
  }
  if (alg == "HS384") {
    hash = crypto::Hash::kSHA384;
    return AlgKind::kHMAC;
  }
  if (alg == "HS512") {
    hash = crypto::Hash::kSHA512;
    return AlgKind::kHMAC;
  }
  // "none" belongs here so that it is refused by name and never reaches a MAC comparison.
  static constexpr std::string_view kOthers[] = {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512",
                                                 "ES256", "ES384", "ES512", "EdDSA", "none"};
  for (auto o : kOthers)
    if (alg == o) return AlgKind::kOther;
  return AlgKind::kUnknown;
}

errors::Result<std::string> Generate(std::string_view secret, int64_t expire_hours, uint64_t user_id,
                                     std::string_view username, std::optional<uint64_t> generation = std::nullopt) {
  // One reading serves iat, nbf and exp, so exp minus iat is exactly the lifetime.
  const int64_t now = ReadClock().sec;
  Claims c;
  c.UserID = user_id;
  c.Username = std::string(username);
  c.Issuer = std::string(kIssuer);
  c.Subject = std::to_string(user_id);
  // One hour gives now + 3600. Zero hours gives exp equal to now, which Parse already counts as
  // expired.
  c.ExpiresAt = SaturatingAdd(now, SaturatingMul(expire_hours, 3600));
  c.NotBefore = now;
  c.IssuedAt = now;
  c.Generation = generation;
  // The MAC covers the encoded segments and the dot between them, not the JSON, so a verifier
  // needs no re-encoding.
  std::string signing = crypto::Base64URLEncode(kHeaderHS256) + "." + crypto::Base64URLEncode(EncodeClaims(c));
  std::string sig = crypto::HMAC(crypto::Hash::kSHA256, secret, signing);
  return signing + "." + crypto::Base64URLEncode(sig);
}

// The order of the stages decides which text a token with several defects gets, and tests pin it
// down. The claims are decoded before the MAC is checked, but are returned only after it has
// matched.
errors::Result<Claims> Parse(const Keyring& keys, std::string_view token) {
  size_t dot1 = token.find('.');
  // Without a first dot the second search is skipped, since npos + 1 would wrap to 0 and search
  // from the start again.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // Exactly two dots pass: "a.b" and "a.b.c.d" are both refused here.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Malformed("token contains an invalid number of segments");
  }
  std::string_view head_seg = token.substr(0, dot1);
  std::string_view claim_seg = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sig_seg = token.substr(dot2 + 1);

  auto head_bytes = crypto::Base64URLDecode(head_seg);
  if (!head_bytes) return Malformed("could not base64 decode header", head_bytes.error());
  auto header = ParseJSON(*head_bytes);
  if (!header) return Malformed("could not JSON decode header", header.error());
  // A null header passes so that it is answered as one without an algorithm, further down.
  if (!header->is_object() && !header->is_null()) {
    return Malformed("could not JSON decode header",
                     Error("cannot decode " + std::string(KindWord(*header)) + " into header object"));
  }
  if (!FiniteNumbers(*header)) {
    return Malformed("could not JSON decode header", Error("number out of range"));
  }

  auto claim_bytes = crypto::Base64URLDecode(claim_seg);
  if (!claim_bytes) return Malformed("could not base64 decode claim", claim_bytes.error());
  auto payload = ParseJSON(*claim_bytes);
  if (!payload) return Malformed("could not JSON decode claim", payload.error());
  Claims claims;
  if (auto st = DecodeClaims(*payload, claims, keys.strict); !st)
    return Malformed("could not JSON decode claim", st.error());

  const bj::value* alg_v = header->is_object() ? header->get_object().if_contains("alg") : nullptr;
  if (alg_v == nullptr || !alg_v->is_string()) return Unverifiable("signing method (alg) is unspecified");
  // The name is echoed in the refusal text, so invalid bytes are replaced first.
  std::string alg = text::ReplaceInvalidUTF8(alg_v->get_string());
  crypto::Hash hash = crypto::Hash::kSHA256;
  AlgKind kind = Classify(alg, hash);
  if (kind == AlgKind::kUnknown) return Unverifiable("signing method (alg) is unavailable");
  // Strict: only the algorithm this server signs with; the others are refused like RS256.
  if (keys.strict && kind == AlgKind::kHMAC && hash != crypto::Hash::kSHA256) kind = AlgKind::kOther;

  // Decoded before the algorithm is refused, so an RS256 token with a broken signature segment
  // reports the base64 error.
  auto sig = crypto::Base64URLDecode(sig_seg);
  if (!sig) return Malformed("could not base64 decode signature", sig.error());

  // Takes in RS256, "none" and the like, and under strict also HS384 and HS512.
  if (kind != AlgKind::kHMAC) {
    return std::unexpected(
        Error::Wrap("token is unverifiable: error while executing keyfunc", Error("意外的签名方法: " + alg)));
  }
  // A slice of the token as received, header and claims with their dot, which is the text that was
  // signed.
  const std::string_view signing = token.substr(0, dot2);
  bool signed_by_us = crypto::ConstantTimeEqual(crypto::HMAC(hash, keys.secret, signing), *sig);
  // A key being retired still verifies the tokens it signed.
  for (const auto& old_key : keys.previous)
    if (!signed_by_us && !old_key.empty())
      signed_by_us = crypto::ConstantTimeEqual(crypto::HMAC(hash, old_key, signing), *sig);
  if (!signed_by_us) {
    return std::unexpected(Error::Wrap("token signature is invalid", Error("signature is invalid")));
  }

  const Now now = ReadClock();
  std::string failed;
  // Strict: a token that never expires is never issued here, so one is forged or foreign.
  if (keys.strict && !claims.ExpiresAt) failed = "token is missing required claim: exp claim is required";
  // The end second itself is too late: with exp 100 the token fails from 100.0 on. nbf includes
  // its second, so nbf 100 passes at 100.0.
  if (claims.ExpiresAt && !Before(now, *claims.ExpiresAt)) failed = "token is expired";
  if (claims.NotBefore && Before(now, *claims.NotBefore)) {
    if (!failed.empty()) failed += ", ";
    failed += "token is not valid yet";
  }
  // Both time failures are reported together, joined by a comma.
  if (!failed.empty()) return std::unexpected(Error::Wrap("token has invalid claims", Error(failed)));
  return claims;
}

// Parse errors pass through unchanged. The second clock reading catches a token whose exp is
// reached after Parse looked, and that refusal has its own text.
errors::Result<Claims> Validate(const Keyring& keys, std::string_view token) {
  auto claims = Parse(keys, token);
  if (!claims) return claims;
  if (claims->ExpiresAt) {
    const Now now = ReadClock();
    // exp strictly before now.
    if (*claims->ExpiresAt < now.sec || (*claims->ExpiresAt == now.sec && now.nsec > 0)) {
      return errors::Fail("令牌已过期");
    }
  }
  return claims;
}

// The signer of no configuration: nothing to sign or verify with.
class Unconfigured final : public Signer {
 public:
  // Each virtual call is overridden, so the key left unset by the protected default constructor is
  // never used.
  errors::Result<std::string> Generate(uint64_t, std::string_view) const override {
    return errors::Fail(kNotConfigured);
  }
  errors::Result<std::string> Generate(uint64_t, std::string_view, uint64_t) const override {
    return errors::Fail(kNotConfigured);
  }
  errors::Result<Claims> Parse(std::string_view) const override { return errors::Fail(kNotConfigured); }
  errors::Result<Claims> Validate(std::string_view) const override { return errors::Fail(kNotConfigured); }
};

}  // namespace

// The constructor takes its arguments by value, so the signer owns copies and later edits of cfg
// do not reach it.
std::shared_ptr<const Signer> NewSigner(const config::Config& cfg) {
  return std::make_shared<const Signer>(cfg.JWT.Secret, cfg.JWT.ExpireHours, cfg.JWT.PreviousSecrets, cfg.Auth.Strict);
}

std::shared_ptr<const Signer> CurrentSigner() {
  if (const config::Config* cfg = config::Current()) return NewSigner(*cfg);
  // Built once, on the first call without a configuration, and shared after that, as it holds no
  // settings.
  static const auto unconfigured = std::make_shared<const Unconfigured>();
  return unconfigured;
}

// The temporary shared_ptr lives until the end of the full expression, so the signer outlasts the
// call; the two functions below rely on the same.
errors::Result<std::string> GenerateToken(uint64_t user_id, std::string_view username) {
  return CurrentSigner()->Generate(user_id, username);
}

errors::Result<Claims> ParseToken(std::string_view token) { return CurrentSigner()->Parse(token); }

errors::Result<Claims> ValidateToken(std::string_view token) { return CurrentSigner()->Validate(token); }

// Leaves no retired keys and strict off.
Signer::Signer(std::string secret, int64_t expire_hours) : secret_(std::move(secret)), expire_hours_(expire_hours) {}

Signer::Signer(std::string secret, int64_t expire_hours, std::vector<std::string> previous, bool strict)
    : secret_(std::move(secret)), expire_hours_(expire_hours), previous_(std::move(previous)), strict_(strict) {}

// The qualified name is needed: plain Generate would find the member functions and not the free
// one.
errors::Result<std::string> Signer::Generate(uint64_t user_id, std::string_view username) const {
  return auth::Generate(secret_, expire_hours_, user_id, username);
}

errors::Result<std::string> Signer::Generate(uint64_t user_id, std::string_view username, uint64_t generation) const {
  return auth::Generate(secret_, expire_hours_, user_id, username, generation);
}

// The temporary Keyring points at this object's members and ends with the call.
errors::Result<Claims> Signer::Parse(std::string_view token) const {
  return auth::Parse(Keyring{secret_, previous_, strict_}, token);
}

errors::Result<Claims> Signer::Validate(std::string_view token) const {
  return auth::Validate(Keyring{secret_, previous_, strict_}, token);
}

// The views refer to string literals and stay valid for the whole process. A test scans the
// repository's files for secrets that CheckSecrets would let through.
const std::vector<std::string_view>& PublishedSecrets() {
  static const std::vector<std::string_view> secrets = {
      "orvex-dev-only-jwt-secret-change-me",  // config/dev.yaml
      "bench-only-secret-0123456789abcdef",   // bench/lib.sh
      "cluster-script-secret",                // scripts/cluster.sh
      "install-layout-test-secret",           // test/install
      "e2e-test-secret",                      // test/support, before it drew one per run
  };
  return secrets;
}

// Stops at the first bad key, taking the current one before the retired ones in index order.
errors::Status CheckSecrets(std::string_view secret, const std::vector<std::string>& previous, bool strict) {
  auto check = [strict](std::string_view name, std::string_view key) -> errors::Status {
    if (!strict) return {};
    // Counts bytes, not characters, and comes before the comparison, so a published key that is
    // also short is reported as short.
    if (key.size() < kMinStrictSecretBytes)
      return errors::Fail(std::string(name) + " 太短: " + std::to_string(key.size()) + " 字节，auth.strict 要求至少 " +
                          std::to_string(kMinStrictSecretBytes) + " 字节");
    for (auto published : PublishedSecrets())
      if (key == published) return errors::Fail(std::string(name) + " 是本仓库公开的示例密钥，不能使用");
    return {};
  };
  if (auto st = check("jwt.secret", secret); !st) return st;
  for (size_t i = 0; i < previous.size(); ++i) {
    const std::string name = "jwt.previousSecrets[" + std::to_string(i) + "]";
    // Tested outside the helper, which accepts everything when strict is off.
    if (previous[i].empty()) return errors::Fail(name + " 不能为空");
    if (auto st = check(name, previous[i]); !st) return st;
  }
  return {};
}

// The scheme is matched exactly, with its case and one blank.
errors::Result<std::string> ExtractTokenFromHeader(std::string_view header) {
  if (header.empty()) return errors::Fail("授权头为空");
  constexpr std::string_view kBearer = "Bearer ";
  if (header.size() >= kBearer.size() && header.substr(0, kBearer.size()) == kBearer) {
    // Nothing is trimmed: "Bearer  abc" gives " abc" and "Bearer " gives an empty token, and Parse
    // then refuses both.
    return std::string(header.substr(kBearer.size()));
  }
  return errors::Fail("无效的授权头格式");
}

}  // namespace orvex::auth
