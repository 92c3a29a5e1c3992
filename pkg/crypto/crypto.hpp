#pragma once
// HMAC, base64url, secure random bytes and bcrypt.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.hpp"
#include "pkg/metrics/metrics.hpp"

namespace orvex::crypto {

enum class Hash { kSHA256, kSHA384, kSHA512 };
std::string HMAC(Hash h, std::string_view key, std::string_view data);
// Constant-time comparison; false when lengths differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// RFC 4648 URL-safe alphabet without padding.
std::string Base64URLEncode(std::string_view data);
// Fails with "illegal base64 data at input byte N".
errors::Result<std::string> Base64URLDecode(std::string_view text);

errors::Result<std::string> RandomBytes(size_t n);

// bcrypt "$2a$" text of cost `cost`; more than 72 bytes fails with
// "bcrypt: password length exceeds 72 bytes".
errors::Result<std::string> BcryptHash(std::string_view password, int cost);
// Standard verification; any parse failure is simply false.
bool BcryptVerify(std::string_view hash, std::string_view password);
// A "$2a$" text of cost `cost` for a random password, made once per cost (on first use):
// verifying against it costs what verifying a stored hash does, and matches nothing. Making it
// is not counted in BcryptSeconds.
const std::string& BcryptDecoyHash(int cost);
// Seconds spent computing bcrypt, by label "op": "hash" (BcryptHash) and "verify".
const metrics::HistogramVec& BcryptSeconds();

}  // namespace orvex::crypto
