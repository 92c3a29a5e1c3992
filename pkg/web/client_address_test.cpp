/*
 * Checks which address is reported for a client, given its peer, its forwarding headers and a list
 * of trusted proxies. The table test builds a bare Context and hands the list straight to
 * ClientAddress, so the choice is tested without routing. A second test takes the longer way,
 * where the Router holds the list and Context::ClientIP is asked inside a handler. The last one
 * covers parsing and membership of the list alone.
 */
#include <gtest/gtest.h>

#include "pkg/web/context_levers.hpp"
#include "pkg/web/router.hpp"
#include "pkg/web/testing.hpp"

namespace orvex::web {
namespace {

// The null router does no harm here because the list goes to ClientAddress directly. trusted must
// be a list that parses, since *proxies is read whatever the expectation said.
std::string AddressOf(std::string peer, std::vector<Header> headers, const std::vector<std::string>& trusted) {
  auto proxies = TrustedProxies::Parse(trusted);
  EXPECT_TRUE(proxies);
  Context c;
  ContextLevers::Reset(c, NewRequest("GET", "/", std::move(headers), "", std::move(peer)), nullptr);
  return ClientAddress(c.Peer(), c, *proxies);
}

struct AddressCase {
  const char* peer;
  std::vector<Header> headers;
  std::vector<std::string> trusted;
  const char* want;
};

TEST(ClientAddressTest, Table) {
  const std::vector<std::string> none;
  const std::vector<std::string> ten = {"10.0.0.0/8"};
  const AddressCase cases[] = {
      {"10.0.0.5:1234", {{"X-Forwarded-For", "1.2.3.4"}}, none, "10.0.0.5"},
      {"10.0.0.5:1234", {{"X-Forwarded-For", "1.2.3.4, 10.0.0.7"}}, ten, "1.2.3.4"},
      {"10.0.0.5:1234", {{"X-Forwarded-For", "bogus, 1.2.3.4"}}, ten, "1.2.3.4"},
      {"10.0.0.5:1234", {{"X-Forwarded-For", "1.2.3.4, bogus"}, {"X-Real-IP", "5.6.7.8"}}, ten, "5.6.7.8"},
      {"10.0.0.5:1234", {{"X-Forwarded-For", "1.2.3.4, bogus"}, {"X-Real-IP", "nope"}}, ten, "10.0.0.5"},
      // Every hop trusted: the leftmost item is the client.
      {"10.0.0.5:1234", {{"X-Forwarded-For", " 10.1.1.1 ,10.2.2.2"}}, ten, "10.1.1.1"},
      // Empty header skipped; only the first value of a header counts.
      {"10.0.0.5:1234", {{"X-Forwarded-For", ""}, {"X-Real-IP", "5.6.7.8"}}, ten, "5.6.7.8"},
      {"10.0.0.5:1234", {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}}, ten, "1.1.1.1"},
      // The forwarded text is kept as written, the peer is normalised.
      {"10.0.0.5:1", {{"X-Forwarded-For", "2001:DB8::1"}}, ten, "2001:DB8::1"},
      {"[::ffff:10.0.0.5]:80", {}, none, "10.0.0.5"},
      {"[::ffff:203.0.113.255]:80", {}, none, "203.0.113.255"},
      {"[::ffff:10.0.0.5]:80", {{"X-Real-IP", "9.9.9.9"}}, ten, "9.9.9.9"},
      {"[2001:0db8:0000:0000:0000:0000:0000:0001]:80", {}, none, "2001:db8::1"},
      {"[2001:db8:0:1:0:0:0:1]:80", {}, none, "2001:db8:0:1::1"},
      {"[2001:db8:0:0:1:0:0:1]:80", {}, none, "2001:db8::1:0:0:1"},
      {"[::1]:80", {}, none, "::1"},
      {"[::102:304]:80", {}, none, "::102:304"},
      {"[1:0:2:3:4:5:6:7]:80", {}, none, "1:0:2:3:4:5:6:7"},
      {" 192.0.2.1:80 ", {}, none, "192.0.2.1"},
      // Not an IP peer: empty.
      {"@unix", {}, none, ""},
      {"", {}, none, ""},
      {"192.0.2.1", {}, none, ""},
      {"example.com:80", {}, none, ""},
      {"[fe80::1%eth0]:80", {}, none, ""},
      {"010.0.0.1:80", {}, none, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.peer) + (tc.headers.empty() ? "" : " " + tc.headers[0].value));
    EXPECT_EQ(AddressOf(tc.peer, tc.headers, tc.trusted), tc.want);
  }
}

TEST(ClientAddressTest, ContextUsesTheRoutersTrustedProxies) {
  ASSERT_TRUE(SetMode("test"));
  Router r;
  r.SetTrustedProxies(*TrustedProxies::Parse({"127.0.0.1"}));
  std::string seen;
  r.GET(
      "/",
      [&seen](Context& c) -> Task<void> {
        seen = c.ClientIP();
        co_return;
      },
      "h");
  Serve(r, NewRequest("GET", "/", {{"X-Real-IP", "203.0.113.9"}}, "", "127.0.0.1:5555"));
  EXPECT_EQ(seen, "203.0.113.9");
  Serve(r, NewRequest("GET", "/", {{"X-Real-IP", "203.0.113.9"}}, "", "127.0.0.2:5555"));
  EXPECT_EQ(seen, "127.0.0.2");
}

TEST(TrustedProxiesTest, ParseAndContains) {
  auto p =
      TrustedProxies::Parse({"10.0.0.0/8", "192.168.1.7", "2001:db8::/32", "::ffff:172.16.0.0/108", "10.1.2.3/33x"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "invalid CIDR address: 10.1.2.3/33x");

  p = TrustedProxies::Parse({"10.0.0.0/8", "192.168.1.7", "2001:db8::/32", "::ffff:172.16.0.0/108", "10.9.9.9/31"});
  ASSERT_TRUE(p);
  const std::pair<const char*, bool> cases[] = {
      {"10.255.255.255", true},   {"11.0.0.0", false},    {"192.168.1.7", true}, {"192.168.1.8", false},
      {"2001:db8:ffff::1", true}, {"2001:db9::1", false}, {"172.16.0.1", true},  {"172.32.0.1", false},
      {"::ffff:10.0.0.1", true},  {"10.9.9.8", true},     {"10.9.9.10", true},   {"bogus", false},
  };
  for (auto [ip, want] : cases) EXPECT_EQ(p->Contains(ip), want) << ip;
  auto narrow = TrustedProxies::Parse({"10.9.9.9/31"});
  EXPECT_TRUE(narrow->Contains("10.9.9.8"));
  EXPECT_FALSE(narrow->Contains("10.9.9.10"));

  // Prefix lengths end at 32 for IPv4 and 128 for IPv6, so 33 and 129 are one too many.
  for (const char* bad : {"bogus", "1.2.3.4/", "1.2.3.4/-1", "1.2.3.4/33", "::1/129", "/8", "1.2.3"}) {
    auto e = TrustedProxies::Parse({bad});
    EXPECT_FALSE(e) << bad;
  }
  EXPECT_EQ(TrustedProxies::Parse({"bogus"}).error().Message(), "invalid IP address: bogus");
  EXPECT_TRUE(TrustedProxies::Parse({})->Empty());
}

}  // namespace
}  // namespace orvex::web
