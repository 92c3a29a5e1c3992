/*
 * Pins down the token functions from outside: the exact bytes of issued tokens, the refusal texts
 * and the order of the checks, the ends of the time range, strict mode, key rotation and the
 * start-up check of secrets. Many tests assemble tokens with a helper that computes the MAC
 * itself, so a strange header or payload can still carry a matching signature. The fixture
 * installs its own configuration record as the process-wide one, and tests edit that record
 * between calls to change the outcome. The interoperability tests run a node script and are
 * skipped where node or its module is absent.
 */
#include "pkg/auth/jwt.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>

#include "pkg/config/config.hpp"
#include "pkg/crypto/crypto.hpp"

namespace orvex::auth {
namespace {

using crypto::Base64URLDecode;
using crypto::Base64URLEncode;

// Cut to whole seconds like the issuer's clock. Tests that need a live token add minutes to it, so
// a second that passes during the run does not matter.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds a token without the code under test. The hash is independent of the algorithm the header
// names, so mismatched pairs can be made as well.
std::string Sign(std::string_view header, std::string_view payload, std::string_view secret,
                 crypto::Hash hash = crypto::Hash::kSHA256) {
  std::string signing = Base64URLEncode(header) + "." + Base64URLEncode(payload);
  return signing + "." + Base64URLEncode(crypto::HMAC(hash, secret, signing));
}

// Counts from 0: for "a.b.c" and 1 the start is 2 and the next dot is at 3, giving "b". The last
// segment has no dot after it and runs to the end. The token must have at least i dots.
std::string Segment(const std::string& token, int i) {
  size_t start = 0;
  for (int k = 0; k < i; ++k) start = token.find('.', start) + 1;
  size_t end = token.find('.', start);
  return token.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A separate copy of the issuer's header, so that a change over there shows up as a failing test.
constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.JWT.Secret = "unit-test-secret";
    cfg_.JWT.ExpireHours = 1;
    // Installs a pointer to the member, not a copy, so a test that edits cfg_ changes what the
    // next call reads.
    config::SetCurrentForTesting(&cfg_);
  }
  // The record dies with the fixture, so the process-wide pointer has to be cleared before that.
  void TearDown() override { config::SetCurrentForTesting(nullptr); }
  // Signs with the secret that cfg_ holds at the moment of the call.
  std::string SignValid(std::string_view payload) { return Sign(kHS256, payload, cfg_.JWT.Secret); }

  config::Config cfg_;
};

TEST_F(TokenTest, IssuedTokenHasExactHeaderPayloadAndSignature) {
  // The two readings bracket the issue time, so iat can be checked without knowing the exact
  // second.
  const int64_t before = NowSeconds();
  auto token = GenerateToken(42, "alice");
  const int64_t after = NowSeconds();
  ASSERT_TRUE(token) << token.error().Message();

  EXPECT_EQ(Base64URLDecode(Segment(*token, 0)).value(), kHS256);
  const std::string payload = Base64URLDecode(Segment(*token, 1)).value();
  std::smatch m;
  // regex_match has to cover the whole payload, so an extra member, another order or a blank would
  // fail.
  ASSERT_TRUE(std::regex_match(payload, m,
                               std::regex(R"re(\{"user_id":42,"username":"alice","iss":"orvex-api","sub":"42",)re"
                                          R"re("exp":(\d+),"nbf":(\d+),"iat":(\d+)\})re")))
      << payload;
  const int64_t exp = std::stoll(m[1]), nbf = std::stoll(m[2]), iat = std::stoll(m[3]);
  EXPECT_EQ(exp - iat, 3600);
  EXPECT_EQ(nbf, iat);
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, after);

  const std::string sig = Segment(*token, 2);
  // A SHA-256 MAC has 32 bytes, or 256 bits; at 6 bits per character that takes 43 characters
  // without padding.
  EXPECT_EQ(sig.size(), 43u);
  // HMAC is deterministic, so signing the same payload again must give the identical token.
  EXPECT_EQ(*token, Sign(kHS256, payload, "unit-test-secret"));

  auto claims = ValidateToken(*token);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->UserID, 42u);
  EXPECT_EQ(claims->Username, "alice");
  EXPECT_EQ(claims->GetIssuer(), "orvex-api");
  EXPECT_EQ(claims->GetSubject(), "42");
  EXPECT_EQ(claims->GetExpirationTime(), exp);
  EXPECT_EQ(claims->GetNotBefore(), nbf);
  EXPECT_EQ(claims->GetIssuedAt(), iat);
  EXPECT_TRUE(claims->GetAudience().empty());
  EXPECT_TRUE(claims->ID.empty());
}

TEST_F(TokenTest, UsernameIsEscapedLikeAnswersAndEmptyNameIsKept) {
  // The name mixes characters that are escaped for HTML, a quote, a backslash, a newline, the line
  // separator U+2028, a byte that is not UTF-8 and a Chinese character.
  auto token = GenerateToken(7, "<a&b>\"\\\n\xe2\x80\xa8\xff名");
  ASSERT_TRUE(token);
  const std::string payload = Base64URLDecode(Segment(*token, 1)).value();
  // Invalid bytes are written as the \ufffd escape.
  EXPECT_NE(payload.find(R"("username":"\u003ca\u0026b\u003e\"\\\n\u2028\ufffd名")"), std::string::npos) << payload;
  EXPECT_EQ(payload.find(' '), std::string::npos);
  auto claims = ParseToken(*token);
  ASSERT_TRUE(claims);
  // Everything comes back as it went in except the invalid byte: it was replaced at issue, so the
  // reader gets U+FFFD.
  EXPECT_EQ(claims->Username, "<a&b>\"\\\n\xe2\x80\xa8\xef\xbf\xbd名");

  auto empty = GenerateToken(0, "");
  ASSERT_TRUE(empty);
  // The expected beginning is 45 characters long. It shows that a zero id and an empty name are
  // written, not left out.
  EXPECT_EQ(Base64URLDecode(Segment(*empty, 1)).value().substr(0, 45),
            R"({"user_id":0,"username":"","iss":"orvex-api",)");
}

TEST_F(TokenTest, ZeroOrNegativeLifetimeIssuesExpiredTokens) {
  // 0 hours puts exp at the issue second, which already counts as expired; -5 puts it 18,000
  // seconds earlier.
  for (int64_t hours : {0, -5}) {
    cfg_.JWT.ExpireHours = hours;
    auto token = GenerateToken(1, "admin");
    ASSERT_TRUE(token);
    for (auto* fn : {&ParseToken, &ValidateToken}) {
      auto r = fn(*token);
      ASSERT_FALSE(r);
      // Both functions give Parse's text, because Validate's own expiry message is reached only
      // after Parse has accepted the token.
      EXPECT_EQ(r.error().Message(), "token has invalid claims: token is expired");
    }
  }
}

TEST_F(TokenTest, HugeLifetimeSaturatesInsteadOfWrapping) {
  // The product with 3600 overflows and is clamped to the maximum, and adding the current time is
  // clamped again.
  cfg_.JWT.ExpireHours = std::numeric_limits<int64_t>::max();
  auto token = GenerateToken(1, "admin");
  ASSERT_TRUE(token);
  auto claims = ValidateToken(*token);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->ExpiresAt, std::numeric_limits<int64_t>::max());
}

TEST_F(TokenTest, SettingsAreReadAtEachCall) {
  auto token = GenerateToken(3, "bob");
  ASSERT_TRUE(token);
  // No retired keys are configured, so the token signed with the former secret stops verifying at
  // once.
  cfg_.JWT.Secret = "rotated";
  auto r = ValidateToken(*token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "token signature is invalid: signature is invalid");

  // An empty secret is an empty HMAC key, not a refusal.
  cfg_.JWT.Secret = "";
  auto e = GenerateToken(3, "bob");
  ASSERT_TRUE(e);
  EXPECT_TRUE(ValidateToken(*e));

  config::SetCurrentForTesting(nullptr);
  EXPECT_EQ(GenerateToken(1, "x").error().Message(), "配置未初始化");
  EXPECT_EQ(ParseToken(*token).error().Message(), "配置未初始化");
  // "a.b" has too few segments, yet the answer is about the configuration: that is looked at
  // before the token.
  EXPECT_EQ(ValidateToken("a.b").error().Message(), "配置未初始化");
}

// What the request path holds: the configuration of the moment it was built, whatever the record
// becomes later; built with none loaded, a signer that fails every call as the functions do.
TEST_F(TokenTest, CurrentSignerKeepsTheConfigurationOfItsCall) {
  cfg_.JWT.PreviousSecrets = {"retired-key"};
  cfg_.Auth.Strict = true;
  auto signer = CurrentSigner();
  // Carries an exp, because strict mode would refuse it for the missing claim before the retired
  // key could show its effect.
  const std::string by_retired =
      Sign(kHS256, R"({"user_id":3,"exp":)" + std::to_string(NowSeconds() + 600) + "}", "retired-key");
  const std::string without_exp = SignValid(R"({"user_id":3})");
  auto token = signer->Generate(3, "bob");
  ASSERT_TRUE(token);
  // Overwrites the record in place while the installed pointer stays the same. A signer that still
  // referred to the record would now see the new secret, no retired keys and strict off.
  cfg_ = config::Config{};
  cfg_.JWT.Secret = "rotated";
  EXPECT_FALSE(ValidateToken(*token));
  EXPECT_EQ(signer->Validate(*token)->Username, "bob");
  EXPECT_TRUE(signer->Validate(by_retired));
  EXPECT_EQ(signer->Parse(without_exp).error().Message(),
            "token has invalid claims: token is missing required claim: exp claim is required");

  config::SetCurrentForTesting(nullptr);
  auto unconfigured = CurrentSigner();
  // Puts a configuration back before the calls, to show that the signer made without one does not
  // pick it up later.
  config::SetCurrentForTesting(&cfg_);
  EXPECT_EQ(unconfigured->Generate(1, "x").error().Message(), "配置未初始化");
  EXPECT_EQ(unconfigured->Generate(1, "x", 2).error().Message(), "配置未初始化");
  EXPECT_EQ(unconfigured->Parse(*token).error().Message(), "配置未初始化");
  EXPECT_EQ(unconfigured->Validate(*token).error().Message(), "配置未初始化");
}

TEST_F(TokenTest, RefusalsFollowTheCheckOrderWithExactTexts) {
  const std::string secret = cfg_.JWT.Secret;
  // Has no exp, which is accepted while strict is off.
  const std::string good = SignValid(R"({"user_id":2})");
  // These lengths explain the byte offsets in the padding rows: the 27-byte header encodes to 36
  // characters and the 32-byte MAC to 43, so the first padding sign stands at 36 or 43.
  const std::string head = Segment(good, 0), body = Segment(good, 1), sig = Segment(good, 2);
  const std::string future = std::to_string(NowSeconds() + 3600), past = std::to_string(NowSeconds() - 10);
  auto b64 = [](std::string_view s) { return Base64URLEncode(s); };
  const std::string malformed = "token is malformed: ";
  const std::string keyfunc = "token is unverifiable: error while executing keyfunc: 意外的签名方法: ";

  // prefix_only is for refusals whose ending is a decoder's own wording; there only the beginning
  // is compared.
  struct Case {
    std::string name, token, message;
    bool prefix_only = false;
  } cases[] = {
      {"four segments", good + ".x", malformed + "token contains an invalid number of segments"},
      {"two segments", head + "." + body, malformed + "token contains an invalid number of segments"},
      {"empty", "", malformed + "token contains an invalid number of segments"},
      {"padded header", head + "==." + body + "." + sig,
       malformed + "could not base64 decode header: illegal base64 data at input byte 36"},
      {"padded payload", head + "." + body + "=." + sig,
       malformed + "could not base64 decode claim: illegal base64 data at input byte " + std::to_string(body.size())},
      {"padded signature", head + "." + body + "." + sig + "=",
       malformed + "could not base64 decode signature: illegal base64 data at input byte 43"},
      {"header not JSON", b64("{alg") + "." + body + "." + sig, malformed + "could not JSON decode header: ", true},
      {"header empty", "." + body + "." + sig, malformed + "could not JSON decode header: ", true},
      {"header array", b64("[]") + "." + body + "." + sig, malformed + "could not JSON decode header: ", true},
      {"payload not JSON", head + "." + b64("{") + "." + sig, malformed + "could not JSON decode claim: ", true},
      {"payload array", head + "." + b64("[1]") + "." + sig, malformed + "could not JSON decode claim: ", true},
      {"user_id text", head + "." + b64(R"({"user_id":"2"})") + "." + sig,
       malformed + "could not JSON decode claim: ", true},
      {"user_id negative", head + "." + b64(R"({"user_id":-2})") + "." + sig,
       malformed + "could not JSON decode claim: ", true},
      {"username number", head + "." + b64(R"({"username":5})") + "." + sig,
       malformed + "could not JSON decode claim: ", true},
      {"exp bool", head + "." + b64(R"({"exp":true})") + "." + sig,
       malformed + "could not JSON decode claim: could not parse NumericData: ", true},
      {"exp text", head + "." + b64(R"({"exp":"soon"})") + "." + sig,
       malformed + "could not JSON decode claim: could not parse NumericData: ", true},
      {"nbf huge", head + "." + b64(R"({"nbf":1e400})") + "." + sig,
       malformed + "could not JSON decode claim: could not convert json number value to float: ", true},
      {"iat huge text", head + "." + b64(R"({"iat":"-1e999"})") + "." + sig,
       malformed + "could not JSON decode claim: could not convert json number value to float: ", true},
      {"aud number", head + "." + b64(R"({"aud":5})") + "." + sig,
       malformed + "could not JSON decode claim: invalid type for claim"},
      {"aud mixed array", head + "." + b64(R"({"aud":["a",1]})") + "." + sig,
       malformed + "could not JSON decode claim: invalid type for claim"},
      {"header null", b64("null") + "." + body + "." + sig,
       "token is unverifiable: signing method (alg) is unspecified"},
      {"alg missing", b64(R"({"typ":"JWT"})") + "." + body + "." + sig,
       "token is unverifiable: signing method (alg) is unspecified"},
      {"alg number", b64(R"({"alg":256})") + "." + body + "." + sig,
       "token is unverifiable: signing method (alg) is unspecified"},
      {"alg unknown", b64(R"({"alg":"HS999"})") + "." + body + "." + sig,
       "token is unverifiable: signing method (alg) is unavailable"},
      {"alg lower case", b64(R"({"alg":"hs256"})") + "." + body + "." + sig,
       "token is unverifiable: signing method (alg) is unavailable"},
      {"alg none", b64(R"({"alg":"none","typ":"JWT"})") + "." + body + ".", keyfunc + "none"},
      {"alg RS256", b64(R"({"alg":"RS256"})") + "." + body + "." + sig, keyfunc + "RS256"},
      {"alg EdDSA", b64(R"({"alg":"EdDSA"})") + "." + body + "." + sig, keyfunc + "EdDSA"},
      // Earlier checks win when several fail.
      {"claims before alg", b64(R"({"alg":"none"})") + "." + b64(R"({"aud":5})") + ".",
       malformed + "could not JSON decode claim: invalid type for claim"},
      {"alg before signature", b64(R"({"alg":"XX"})") + "." + body + ".!",
       "token is unverifiable: signing method (alg) is unavailable"},
      {"signature before keyfunc", b64(R"({"alg":"RS256"})") + "." + body + ".!",
       malformed + "could not base64 decode signature: illegal base64 data at input byte 0"},
      {"signature before time", Sign(kHS256, R"({"exp":1})", "other"),
       "token signature is invalid: signature is invalid"},
      {"wrong signature", head + "." + body + "." + Segment(SignValid(R"({"user_id":3})"), 2),
       "token signature is invalid: signature is invalid"},
      {"short signature", head + "." + body + "." + sig.substr(0, 40),
       "token signature is invalid: signature is invalid"},
      {"HS256 header, HS512 signature", Sign(kHS256, R"({"user_id":2})", secret, crypto::Hash::kSHA512),
       "token signature is invalid: signature is invalid"},
      {"expired", SignValid(R"({"exp":)" + past + "}"), "token has invalid claims: token is expired"},
      {"not yet valid", SignValid(R"({"nbf":)" + future + "}"), "token has invalid claims: token is not valid yet"},
      {"both times", SignValid(R"({"exp":)" + past + R"(,"nbf":)" + future + "}"),
       "token has invalid claims: token is expired, token is not valid yet"},
      {"leading blank", " " + good, malformed + "could not base64 decode header: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = ParseToken(c.token);
    ASSERT_FALSE(r) << c.name;
    if (c.prefix_only) {
      EXPECT_EQ(r.error().Message().substr(0, c.message.size()), c.message) << c.name;
      // A bare prefix is not enough: some reason has to follow it.
      EXPECT_GT(r.error().Message().size(), c.message.size()) << c.name << ": decoder gave no reason";
    } else {
      EXPECT_EQ(r.error().Message(), c.message) << c.name;
    }
    // ValidateToken passes the same text on unchanged.
    EXPECT_EQ(ValidateToken(c.token).error().Message(), r.error().Message()) << c.name;
  }
}

// Forgery attempts: algorithm names that are near the accepted ones, signatures cut or padded
// to another length, and time claims at the edges of their range.
TEST_F(TokenTest, ForgeryAttemptsAreRefused) {
  const std::string secret = cfg_.JWT.Secret;
  const std::string body = Base64URLEncode(R"({"user_id":1})");
  // Takes the value as raw JSON, quotes included, so that a row can also pass an array or an
  // escaped NUL.
  auto head = [](std::string_view alg) { return Base64URLEncode(R"({"alg":)" + std::string(alg) + "}"); };
  const std::string good = SignValid(R"({"user_id":1})");
  const std::string sig = Segment(good, 2);
  // A valid HS512 token, used as the source of the cut-down MACs below.
  const std::string hs512 = Sign(R"({"alg":"HS512"})", R"({"user_id":1})", secret, crypto::Hash::kSHA512);
  const std::string unavailable = "token is unverifiable: signing method (alg) is unavailable";
  const std::string invalid = "token signature is invalid: signature is invalid";
  const std::string numeric = "token is malformed: could not JSON decode claim: could not parse NumericData: ";

  // The rows on time claims rest on rounding down and clamping: one second ago plus .999 is
  // floored to a past second, -1e300 is clamped to the smallest int64 and so is expired, and
  // 18446744073709551615 as nbf is clamped to the largest and so never begins.
  struct Case {
    std::string name, token, message;
    bool prefix_only = false;
  } cases[] = {
      {"None", head(R"("None")") + "." + body + ".", unavailable},
      {"NONE", head(R"("NONE")") + "." + body + ".", unavailable},
      {"trailing blank", head(R"("HS256 ")") + "." + body + "." + sig, unavailable},
      {"leading blank", head(R"(" HS256")") + "." + body + "." + sig, unavailable},
      {"embedded NUL", head(R"("HS256\u0000")") + "." + body + "." + sig, unavailable},
      {"alg as array", head(R"(["HS256"])") + "." + body + "." + sig,
       "token is unverifiable: signing method (alg) is unspecified"},
      // A real MAC under "none" must not turn "none" into a usable algorithm.
      {"none with a valid MAC", head(R"("none")") + "." + body + "." + sig,
       "token is unverifiable: error while executing keyfunc: 意外的签名方法: none"},
      {"empty signature", head(R"("HS256")") + "." + body + ".", invalid},
      {"signature extended", good + "AAAA", invalid},
      {"signature cut to one byte", Segment(good, 0) + "." + Segment(good, 1) + "." + sig.substr(0, 2), invalid},
      // The first 32 bytes of an HS512 MAC are not an HS256 MAC, nor a short HS512 one.
      {"HS512 MAC cut to 32 bytes",
       Segment(hs512, 0) + "." + Segment(hs512, 1) + "." +
           Base64URLEncode(Base64URLDecode(Segment(hs512, 2)).value().substr(0, 32)),
       invalid},
      {"HS256 header with HS512 MAC cut to 32 bytes",
       Segment(good, 0) + "." + Segment(good, 1) + "." +
           Base64URLEncode(
               crypto::HMAC(crypto::Hash::kSHA512, secret, Segment(good, 0) + "." + Segment(good, 1)).substr(0, 32)),
       invalid},
      {"other secret", Sign(kHS256, R"({"user_id":1})", secret + "x"), invalid},
      {"empty secret", Sign(kHS256, R"({"user_id":1})", ""), invalid},
      {"exp NaN text", SignValid(R"({"exp":"NaN"})"), numeric, true},
      {"exp Infinity text", SignValid(R"({"exp":"Infinity"})"), numeric, true},
      {"exp hex text", SignValid(R"({"exp":"0x7fffffff"})"), numeric, true},
      {"exp blank-padded text", SignValid(R"({"exp":" 99999999999"})"), numeric, true},
      {"exp object", SignValid(R"({"exp":{"v":1}})"), numeric, true},
      {"exp minus one", SignValid(R"({"exp":-1})"), "token has invalid claims: token is expired"},
      {"exp most negative", SignValid(R"({"exp":-9223372036854775808})"), "token has invalid claims: token is expired"},
      {"exp far below the range", SignValid(R"({"exp":-1e300})"), "token has invalid claims: token is expired"},
      {"exp fraction just past", SignValid(R"({"exp":)" + std::to_string(NowSeconds() - 1) + ".999}"),
       "token has invalid claims: token is expired"},
      {"nbf far above the range", SignValid(R"({"nbf":1e300})"), "token has invalid claims: token is not valid yet"},
      {"nbf largest unsigned", SignValid(R"({"nbf":18446744073709551615})"),
       "token has invalid claims: token is not valid yet"},
  };
  for (const auto& c : cases) {
    auto r = ValidateToken(c.token);
    ASSERT_FALSE(r) << c.name;
    if (c.prefix_only) {
      EXPECT_EQ(r.error().Message().substr(0, c.message.size()), c.message) << c.name << ": " << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.message) << c.name;
    }
  }

  // Saturated far-future expiry: accepted, never wraps round into the past.
  for (const char* exp : {"1e300", "18446744073709551615", R"("99999999999999999999999")"}) {
    // The three values reach the decoder as a double, as an unsigned integer and as a text, so
    // each branch has to clamp on its own.
    auto r = ValidateToken(SignValid(std::string(R"({"user_id":1,"exp":)") + exp + "}"));
    ASSERT_TRUE(r) << exp << ": " << r.error().Message();
    EXPECT_EQ(r->ExpiresAt, std::numeric_limits<int64_t>::max()) << exp;
  }
}

TEST_F(TokenTest, AcceptsOtherHMACHashesAndLenientClaimForms) {
  const std::string secret = cfg_.JWT.Secret;
  const int64_t now = NowSeconds();
  // `want` names only the fields a row sets. The others keep the defaults of Claims, so the
  // comparison below also shows that nothing else was filled in.
  struct Case {
    std::string name, token;
    Claims want;
  } cases[] = {
      {"HS512",
       Sign(R"({"alg":"HS512","typ":"JWT"})", R"({"user_id":9,"username":"z"})", secret, crypto::Hash::kSHA512),
       Claims{.UserID = 9, .Username = "z"}},
      {"HS384", Sign(R"({"alg":"HS384"})", R"({"user_id":9})", secret, crypto::Hash::kSHA384), Claims{.UserID = 9}},
      {"no exp never expires", Sign(kHS256, R"({"user_id":1,"iat":0})", secret), Claims{.UserID = 1, .IssuedAt = 0}},
      {"fractions cut down", Sign(kHS256, R"({"exp":)" + std::to_string(now + 100) + R"(.99,"iat":-1.5})", secret),
       Claims{.ExpiresAt = now + 100, .IssuedAt = -2}},
      {"numbers in strings", Sign(kHS256, R"({"exp":"1e11","nbf":"10.5","iat":"7"})", secret),
       Claims{.ExpiresAt = 100000000000, .NotBefore = 10, .IssuedAt = 7}},
      {"null is absent", Sign(kHS256, R"({"user_id":null,"username":null,"exp":null,"nbf":null,"aud":null})", secret),
       Claims{}},
      {"null payload", Sign(kHS256, "null", secret), Claims{}},
      {"aud string", Sign(kHS256, R"({"aud":"svc"})", secret), Claims{.Audience = {"svc"}}},
      {"aud array, iss/sub/jti read", Sign(kHS256, R"({"aud":["a","b"],"iss":"i","sub":"s","jti":"j"})", secret),
       Claims{.Issuer = "i", .Subject = "s", .Audience = {"a", "b"}, .ID = "j"}},
      {"unknown members ignored",
       Sign(R"({"alg":"HS256","kid":[1,{"x":null}]})", R"({"role":"admin","x":{"y":[1e999]},"user_id":5})", secret),
       Claims{.UserID = 5}},
      {"largest id", Sign(kHS256, R"({"user_id":18446744073709551615})", secret),
       Claims{.UserID = 18446744073709551615ull}},
      {"white space around values", Sign(" {\"alg\" : \"HS256\"}\n", " { \"user_id\" : 4 } ", secret),
       Claims{.UserID = 4}},
      {"last duplicate wins", Sign(kHS256, R"({"user_id":1,"user_id":2})", secret), Claims{.UserID = 2}},
      {"gen read", Sign(kHS256, R"({"gen":7})", secret), Claims{.Generation = 7}},
      {"gen other than an unsigned integer ignored", Sign(kHS256, R"({"gen":"7","user_id":3})", secret),
       Claims{.UserID = 3}},
      {"negative or fractional gen ignored", Sign(kHS256, R"({"gen":4,"gen":-1,"gen":1.5})", secret), Claims{}},
  };
  for (const auto& c : cases) {
    // The fixture leaves strict off; several rows, such as the one without exp or those with times
    // in strings, depend on that.
    auto r = ValidateToken(c.token);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->UserID, c.want.UserID) << c.name;
    EXPECT_EQ(r->Username, c.want.Username) << c.name;
    EXPECT_EQ(r->Issuer, c.want.Issuer) << c.name;
    EXPECT_EQ(r->Subject, c.want.Subject) << c.name;
    // The single string "svc" and an array arrive in the same form, as a list of texts.
    EXPECT_EQ(r->Audience, c.want.Audience) << c.name;
    EXPECT_EQ(r->ExpiresAt, c.want.ExpiresAt) << c.name;
    // In the row with numbers in strings, "10.5" is cut down to 10, while "1e11" is no plain
    // integer literal and reaches ExpiresAt by way of the double.
    EXPECT_EQ(r->NotBefore, c.want.NotBefore) << c.name;
    EXPECT_EQ(r->IssuedAt, c.want.IssuedAt) << c.name;
    EXPECT_EQ(r->ID, c.want.ID) << c.name;
    EXPECT_EQ(r->Generation, c.want.Generation) << c.name;
  }
}

// The generation is written last and only when given: without it the payload is the usual one.
TEST_F(TokenTest, GenerationClaimOnlyWhenGiven) {
  // The two-argument constructor gives a lenient signer without retired keys, which needs no
  // process-wide configuration.
  const Signer signer(cfg_.JWT.Secret, 1);
  const std::string plain = Base64URLDecode(Segment(signer.Generate(3, "g").value(), 1)).value();
  EXPECT_EQ(plain.find("gen"), std::string::npos) << plain;
  auto token = signer.Generate(3, "g", 12);
  ASSERT_TRUE(token);
  const std::string payload = Base64URLDecode(Segment(*token, 1)).value();
  // Rebuilds the ending from the token's own iat, so the check holds whatever second it was issued
  // in, and the closing brace proves that nothing follows gen.
  EXPECT_TRUE(payload.ends_with(R"(,"iat":)" + std::to_string(*signer.Validate(*token)->IssuedAt) + R"(,"gen":12})"))
      << payload;
  EXPECT_EQ(signer.Validate(*token)->Generation, 12u);
}

TEST_F(TokenTest, InvalidUTF8InClaimsBecomesReplacementCharacter) {
  // The byte ff is never valid, and c3 opens a two-byte sequence that the closing quote breaks
  // off. Each is replaced on its own, which gives two replacement characters.
  auto r = ParseToken(SignValid("{\"username\":\"a\xff\xc3\"}"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Username, "a\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(ExtractTokenFromHeaderTest, TakesEverythingAfterBearer) {
  // The rows fix the prefix rule: another case, a tab, a leading blank or a missing blank is
  // refused, while anything after "Bearer " is handed on as it stands, even nothing at all.
  struct Case {
    std::string header;
    bool ok;
    std::string want;  // token or error text
  } cases[] = {
      {"", false, "授权头为空"},
      {"Bearer", false, "无效的授权头格式"},
      {"bearer abc", false, "无效的授权头格式"},
      {"BEARER abc", false, "无效的授权头格式"},
      {"Basic dXNlcjpwYXNz", false, "无效的授权头格式"},
      {"Bearer\tabc", false, "无效的授权头格式"},
      {" Bearer abc", false, "无效的授权头格式"},
      {"Bearer ", true, ""},
      {"Bearer abc.def.ghi", true, "abc.def.ghi"},
      {"Bearer  abc", true, " abc"},
      {"Bearer abc ", true, "abc "},
  };
  for (const auto& c : cases) {
    auto r = ExtractTokenFromHeader(c.header);
    ASSERT_EQ(r.has_value(), c.ok) << c.header;
    // One column holds either the token or the error text, and ok decides which of them is
    // compared.
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.want) << c.header;
  }
}

TEST_F(TokenTest, BlankBeforeTokenFailsAsMalformed) {
  auto token = GenerateToken(2, "u");
  ASSERT_TRUE(token);
  // The second blank stays at the front of the extracted token. It is not a base64url character,
  // so decoding the header fails.
  auto extracted = ExtractTokenFromHeader("Bearer  " + *token);
  ASSERT_TRUE(extracted);
  auto r = ValidateToken(*extracted);
  ASSERT_FALSE(r);
  // "token is malformed:" has 19 characters; the decoder's reason after it is left open.
  EXPECT_EQ(r.error().Message().substr(0, 19), "token is malformed:");
}

// Key rotation: the retired keys verify what they signed, but nothing new is signed with them.
TEST_F(TokenTest, PreviousSecretsVerifyTheirTokensAndSignNone) {
  const std::string current = cfg_.JWT.Secret, old1 = "retired-key-one", old2 = "retired-key-two";
  cfg_.JWT.PreviousSecrets = {old1, "", old2};  // an empty entry must not admit empty-key tokens
  const std::string future = std::to_string(NowSeconds() + 600);
  const std::string past = std::to_string(NowSeconds() - 5);
  // Each payload has an exp, so that the same key can be tried with a live and with an expired
  // token.
  auto payload = [](const std::string& exp) { return R"({"user_id":3,"exp":)" + exp + "}"; };
  // Built by hand from the same keys as the configuration, so the constructor's route can be
  // compared with the process-wide one.
  Signer signer(current, 1, cfg_.JWT.PreviousSecrets, false);

  struct Case {
    std::string name, token, want;  // want: "" accepted, else the refusal text
  } cases[] = {
      {"current key", Sign(kHS256, payload(future), current), ""},
      {"first retired key", Sign(kHS256, payload(future), old1), ""},
      {"last retired key", Sign(kHS256, payload(future), old2), ""},
      {"retired key, other HMAC hash", Sign(R"({"alg":"HS512"})", payload(future), old2, crypto::Hash::kSHA512), ""},
      {"retired key, expired", Sign(kHS256, payload(past), old1), "token has invalid claims: token is expired"},
      {"empty key", Sign(kHS256, payload(future), ""), "token signature is invalid: signature is invalid"},
      {"unknown key", Sign(kHS256, payload(future), "never-configured"),
       "token signature is invalid: signature is invalid"},
  };
  for (const auto& c : cases) {
    // Each token is judged twice, by the configured functions and by the hand-made signer, and
    // both must agree.
    for (bool via_signer : {false, true}) {
      auto r = via_signer ? signer.Validate(c.token) : ValidateToken(c.token);
      EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.name << (via_signer ? " (signer)" : " (config)");
    }
  }

  // New tokens carry the current key's signature only.
  for (auto token : {GenerateToken(3, "x"), signer.Generate(3, "x")}) {
    ASSERT_TRUE(token);
    // Everything before the last dot is the signed text, so the expected signature can be computed
    // again with the current key.
    const std::string signing = token->substr(0, token->rfind('.'));
    EXPECT_EQ(Segment(*token, 2), Base64URLEncode(crypto::HMAC(crypto::Hash::kSHA256, current, signing)));
    // A signer that knows only the retired key has to refuse the new token, otherwise the old key
    // would have signed it.
    EXPECT_FALSE(Signer(old1, 1).Validate(*token)) << "signed with a retired key";
  }
}

TEST_F(TokenTest, StrictAcceptsOnlyHS256WithANumericExp) {
  const std::string secret = cfg_.JWT.Secret;
  const std::string exp = std::to_string(NowSeconds() + 600);
  const std::string keyfunc = "token is unverifiable: error while executing keyfunc: 意外的签名方法: ";
  const std::string claim = "token is malformed: could not JSON decode claim: could not parse NumericData: claim ";
  // The last column is the refusal expected under strict. Without strict each row has to be
  // accepted, so the token itself is sound and the setting alone makes the difference.
  struct Case {
    std::string name, token, strict_refusal;  // "" accepted under strict too
  } cases[] = {
      {"HS256 with exp", Sign(kHS256, R"({"user_id":1,"exp":)" + exp + "}", secret), ""},
      {"fractional exp is a number", Sign(kHS256, R"({"exp":)" + exp + ".5}", secret), ""},
      {"HS384", Sign(R"({"alg":"HS384"})", R"({"exp":)" + exp + "}", secret, crypto::Hash::kSHA384), keyfunc + "HS384"},
      {"HS512", Sign(R"({"alg":"HS512"})", R"({"exp":)" + exp + "}", secret, crypto::Hash::kSHA512), keyfunc + "HS512"},
      {"no exp", Sign(kHS256, R"({"user_id":1,"iat":0})", secret),
       "token has invalid claims: token is missing required claim: exp claim is required"},
      {"null exp", Sign(kHS256, R"({"exp":null})", secret),
       "token has invalid claims: token is missing required claim: exp claim is required"},
      {"exp in a string", Sign(kHS256, R"({"exp":")" + exp + R"("})", secret), claim + "exp is a string, not a number"},
      {"nbf in a string", Sign(kHS256, R"({"exp":)" + exp + R"(,"nbf":"1"})", secret),
       claim + "nbf is a string, not a number"},
      {"iat in a string", Sign(kHS256, R"({"exp":)" + exp + R"(,"iat":"1"})", secret),
       claim + "iat is a string, not a number"},
  };
  for (const auto& c : cases) {
    // Without the setting every one of them verifies, as documented.
    cfg_.Auth.Strict = false;
    auto lenient = ValidateToken(c.token);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds claims.
    EXPECT_TRUE(lenient) << c.name << ": " << lenient.error().Message();
    cfg_.Auth.Strict = true;
    for (bool via_signer : {false, true}) {
      // The same rule has to hold for strict handed to the constructor and for strict read from
      // the configuration.
      auto r = via_signer ? Signer(secret, 1, {}, true).Validate(c.token) : ValidateToken(c.token);
      EXPECT_EQ(r ? "" : r.error().Message(), c.strict_refusal) << c.name;
    }
  }
  // What this server issues passes its own strict check.
  auto issued = GenerateToken(7, "s");
  ASSERT_TRUE(issued);
  // The issuer writes HS256 and a numeric exp, which is what strict asks for.
  EXPECT_TRUE(ValidateToken(*issued));
}

TEST(CheckSecretsTest, StrictRefusesShortAndPublishedKeysAndEmptyRetiredKeysAlways) {
  // One length on each side of the limit: 32 bytes pass and 31 do not.
  const std::string good(32, 'k'), short_key(31, 'k');
  // An empty `want` means accepted. Errors about retired keys carry the index of the entry,
  // counted from 0, so {good, "abc"} is reported as entry 1.
  struct Case {
    std::string name, secret;
    std::vector<std::string> previous;
    bool strict;
    std::string want;
  } cases[] = {
      {"32 bytes", good, {std::string(40, 'p')}, true, ""},
      {"31 bytes", short_key, {}, true, "jwt.secret 太短: 31 字节，auth.strict 要求至少 32 字节"},
      {"short retired key",
       good,
       {good, "abc"},
       true,
       "jwt.previousSecrets[1] 太短: 3 字节，auth.strict 要求至少 32 字节"},
      {"published", "orvex-dev-only-jwt-secret-change-me", {}, true, "jwt.secret 是本仓库公开的示例密钥，不能使用"},
      {"published retired key",
       good,
       {"bench-only-secret-0123456789abcdef"},
       true,
       "jwt.previousSecrets[0] 是本仓库公开的示例密钥，不能使用"},
      {"not strict: short and published pass", "x", {"orvex-dev-only-jwt-secret-change-me"}, false, ""},
      {"not strict: empty retired key", "x", {"y", ""}, false, "jwt.previousSecrets[1] 不能为空"},
  };
  for (const auto& c : cases) {
    auto st = CheckSecrets(c.secret, c.previous, c.strict);
    // The whole text is compared, which also shows that the key itself does not appear in it.
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.name;
  }
}

// Every secret written in the repository's files is on the list: a new example or a changed
// dev.yaml must not slip through as a production key.
TEST(CheckSecretsTest, EverySecretWrittenInTheRepositoryIsRefused) {
  const char* src = std::getenv("ORVEX_SOURCE_DIR");
  // An unset or empty variable falls back to the directory compiled into the test.
  const std::filesystem::path root = src && *src ? src : ORVEX_DEFAULT_SOURCE_DIR;
  // Matches a whole line that sets "secret:" at any indentation, with optional quotes and a
  // trailing comment. Group 1 is the value, which ends at a blank, a quote or a #.
  const std::regex line(R"re(^\s*secret:\s*"?([^"\s#]*)"?\s*(#.*)?$)re");
  int seen = 0;
  for (const char* dir : {"config", "docs", "scripts", "bench", "test/install", "packaging"}) {
    // A source tree may lack some of these directories; the count at the end guards against
    // lacking them all.
    if (!std::filesystem::exists(root / dir)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      for (std::string text; std::getline(in, text);) {
        std::smatch m;
        // An empty value is no key that could be copied, so it is passed over and not counted.
        if (!std::regex_match(text, m, line) || m[1].length() == 0) continue;
        ++seen;
        // Any strict refusal will do: a short example is caught by its length, a longer one has to
        // be on the published list.
        EXPECT_FALSE(CheckSecrets(m[1].str(), {}, true)) << entry.path() << ": " << text;
      }
    }
  }
  for (const char* doc : {"README.md"}) {
    // If the document cannot be opened, the loop reads nothing and the test goes on; its lines do
    // not add to `seen`.
    std::ifstream in(root / doc);
    for (std::string text; std::getline(in, text);) {
      std::smatch m;
      if (std::regex_match(text, m, line) && m[1].length() > 0) {
        EXPECT_FALSE(CheckSecrets(m[1].str(), {}, true)) << doc << ": " << text;
      }
    }
  }
  // Without a single match the loops above would pass without having checked anything, for
  // instance after a change of the file format or a wrong root.
  EXPECT_GT(seen, 0) << "no secret found under " << root << ": the scan is broken";
}

// Interoperability with a widely used JavaScript implementation, run through node.
class InteropTest : public TokenTest {
 protected:
  void SetUp() override {
    // Has to run first: it installs the configuration that the tests sign and verify with.
    TokenTest::SetUp();
    const char* src = std::getenv("ORVEX_SOURCE_DIR");
    std::filesystem::path root = src && *src ? src : ORVEX_DEFAULT_SOURCE_DIR;
    script_ = (root / "pkg/auth/testdata/jwt_interop.js").string();
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without
    // node reports a skip and not a failure.
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    if (!std::filesystem::exists(root / "node_modules/jsonwebtoken/package.json")) {
      GTEST_SKIP() << "node_modules/jsonwebtoken is missing (npm ci)";
    }
  }

  // Quotes one argument for the POSIX shell. Inside single quotes only the quote itself is
  // special, so it is closed, escaped and opened again: a'b becomes 'a'\''b'.
  static std::string Quote(std::string_view s) {
    std::string q = "'";
    for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
  }

  // Runs the script; returns its output and whether it succeeded.
  std::pair<std::string, bool> Node(const std::vector<std::string>& args) {
    // The command goes through a shell, so the path and each argument are quoted; payloads with
    // quotes, angle brackets or ampersands then arrive unchanged.
    std::string cmd = "node " + Quote(script_);
    for (const auto& a : args) cmd += " " + Quote(a);
    // Reads standard output only; what the script writes to standard error is not part of the
    // result.
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return {"popen failed", false};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // pclose waits for the command and returns its wait status, which is 0 only after a normal
    // exit with code 0.
    int rc = pclose(f);
    return {out, rc == 0};
  }

  std::string script_;
};

TEST_F(InteropTest, IssuedTokensVerifyThere) {
  // The name contains characters that the issuer writes as escapes along with Chinese ones, so the
  // other implementation has to undo the escaping to get the same text.
  auto token = GenerateToken(77, "<张三>&\"x\"");
  ASSERT_TRUE(token);
  auto [out, ok] = Node({"verify", cfg_.JWT.Secret, *token});
  ASSERT_TRUE(ok) << out;
  // parse throws on output that is not JSON, which fails the test here.
  auto payload = boost::json::parse(out).as_object();
  // to_number converts from whichever integer kind the parser chose; a small id is stored as
  // signed, so asking directly for an unsigned value would fail.
  EXPECT_EQ(payload.at("user_id").to_number<uint64_t>(), 77u);
  EXPECT_EQ(payload.at("username").as_string(), "<张三>&\"x\"");
  EXPECT_EQ(payload.at("iss").as_string(), "orvex-api");
  EXPECT_EQ(payload.at("sub").as_string(), "77");
  // The fixture's lifetime of one hour, in seconds.
  EXPECT_EQ(payload.at("exp").to_number<int64_t>() - payload.at("iat").to_number<int64_t>(), 3600);

  // And a token under another secret does not.
  auto [bad, bad_ok] = Node({"verify", "other-secret", *token});
  EXPECT_FALSE(bad_ok) << bad;
}

TEST_F(InteropTest, TokensSignedThereVerifyHere) {
  const std::string exp = std::to_string(NowSeconds() + 600);
  // HS384 and HS512 are accepted because the fixture leaves strict off.
  for (const std::string alg : {"HS256", "HS384", "HS512"}) {
    auto [token, ok] =
        Node({"sign", cfg_.JWT.Secret, alg, R"({"user_id":12,"username":"名<>","exp":)" + exp + R"(,"aud":"x"})"});
    ASSERT_TRUE(ok) << token;
    auto claims = ValidateToken(token);
    ASSERT_TRUE(claims) << alg << ": " << claims.error().Message();
    EXPECT_EQ(claims->UserID, 12u);
    EXPECT_EQ(claims->Username, "名<>");
    EXPECT_EQ(claims->ExpiresAt, std::stoll(exp));
    // Signed as a single string, read back as a list with one entry.
    EXPECT_EQ(claims->Audience, std::vector<std::string>{"x"});
  }
  auto [rs, rs_ok] = Node({"sign", "wrong-secret", "HS256", R"({"user_id":12})"});
  // The script has to succeed even with the wrong secret: the refusal must come from
  // ValidateToken, not from a failed signing.
  ASSERT_TRUE(rs_ok) << rs;
  EXPECT_EQ(ValidateToken(rs).error().Message(), "token signature is invalid: signature is invalid");
}

}  // namespace
}  // namespace orvex::auth
