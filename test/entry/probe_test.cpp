// orvex-probe, the image's health check, against the real server's operations listener.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "test/support/e2e.hpp"

namespace t = orvex::testing;
using namespace std::chrono_literals;

namespace {

// Runs the probe with only the given environment; its exit status.
int Probe(const std::string& args, const std::string& env = "") {
  int status = -1;
  t::Shell("env -i " + env + " " ORVEX_PROBE_BINARY " " + args + " 2>/dev/null", &status);
  return status;
}

// A loopback socket that accepts connections (the kernel's backlog) but never answers.
class Silent {
 public:
  Silent() : port_(t::FreePort()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~Silent() { ::close(fd_); }
  bool Ok() const { return ok_; }
  int Port() const { return port_; }

 private:
  int port_, fd_ = -1;
  bool ok_ = false;
};

TEST(Probe, ZeroOnlyWhenTheListenerAnswers200) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  t::TestDatabase db("probe");
  int port = t::FreePort(), admin = t::FreePort();
  t::ServerProcess server;
  ASSERT_TRUE(server.Start(t::ServerProcess::ConfigYaml(port, db.Name(), 0, {{"admin", t::AdminSection(admin)}}),
                           {"-env", "dev"}, {}, port))
      << server.Stderr();
  Silent silent;
  ASSERT_TRUE(silent.Ok());
  const std::string a = "127.0.0.1:" + std::to_string(admin);
  struct Case {
    std::string args, env;
    int status;
  };
  const Case cases[] = {
      {a, "", 0},
      {a + " /readyz", "", 0},
      {"", "ORVEX_ADMIN_ADDR=" + a, 0},
      {"", "ORVEX_ADMIN_ADDR=0.0.0.0:" + std::to_string(admin), 0},  // as in the image: this machine
      {"", "ORVEX_ADMIN_ADDR=:" + std::to_string(admin), 0},
      {a + " /nope", "", 1},                                  // 404
      {"127.0.0.1:" + std::to_string(port), "", 1},           // the API has no /livez
      {"127.0.0.1:" + std::to_string(t::FreePort()), "", 1},  // refused
      {"", "ORVEX_ADMIN_ADDR=off", 1},                        // no port
      {a + " livez", "", 1},                                  // not a path
  };
  for (const auto& c : cases) EXPECT_EQ(Probe(c.args, c.env), c.status) << c.env << " orvex-probe " << c.args;

  // A listener that never answers: failure after the probe's own limit, not a hang.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Probe("127.0.0.1:" + std::to_string(silent.Port())), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
