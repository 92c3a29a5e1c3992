// Client address of a request and the trusted-proxy list that decides whether forwarding
// headers are believed.
#include "pkg/web/client_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

#include "pkg/web/ip.hpp"
#include "pkg/web/router.hpp"

namespace orvex::web {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The first 12 bytes of an IPv6 address that carries an IPv4 address in its last 4.
constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

// Reads either family into one form. inet_pton needs a terminated string, which a view does not
// promise, hence the copy; the limit of 64 leaves room in buf for the terminator.
std::optional<IP> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IP ip;
  if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) {
    // A mapped address is folded to plain v4, so both spellings of one host compare equal. Its
    // last 4 bytes move to the front and the other 12 are cleared.
    if (std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.bytes.begin())) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      std::memset(ip.bytes.data() + 4, 0, 12);
      ip.v4 = true;
    }
    return ip;
  }
  return std::nullopt;
}

std::string IP::String() const {
  char buf[64];
  if (v4) {
    // Every request's client address: plain digits, without printf.
    size_t n = 0;
    for (int i = 0; i < 4; ++i) {
      if (i) buf[n++] = '.';
      unsigned v = bytes[i];
      if (v >= 100) buf[n++] = char('0' + v / 100);
      // The tens digit is written for every value from 10 up, zero included: 105 gives 1, 0, 5,
      // and 7 gives a single digit.
      if (v >= 10) buf[n++] = char('0' + v / 10 % 10);
      buf[n++] = char('0' + v % 10);
    }
    return std::string(buf, n);
  }
  // RFC 5952: lower-case hex, the longest run (two groups or more, leftmost on a tie) as "::".
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs: groups 1 0 0 2 0 0 3 4 become
    // 1::2:0:0:3:4.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  // A lone zero group is printed as 0, not shortened.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there, and the first group needs none.
    if (!out.empty() && out.back() != ':') out += ':';
    auto n = std::snprintf(buf, sizeof buf, "%x", g[i]);
    out.append(buf, size_t(n));
  }
  return out;
}

// Splits "host:port" or "[host]:port" into views of the input, so they live no longer than it
// does. The port is returned as text and may be empty; it is not checked to be a number.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp) {
  if (hp.empty()) return std::nullopt;
  if (hp.front() == '[') {
    auto close = hp.find(']');
    // The size test comes before the index, so a bracketed host with nothing after it is refused
    // without reading past the end.
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return std::nullopt;
    auto port = hp.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
    return std::pair{hp.substr(1, close - 1), port};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = hp.substr(0, colon);
  if (host.find(':') != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos)
    return std::nullopt;  // IPv6 without brackets or stray brackets
  auto port = hp.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::pair{host, port};
}

// One address range. Contains masks only the address it is given, so base must have its host bits
// cleared beforehand, as Parse does.
struct TrustedProxies::Net {
  IP base;  // already masked
  int prefix = 0;

  bool Contains(const IP& ip) const {
    if (ip.v4 != base.v4) return false;
    int full = prefix / 8, rest = prefix % 8;
    for (int i = 0; i < full; ++i)
      if (ip.bytes[size_t(i)] != base.bytes[size_t(i)]) return false;
    // Besides saving work, this keeps the index in range: with prefix 128, full is 16, one past
    // the last address byte.
    if (rest == 0) return true;
    // A prefix of 20 gives full 2 and rest 4, so two bytes compare whole and the third under mask
    // 0xf0.
    uint8_t mask = uint8_t(0xff << (8 - rest));
    return (ip.bytes[size_t(full)] & mask) == base.bytes[size_t(full)];
  }
};

// Reads single addresses and CIDR ranges; surrounding white space is ignored. The first entry that
// cannot be read fails the whole list, and the error quotes it untrimmed.
errors::Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const std::string& raw : entries) {
    std::string_view entry = Trim(raw);
    auto net = std::make_shared<Net>();
    auto slash = entry.find('/');
    if (slash == std::string_view::npos) {
      auto ip = ParseIP(entry);
      if (!ip) return errors::Fail("invalid IP address: " + raw);
      net->base = *ip;
      net->prefix = ip->v4 ? 32 : 128;
    } else {
      auto ip = ParseIP(entry.substr(0, slash));
      auto bits_text = entry.substr(slash + 1);
      int bits = -1;
      auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
      // from_chars would accept a minus sign, so the digits are checked separately.
      bool digits_only = !bits_text.empty() && bits_text.find_first_not_of("0123456789") == std::string_view::npos;
      if (!ip || !digits_only || ec != std::errc() || end != bits_text.data() + bits_text.size())
        return errors::Fail("invalid CIDR address: " + raw);
      // A v4-mapped v6 range is stored as the v4 range it covers.
      bool was_v6_text = entry.substr(0, slash).find(':') != std::string_view::npos;
      // The limit follows the spelling, because ParseIP has already turned a mapped address into
      // v4.
      int max_bits = was_v6_text ? 128 : 32;
      if (bits < 0 || bits > max_bits) return errors::Fail("invalid CIDR address: " + raw);
      if (was_v6_text && ip->v4) {
        if (bits < 96) {
          // Wider than the mapped block: keep it as a v6 range over the mapped form.
          IP v6;
          std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), v6.bytes.begin());
          std::copy(ip->bytes.begin(), ip->bytes.begin() + 4, v6.bytes.begin() + 12);
          v6.v4 = false;
          *ip = v6;
        } else {
          // The 96 prefix bits of the mapped form drop out: /120 becomes /24, and /96 becomes /0,
          // which covers every v4 address.
          bits -= 96;
        }
      }
      net->base = *ip;
      net->prefix = bits;
      // Clears the host bits: for /20 in v4, byte 2 keeps its upper four bits and byte 3 becomes
      // 0. Left in place, they would stop the range from matching its own addresses.
      int full = bits / 8, rest = bits % 8;
      size_t len = ip->v4 ? 4 : 16;
      for (size_t i = size_t(full); i < len; ++i) {
        if (i == size_t(full) && rest != 0)
          net->base.bytes[i] &= uint8_t(0xff << (8 - rest));
        else
          net->base.bytes[i] = 0;
      }
    }
    out.nets_.push_back(std::move(net));
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view ip_text) const {
  auto ip = ParseIP(ip_text);
  return ip && Contains(*ip);
}

bool TrustedProxies::Contains(const IP& ip) const {
  for (const auto& n : nets_) {
    if (n->Contains(ip)) return true;
    // A v4 address also lies in a v6 range written over the mapped block.
    if (ip.v4 && !n->base.v4) {
      // ParseIP folds mapped addresses to v4, so the mapped form is rebuilt here before it is
      // compared with a v6 range.
      IP v6;
      std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), v6.bytes.begin());
      std::copy(ip.bytes.begin(), ip.bytes.begin() + 4, v6.bytes.begin() + 12);
      v6.v4 = false;
      if (n->Contains(v6)) return true;
    }
  }
  return false;
}

bool TrustedProxies::Empty() const { return nets_.empty(); }

namespace {

// The client named by one forwarding header, walking from the nearest hop outwards.
std::optional<std::string> FromHeader(std::string_view header, const TrustedProxies& trusted) {
  if (header.empty()) return std::nullopt;
  std::vector<std::string_view> items;
  size_t start = 0;
  while (true) {
    auto comma = header.find(',', start);
    // Empty items are kept, so a doubled comma yields an item that ParseIP refuses if the walk
    // reaches it.
    items.push_back(header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  for (size_t i = items.size(); i-- > 0;) {
    std::string_view item = Trim(items[i]);
    auto ip = ParseIP(item);
    // An unreadable hop ends the walk and discards the whole header; the caller then tries the
    // next header or falls back to the peer.
    if (!ip) return std::nullopt;
    // With items A, B, C and only C in the list, C is skipped and B is returned. If every hop is
    // listed, the outermost one is the answer. The text is returned as written, trimmed.
    if (i == 0 || !trusted.Contains(*ip)) return std::string(item);
  }
  return std::nullopt;
}

}  // namespace

// Forwarding headers count only when the peer itself is in the list; otherwise the peer's own
// address is the answer. A peer that is not a readable address with a port gives an empty string.
std::string ClientAddress(std::string_view peer, const Context& c, const TrustedProxies& trusted) {
  auto hp = SplitHostPort(Trim(peer));
  if (!hp) return "";
  auto ip = ParseIP(hp->first);
  if (!ip) return "";
  if (trusted.Contains(*ip)) {
    // The order is a preference: X-Real-IP is read only when X-Forwarded-For names no client.
    for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
      if (auto client = FromHeader(c.Header(name), trusted)) return *client;
    }
  }
  return ip->String();
}

bool PeerIsTrusted(std::string_view peer, const TrustedProxies& trusted) {
  // With no ranges nothing can match, so the peer need not be parsed.
  if (trusted.Empty()) return false;
  auto hp = SplitHostPort(Trim(peer));
  if (!hp) return false;
  auto ip = ParseIP(hp->first);
  return ip && trusted.Contains(*ip);
}

}  // namespace orvex::web
