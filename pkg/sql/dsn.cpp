/*
 * Turns text such as user:password@tcp(host:port)/dbname?key=value into a DSN, starting from a
 * default one, so parts left out keep its defaults. ParseDSN cuts the text at the last slash: the
 * left half gives the credentials and, through ParseAddr, the address, while the right half gives
 * the database name and, through ParseParams, the options. The first failure ends parsing and is
 * returned in place of the half-filled DSN. NodeDSN reuses ParseAddr to put another host and port
 * into a copy of a finished DSN.
 */
#include <charconv>

#include "pkg/sql/internal.hpp"
#include "pkg/sql/sql.hpp"

namespace orvex::sql {

namespace {

constexpr std::string_view kUnescaped = "invalid DSN: did you forget to escape a param value?";

// Gives 0 to 15 for a digit in either case and -1 for any other character, which the caller must
// test before it combines two digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of %XX; a '+' stays a plus, as zone names such as Etc/GMT+8 need it.
errors::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" stops here, before s[i + 2] could be read past
      // the end, while "%41" goes on.
      if (i + 2 >= s.size()) {
        return errors::Fail("invalid DSN: invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return errors::Fail("invalid DSN: invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      // Two digits make one byte: %2F gives 2 * 16 + 15 = 47, a slash. A zone name written so gets
      // past the split at the last slash in ParseDSN.
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

errors::Result<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return errors::Fail("invalid DSN: invalid bool value: " + std::string(v));
}

// Character set names go into "SET NAMES"; only plain identifiers may.
bool ValidCharset(std::string_view cs) {
  // This also refuses the empty name that a doubled or trailing comma in the list leaves.
  if (cs.empty()) return false;
  for (char c : cs) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The DSN changes only once the whole address is accepted. A lone host keeps the port already in
// out, and ":3307" stores an empty host, which Addr shows as 127.0.0.1.
errors::Status ParseAddr(std::string_view addr, DSN& out) {
  if (addr.empty()) return {};  // defaults: 127.0.0.1:3306
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(addr);
    return {};
  }
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:3307" gives host ::1
  // and port 3307.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int p = -1;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // Parsing stops at the first character that is no digit, so comparing ptr with the end refuses
  // "3306x", and ec catches a number too large for int. Port 0 passes here; NodeDSN refuses it
  // itself.
  if (port.empty() || ec != std::errc{} || ptr != port.data() + port.size() || p < 0 || p > 65535) {
    return errors::Fail("invalid DSN: invalid port in address " + std::string(addr));
  }
  out.host = std::string(host);
  out.port = p;
  return {};
}

// Options apply from left to right, so a repeated key overrides the earlier one. Items without "="
// are skipped, and only loc is percent-decoded.
errors::Status ParseParams(std::string_view params, DSN& out) {
  while (!params.empty()) {
    size_t amp = params.find('&');
    std::string_view item = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "charset") {
      out.charsets.clear();
      if (value.empty()) continue;  // nothing to send: the server's default stays
      while (true) {
        size_t comma = value.find(',');
        std::string_view cs = value.substr(0, comma);
        if (!ValidCharset(cs)) return errors::Fail("invalid DSN: invalid charset name \"" + std::string(cs) + "\"");
        out.charsets.emplace_back(cs);
        if (comma == std::string_view::npos) break;
        value = value.substr(comma + 1);
      }
    } else if (key == "parseTime") {
      auto b = ParseBool(value);
      if (!b) return std::unexpected(b.error());
      out.parseTime = *b;
    } else if (key == "loc") {
      auto name = Unescape(value);
      if (!name) return std::unexpected(name.error());
      auto zone = timefmt::Zone::Load(*name);
      if (!zone) return std::unexpected(zone.error());
      // Name and zone change together, after decoding and loading have both succeeded.
      out.locName = *name;
      out.loc = *zone;
    }
    // Other options are not used by this system and are ignored.
  }
  return {};
}

}  // namespace

std::string DSN::Addr() const { return (host.empty() ? std::string("127.0.0.1") : host) + ":" + std::to_string(port); }

errors::Result<DSN> ParseDSN(std::string_view text) {
  DSN out;
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos)
    return errors::Fail("invalid DSN: missing the slash separating the database name");
  std::string_view left = text.substr(0, slash), right = text.substr(slash + 1);

  // A "/" inside an option value makes the last slash land in the options, so that a "?"
  // follows the network address. A "?" before the address is part of the user name or the
  // password, which may hold any character but "/" (password) and ":" (user name).
  const size_t at = left.rfind('@');
  const size_t close = left.rfind(')');
  const std::string_view net_part = at == std::string_view::npos ? left : left.substr(at + 1);
  const bool addr_closed = close != std::string_view::npos && (at == std::string_view::npos || close > at);
  const std::string_view after_addr = addr_closed ? left.substr(close + 1) : std::string_view{};
  // In "tcp(db:3306)/shop?loc=Asia/Tokyo" the last slash is the one before Tokyo, so left ends in
  // "shop?loc=Asia" and its "?" is found here.
  if (net_part.find('?') != std::string_view::npos || after_addr.find('?') != std::string_view::npos)
    return errors::Fail(std::string(kUnescaped));

  if (!left.empty()) {
    std::string_view net = left;
    if (at != std::string_view::npos) {
      std::string_view cred = left.substr(0, at);
      // The first colon ends the user name and the last "@" ended the credentials, so
      // "root:a:b@c@tcp(db)" gives user root and password a:b@c.
      size_t colon = cred.find(':');
      out.user = std::string(cred.substr(0, colon));
      if (colon != std::string_view::npos) out.password = std::string(cred.substr(colon + 1));
      net = left.substr(at + 1);
    }
    size_t open = net.find('(');
    std::string_view proto = net.substr(0, open), addr;
    if (open != std::string_view::npos) {
      if (net.back() != ')') {
        if (net.find(')', open) != std::string_view::npos) return errors::Fail(std::string(kUnescaped));
        return errors::Fail("invalid DSN: network address not terminated (missing closing brace)");
      }
      // For "tcp(db:3306)" the size is 12 and open is 3, which leaves 12 - 3 - 2 = 7 characters:
      // db:3306.
      addr = net.substr(open + 1, net.size() - open - 2);
    }
    // An empty protocol counts as tcp, so "(db:3306)" passes.
    if (!proto.empty() && proto != "tcp") return errors::Fail("invalid DSN: unknown network " + std::string(proto));
    if (auto st = ParseAddr(addr, out); !st) return std::unexpected(st.error());
  }

  // The first "?" ends the database name; later ones belong to option values. The name may be
  // empty and is taken as written, without percent-decoding.
  size_t q = right.find('?');
  out.dbname = std::string(right.substr(0, q));
  if (q != std::string_view::npos) {
    if (auto st = ParseParams(right.substr(q + 1), out); !st) return std::unexpected(st.error());
  }
  return out;
}

namespace detail {

errors::Result<DSN> NodeDSN(const DSN& base, std::string_view addr) {
  DSN out = base;
  const size_t colon = addr.rfind(':');
  // ParseAddr would let "db1" keep the port of base and ":3306" fall back to the local host, so a
  // node address must bring both parts itself.
  if (addr.empty() || colon == std::string_view::npos || colon == 0 || colon + 1 == addr.size())
    return errors::Fail("sql: invalid node address \"" + std::string(addr) + "\" (want host:port)");
  if (auto st = ParseAddr(addr, out); !st) return std::unexpected(st.error());
  if (out.port == 0) return errors::Fail("sql: invalid node address \"" + std::string(addr) + "\" (want host:port)");
  return out;
}

}  // namespace detail

}  // namespace orvex::sql
