#pragma once
// UTF-8 well-formedness, one rule for every caller: overlong forms, surrogates and code points
// above U+10FFFF are not well formed. What to do with a byte that is not is the caller's rule
// (replace it, escape it, count it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvex::text {

// Length (1 to 4) of the well-formed sequence that starts at s[i], or 0 when none does.
inline size_t UTF8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(i);
  const size_t n = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The code point of the n-byte sequence at s[i], n as UTF8Len gave it (not 0).
inline uint32_t UTF8CodePoint(std::string_view s, size_t i, size_t n) {
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t cp = static_cast<unsigned char>(s[i]) & kLeadBits[n];
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

inline bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = UTF8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// s with every byte that does not start a well-formed sequence replaced by `replacement`
// (U+FFFD unless given).
inline std::string ReplaceInvalidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD") {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const size_t n = UTF8Len(s, i);
    if (n == 0) {
      out += replacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace orvex::text
