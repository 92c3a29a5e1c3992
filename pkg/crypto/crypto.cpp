#include "pkg/crypto/crypto.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace orvex::crypto {

std::string HMAC(Hash h, std::string_view key, std::string_view data) {
  const EVP_MD* md = h == Hash::kSHA256 ? EVP_sha256() : h == Hash::kSHA384 ? EVP_sha384() : EVP_sha512();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A non-null key pointer even for an empty key: OpenSSL treats a null key as "no key".
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (::HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
             &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kURLAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kURLDecode = MakeDecodeTable();

errors::Error IllegalAt(size_t offset) {
  return errors::Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
    out += kURLAlphabet[(v >> 6) & 63];
    out += kURLAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
    out += kURLAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Offsets: a character outside the alphabet ("=" included) is reported at its own index; a
// final group of a single character (which cannot carry a whole byte) is reported at the index
// of that character. Unused low bits of a final group of 2 or 3 characters are ignored.
errors::Result<std::string> Base64URLDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t d = kURLDecode[static_cast<unsigned char>(text[i])];
    if (d < 0) return std::unexpected(IllegalAt(i));
    acc = (acc << 6) | uint32_t(d);
    if (++n == 4) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      n = 0;
    }
  }
  if (n == 1) return std::unexpected(IllegalAt(text.size() - 1));
  if (n == 2) {
    out += static_cast<char>((acc >> 4) & 0xff);
  } else if (n == 3) {
    out += static_cast<char>((acc >> 10) & 0xff);
    out += static_cast<char>((acc >> 2) & 0xff);
  }
  return out;
}

errors::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (n > size_t(INT_MAX)) return errors::Fail("crypto: random byte count too large");
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return errors::Fail("crypto: random source failed");
  }
  return out;
}

namespace {

constexpr size_t kBcryptMaxPassword = 72;
constexpr size_t kBcryptSettingLen = 29;  // "$2b$10$" + 22 salt characters
constexpr size_t kBcryptTextLen = 60;

// The label of BcryptSeconds; kUntimed (the decoy hash, which no request asked for) is not timed.
enum BcryptOp : size_t { kHashOp, kVerifyOp, kUntimed };

// bcrypt through libxcrypt's "$2b$" (the corrected algorithm that other implementations
// compute); its "$2a$" adds a countermeasure that changes some 8-bit passwords' hashes.
// Returns the 60-character text, or nullopt when libxcrypt refuses the setting.

std::optional<std::string> Compute(std::string_view password, const std::string& setting, BcryptOp op) {
  auto start = std::chrono::steady_clock::now();
  // libxcrypt takes a C string; the caller has ruled out NUL bytes and limited the length.
  std::string key(password);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* r = crypt_rn(key.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  std::optional<std::string> out;
  if (r != nullptr && r[0] == '$' && std::strlen(r) == kBcryptTextLen) out = std::string(r);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(key.data(), key.size());
  if (op != kUntimed)
    BcryptSeconds().Observe(op, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return out;
}

errors::Result<std::string> HashWith(std::string_view password, int cost, BcryptOp op) {
  if (password.size() > kBcryptMaxPassword) return errors::Fail("bcrypt: password length exceeds 72 bytes");
  // A C-string implementation would silently hash only the bytes before a NUL, letting a
  // shorter password match; refuse instead.
  if (password.find('\0') != std::string_view::npos) return errors::Fail("bcrypt: password contains a NUL byte");
  if (cost < 4 || cost > 31) {
    return errors::Fail("bcrypt: cost " + std::to_string(cost) + " is outside allowed range (4,31)");
  }
  auto salt = RandomBytes(16);
  if (!salt) return std::unexpected(salt.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), salt->data(), static_cast<int>(salt->size()), setting,
                       sizeof setting) == nullptr) {
    return errors::Fail("bcrypt: could not make a salt");
  }
  auto text = Compute(password, setting, op);
  if (!text) return errors::Fail("bcrypt: hashing failed");
  (*text)[2] = 'a';
  return *text;
}

}  // namespace

errors::Result<std::string> BcryptHash(std::string_view password, int cost) {
  return HashWith(password, cost, kHashOp);
}

const std::string& BcryptDecoyHash(int cost) {
  static std::mutex mu;
  static std::map<int, std::string> made;  // never shrinks: references stay valid
  std::lock_guard lock(mu);
  auto it = made.find(cost);
  if (it != made.end()) return it->second;
  std::string text;
  if (auto pw = RandomBytes(32)) {
    if (auto h = HashWith(Base64URLEncode(*pw), cost, kUntimed)) text = std::move(*h);
  }
  // Without randomness an all-zero salt and digest still costs a whole computation to check.
  if (text.empty()) {
    const int c = std::clamp(cost, 4, 31);
    text = "$2a$" + std::string(1, char('0' + c / 10)) + char('0' + c % 10) + "$" + std::string(53, '.');
  }
  return made.emplace(cost, std::move(text)).first->second;
}

const metrics::HistogramVec& BcryptSeconds() {
  // One cost-10 computation takes about 55 ms on one core.
  static const metrics::HistogramVec h({"op", {"hash", "verify"}},
                                       {0.01, 0.025, 0.05, 0.075, 0.1, 0.15, 0.25, 0.5, 1, 2.5});
  return h;
}

bool BcryptVerify(std::string_view hash, std::string_view password) {
  if (hash.size() != kBcryptTextLen) return false;
  if (hash.substr(0, 3) != "$2a" && hash.substr(0, 3) != "$2b" && hash.substr(0, 3) != "$2y") return false;
  if (hash[3] != '$' || hash[6] != '$') return false;
  if (password.size() > kBcryptMaxPassword) password = password.substr(0, kBcryptMaxPassword);
  if (password.find('\0') != std::string_view::npos) return false;
  std::string setting = "$2b$" + std::string(hash.substr(4, kBcryptSettingLen - 4));
  auto computed = Compute(password, setting, kVerifyOp);
  if (!computed) return false;
  // Only the hash part: libxcrypt canonicalises the salt's unused low bits, which a stored
  // text made elsewhere may have set.
  return ConstantTimeEqual(std::string_view(*computed).substr(kBcryptSettingLen), hash.substr(kBcryptSettingLen));
}

}  // namespace orvex::crypto
