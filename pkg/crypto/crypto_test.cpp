#include "pkg/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orvex::crypto {
namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(HMACTest, KnownAnswersForEachHash) {
  // RFC 4231 test case 2.
  const std::string data = "what do ya want for nothing?";
  EXPECT_EQ(Hex(HMAC(Hash::kSHA256, "Jefe", data)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(HMAC(Hash::kSHA384, "Jefe", data)),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(
      Hex(HMAC(Hash::kSHA512, "Jefe", data)),
      "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6"
      "b4b636e070a38bce737");
  // An empty key is a valid (empty) HMAC key, not "no key".
  EXPECT_EQ(Hex(HMAC(Hash::kSHA256, "", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // Keys with NUL bytes are used whole.
  EXPECT_NE(HMAC(Hash::kSHA256, std::string("a\0b", 3), "x"), HMAC(Hash::kSHA256, "a", "x"));
}

TEST(ConstantTimeEqualTest, ComparesContentAndLength) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

TEST(Base64URLTest, RoundTripsRFC4648VectorsWithoutPadding) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.plain), c.encoded) << c.plain;
    auto d = Base64URLDecode(c.encoded);
    ASSERT_TRUE(d.has_value()) << c.encoded;
    EXPECT_EQ(*d, c.plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(Base64URLDecode(Base64URLEncode(all)).value(), all);
}

TEST(Base64URLTest, RefusesBadInputWithOffset) {
  struct Case {
    std::string text;
    int offset;
  } cases[] = {
      {"Zg==", 2},                 // padding is not part of the alphabet
      {"Zm9v=", 4},  {"Zm+v", 2},  // standard alphabet, not URL-safe
      {"Zm/v", 2},   {"Zm9 v", 3},
      {"Zm9v\n", 4},  // no line breaks skipped
      {"Z", 0},       // one character cannot hold a byte
      {"Zm9vY", 4},  {std::string("Zm\0v", 4), 2},
  };
  for (const auto& c : cases) {
    auto d = Base64URLDecode(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().Message(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.text;
  }
}

TEST(Base64URLTest, IgnoresUnusedLowBitsOfFinalGroup) {
  // "Zh" carries the same byte as "Zg"; only the spare bits differ.
  EXPECT_EQ(Base64URLDecode("Zh").value(), "f");
  EXPECT_EQ(Base64URLDecode("Zm9").value(), Base64URLDecode("Zm8").value());
}

TEST(RandomBytesTest, ReturnsRequestedLengthAndVaries) {
  EXPECT_EQ(RandomBytes(0).value(), "");
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

// Every computation is timed under its operation; refusals before computing are not.
TEST(BcryptTest, ComputationsAreTimedByOperation) {
  auto hashes = BcryptSeconds().At(0).Read().count;
  auto verifies = BcryptSeconds().At(1).Read().count;
  auto h = BcryptHash("pw", 4);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(BcryptVerify(*h, "pw"));
  EXPECT_FALSE(BcryptVerify(*h, "other"));
  EXPECT_FALSE(BcryptHash(std::string(73, 'x'), 4).has_value());
  EXPECT_FALSE(BcryptVerify("not a hash", "pw"));
  EXPECT_EQ(BcryptSeconds().At(0).Read().count, hashes + 1);
  EXPECT_EQ(BcryptSeconds().At(1).Read().count, verifies + 2);
  EXPECT_GT(BcryptSeconds().At(1).Read().sum, 0);
}

// Published bcrypt vectors (OpenBSD / crypt_blowfish test suites). The "$2a$" and "$2y$"/"$2b$"
// forms all verify with the corrected algorithm, as other implementations compute them.
TEST(BcryptTest, VerifiesPublishedVectors) {
  struct Case {
    const char* hash;
    std::string password;
    bool match;
  } cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*", true},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U", true},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", "", true},
      {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui",
       "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are ignored", true},
      {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui",
       "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", true},
      {"$2y$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3", true},
      {"$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3", true},
      {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3", true},
      // crypt_blowfish's countermeasure form of "$2a$" is not what other implementations write.
      {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.nqd1wy.pTMdcvrRWxyiGL2eMz.2a85.", "\xff\xff\xa3", false},
      {"$2y$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", "\xa3", true},
      {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", "\xa3", true},
      {"$2y$05$/OK.fbVrR/bpIqNJ5ianF.nRht2l/HRhr6zmCp9vYUvvsqynflf9e",
       "\xff\xa3"
       "345",
       true},
      {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.6IflQkJytoRVc1yuaNtHfiuq.FRlSIS",
       "\xa3"
       "ab",
       true},
      // A stored salt whose unused low bits are set still verifies.
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCCCE5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U*", false},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "u*U", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BcryptVerify(c.hash, c.password), c.match) << c.hash;
  }
}

TEST(BcryptTest, MalformedHashesNeverMatch) {
  const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  const std::string cases[] = {
      "",
      "U*U",
      good.substr(0, 59),                                              // too short
      good + "x",                                                      // too long
      "$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",  // unknown version
      "$1$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeWa",
      "$2a$03$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",  // cost below 4
      "$2a$32$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",  // cost above 31
      "$2a$x5$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$2a$05$CCCCCCCCCCCCCCCCCCCC*.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",  // bad salt character
      "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeX",  // wrong hash
  };
  for (const auto& h : cases) EXPECT_FALSE(BcryptVerify(h, "U*U")) << h;
}

TEST(BcryptTest, HashesWithCostAndFreshSalt) {
  auto a = BcryptHash("secret123", 10);
  auto b = BcryptHash("secret123", 10);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 60u);
  EXPECT_EQ(a->substr(0, 7), "$2a$10$");
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(BcryptVerify(*a, "secret123"));
  EXPECT_TRUE(BcryptVerify(*b, "secret123"));
  EXPECT_FALSE(BcryptVerify(*a, "secret124"));
}

// Made once per cost, of that cost, so that checking against it takes a whole computation.
TEST(BcryptTest, DecoyHashIsMadeOncePerCost) {
  auto hashes = BcryptSeconds().At(0).Read().count;
  const std::string& a = BcryptDecoyHash(10);
  EXPECT_EQ(BcryptSeconds().At(0).Read().count, hashes) << "no request asked for it";
  EXPECT_EQ(&a, &BcryptDecoyHash(10));
  EXPECT_EQ(a.size(), 60u);
  EXPECT_EQ(a.substr(0, 7), "$2a$10$");
  EXPECT_EQ(BcryptDecoyHash(4).substr(0, 7), "$2a$04$");
  auto verifies = BcryptSeconds().At(1).Read().count;
  EXPECT_FALSE(BcryptVerify(a, ""));
  EXPECT_EQ(BcryptSeconds().At(1).Read().count, verifies + 1);
}

TEST(BcryptTest, EightBitPasswordsHashAsOtherImplementationsDo) {
  // With the published "$2y$" hash's salt, our "$2a$" text must carry the same hash part.
  auto h = BcryptHash("\xff\xff\xa3", 4);
  ASSERT_TRUE(h);
  EXPECT_TRUE(BcryptVerify(*h, "\xff\xff\xa3"));
  EXPECT_TRUE(BcryptVerify("$2y$" + h->substr(4), "\xff\xff\xa3"));
  const std::string utf8 = "密码密码";
  auto u = BcryptHash(utf8, 4);
  ASSERT_TRUE(u);
  EXPECT_TRUE(BcryptVerify(*u, utf8));
}

TEST(BcryptTest, EnforcesSeventyTwoByteLimit) {
  const std::string p72(72, 'p');
  auto ok = BcryptHash(p72, 4);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(BcryptVerify(*ok, p72));
  // Bytes past the 72nd take no part in verification.
  EXPECT_TRUE(BcryptVerify(*ok, p72 + "anything"));
  EXPECT_FALSE(BcryptVerify(*ok, std::string(71, 'p')));

  std::string p75;
  for (int i = 0; i < 25; ++i) p75 += "密";  // 25 characters, 75 bytes
  for (const auto& p : {std::string(73, 'p'), p75}) {
    auto r = BcryptHash(p, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "bcrypt: password length exceeds 72 bytes");
  }
}

TEST(BcryptTest, RefusesPasswordsWithNulBytes) {
  // A C-string hash of "abc\0def" would equal that of "abc"; neither side may accept it.
  EXPECT_FALSE(BcryptHash(std::string("abc\0def", 7), 4).has_value());
  auto h = BcryptHash("abc", 4);
  ASSERT_TRUE(h);
  EXPECT_FALSE(BcryptVerify(*h, std::string("abc\0def", 7)));
  EXPECT_TRUE(BcryptVerify(*h, "abc"));
}

TEST(BcryptTest, RefusesCostOutOfRange) {
  EXPECT_FALSE(BcryptHash("pw", 3).has_value());
  EXPECT_FALSE(BcryptHash("pw", 32).has_value());
}

}  // namespace
}  // namespace orvex::crypto
