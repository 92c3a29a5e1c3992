#pragma once
// The client address: trusted proxies and the forwarding headers believed from them.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.hpp"
#include "pkg/web/context.hpp"
#include "pkg/web/ip.hpp"

namespace orvex::web {

// Trusted proxies: IP addresses and CIDR ranges.
class TrustedProxies {
 public:
  // Parses a list such as {"10.0.0.0/8", "127.0.0.1"}; an unparsable entry is an error.
  static errors::Result<TrustedProxies> Parse(const std::vector<std::string>& entries);
  bool Contains(std::string_view ip) const;
  bool Contains(const IP& ip) const;
  bool Empty() const;

 private:
  struct Net;
  std::vector<std::shared_ptr<const Net>> nets_;
};

// Computes the client address for a peer "ip:port" and the request headers.
std::string ClientAddress(std::string_view peer, const Context& c, const TrustedProxies& trusted);
// True when the peer "ip:port" lies in the trusted-proxy list.
bool PeerIsTrusted(std::string_view peer, const TrustedProxies& trusted);

}  // namespace orvex::web
