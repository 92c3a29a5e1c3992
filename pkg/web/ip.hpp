#pragma once
// IP addresses as the client-address rules need them: parsing (IPv4-mapped IPv6 becomes IPv4),
// the standard text form, and "host:port" splitting.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::web {

struct IP {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  bool v4 = false;
  // Dotted decimal for IPv4, RFC 5952 compressed form for IPv6.
  std::string String() const;
};

// Dotted-decimal IPv4 or textual IPv6 (no zone); nullopt otherwise.
std::optional<IP> ParseIP(std::string_view text);
// "host:port" or "[v6]:port" -> host and port texts; nullopt when malformed or the port is missing.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp);

}  // namespace orvex::web
