// Several instances of the built server, on one Redis or behind nginx (scripts/cluster.sh): the
// limiter counts an address once across all of them, and a rolling restart of every instance
// under steady load loses no request, GET or POST.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "test/faults/faults.hpp"
#include "test/support/redis_cluster.hpp"

namespace f = orvex::faults;
namespace t = orvex::testing;
using namespace std::chrono_literals;

namespace {

std::string Addr(int i) { return "10.7." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256); }

// scripts/cluster.sh in a scratch directory; stopped by PID on destruction.
class Balancer {
 public:
  Balancer(const std::string& db_name, int instances, const std::string& redis, int requests) {
    dir_ = std::filesystem::temp_directory_path() / ("orvex_balancer_" + std::to_string(::getpid()) + "_" + redis);
    std::filesystem::remove_all(dir_);
    env_ = "ORVEX_BINARY='" + t::ServerBinary() + "' CLUSTER_DB_NAME='" + db_name +
           "' CLUSTER_REQUESTS=" + std::to_string(requests) + " CLUSTER_WINDOW=600 ";
    int status = -1;
    log_ = Script("start", std::to_string(instances) + " " + redis, &status);
    ok_ = status == 0;
    std::ifstream(dir_ / "nginx_port") >> port_;
  }
  ~Balancer() {
    Script("stop");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Ok() const { return ok_ && port_ > 0; }
  const std::string& Log() const { return log_; }
  int Port() const { return port_; }
  // nginx's own error lines (why an upstream was taken out or a request not passed on), the
  // refused connections to an instance that is restarting left out.
  std::string ErrorLog() const {
    std::ifstream in(dir_ / "nginx" / "error.log");
    std::string out, line;
    for (int n = 0; n < 40 && std::getline(in, line);) {
      if (line.find("Connection refused") != std::string::npos ||
          line.find("temporarily disabled") != std::string::npos)
        continue;
      out += line + "\n";
      ++n;
    }
    return out;
  }
  std::string Script(const std::string& cmd, const std::string& args = "", int* status = nullptr) const {
    return t::LocalCluster::Run(
        env_ + t::SourceDir() + "/scripts/cluster.sh " + cmd + " " + dir_.string() + " " + args + " 2>&1", status);
  }
  // nginx's connections refused by an instance.
  int RefusedConnections() const {
    std::ifstream in(dir_ / "nginx" / "error.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("Connection refused") != std::string::npos;
    return n;
  }
  pid_t Pid(int instance) const {
    pid_t p = -1;
    std::ifstream(dir_ / ("i" + std::to_string(instance)) / "pid") >> p;
    return p;
  }
  // The instances that answered, by nginx's access log.
  std::set<std::string> Upstreams() const {
    std::set<std::string> out;
    std::ifstream in(dir_ / "nginx" / "access.log");
    for (std::string line; std::getline(in, line);) {
      std::istringstream w(line);
      std::string status, upstream;
      w >> status >> upstream;
      out.insert(upstream);
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::string env_, log_;
  int port_ = 0;
  bool ok_ = false;
};

bool NginxAvailable() { return ::access("/usr/sbin/nginx", X_OK) == 0; }

class ScaleOut : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
    if (!NginxAvailable()) GTEST_SKIP() << "nginx not installed";
    t::RaiseDescriptorLimit();
  }
};

TEST_P(ScaleOut, ExactlyRPerAddressAcrossAllInstances) {
  constexpr int kR = 5, kExtra = 2, kAddrs = 200;
  t::TestDatabase db("f_scale_r");
  Balancer lb(db.Name(), 3, GetParam(), kR);
  ASSERT_TRUE(lb.Ok()) << lb.Log();
  std::vector<std::map<int, int>> seen(kAddrs);
  std::mutex mu;
  f::Parallel(kAddrs * (kR + kExtra), 16, [&](int i) {
    int a = i % kAddrs;
    auto r = t::Http(lb.Port(), "GET", "/health", {{"X-Forwarded-For", Addr(a)}});
    std::lock_guard lock(mu);
    seen[size_t(a)][r.status]++;
  });
  for (int a = 0; a < kAddrs; ++a) {
    SCOPED_TRACE(Addr(a));
    EXPECT_EQ(seen[size_t(a)][200], kR);
    EXPECT_EQ(seen[size_t(a)][429], kExtra);
    EXPECT_EQ(seen[size_t(a)].size(), 2u);
  }
  EXPECT_EQ(lb.Upstreams().size(), 3u);  // every instance took its share
}

INSTANTIATE_TEST_SUITE_P(Redis, ScaleOut, ::testing::Values("plain", "cluster"));

// Two instances on one Redis, a few hundred concurrent requests from one address: exactly R
// pass, each with its own count, however the instances batch their calls.
TEST(SharedRedis, TwoInstancesPassExactlyROfOneAddress) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  t::RaiseDescriptorLimit();
  constexpr int kR = 50, kRequests = 400;
  t::PrivateRedis redis;
  ASSERT_TRUE(redis.Ok());
  t::TestDatabase db("f_shared_r");
  const std::string limit = "  enabled: true\n  requests: " + std::to_string(kR) + "\n  window: 600\n";
  std::vector<int> ports;
  std::vector<std::unique_ptr<t::ServerProcess>> servers;
  for (int i = 0; i < 2; ++i) {
    int port = t::FreePort();
    servers.push_back(std::make_unique<t::ServerProcess>());
    servers.back()->DiscardStdout();
    ASSERT_TRUE(servers.back()->Start(
        t::ServerProcess::ConfigYaml(port, db.Name(), 0, {{"redis", redis.RedisYaml(0)}, {"rateLimit", limit}}),
        {"-env", "dev"}, {}, port))
        << servers.back()->Stderr();
    ports.push_back(port);
  }
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::string> remaining;
  int without = 0;
  f::Parallel(kRequests, 128, [&](int i) {
    auto r = t::Http(ports[size_t(i % 2)], "GET", "/health");
    std::lock_guard lock(mu);
    statuses[r.status]++;
    if (r.status != 200) return;
    if (r.Has("X-RateLimit-Remaining"))
      remaining.push_back(r.Header("X-RateLimit-Remaining"));
    else
      ++without;
  });
  EXPECT_EQ(statuses[200], kR);
  EXPECT_EQ(statuses[429], kRequests - kR);
  EXPECT_EQ(statuses.size(), 2u);
  // The first of the window has no headers; the others' counts are 2 to R, each once.
  EXPECT_EQ(without, 1);
  std::set<std::string> expected;
  for (int k = 0; k <= kR - 2; ++k) expected.insert(std::to_string(k));
  EXPECT_EQ(std::set<std::string>(remaining.begin(), remaining.end()), expected);
  EXPECT_EQ(remaining.size(), size_t(kR - 1));
  std::string count = redis.Cli("GET rate_limit:127.0.0.1");
  EXPECT_EQ(count.substr(0, count.find_first_of("\r\n")), std::to_string(kR));
  for (auto& s : servers) EXPECT_TRUE(s->Running()) << s->Stderr();
  std::string stats = redis.Cli("INFO commandstats");
  auto at = stats.find("cmdstat_evalsha:calls=");
  if (at != std::string::npos)
    std::printf("%d requests from one address, %ld limiter calls\n", kRequests, std::atol(stats.c_str() + at + 22));
}

// Every instance in turn: SIGTERM, wait for its exit, start it, wait until it is ready, under
// steady load of GET and POST requests through nginx. During its drain delay the instance's
// /readyz answers 503 while it still serves, and the script (the balancer's readiness poll, which
// open-source nginx lacks) takes it out of the upstream before its port closes, putting it back
// once it is ready again: nginx never meets a closed port. Were it to, nginx resends only what it
// could not send, or an idempotent request; the drain lets requests in flight at SIGTERM finish
// where they are, so POST requests, which nginx never resends once sent, are safe too.
TEST(RollingRestart, LosesNoRequest) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  if (!NginxAvailable()) GTEST_SKIP() << "nginx not installed";
  t::TestDatabase db("f_roll");
  Balancer lb(db.Name(), 3, "plain", 100000000);
  ASSERT_TRUE(lb.Ok()) << lb.Log();
  const auto json = f::Json();
  auto reg = t::Http(lb.Port(), "POST", "/api/auth/register", json, R"({"name":"roller","password":"roller-pw"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string token = f::Field(reg.body, "token");
  ASSERT_FALSE(token.empty()) << reg.body;

  std::vector<pid_t> before;
  for (int i = 1; i <= 3; ++i) before.push_back(lb.Pid(i));
  f::Load load(6, [&](int thread, long round) {
    int kind = int((thread + round) % 3);
    std::string addr = Addr(thread * 1000 + int(round % 1000));
    f::Headers h = {{"X-Forwarded-For", addr}};
    if (kind == 0) return f::Record("GET /health", f::TimedHttp(lb.Port(), "GET", "/health", h));
    if (kind == 1) {
      h.emplace_back("Authorization", "Bearer " + token);
      return f::Record("GET /api/user/profile", f::TimedHttp(lb.Port(), "GET", "/api/user/profile", h));
    }
    h.emplace_back("Content-Type", "application/json");
    return f::Record("POST /api/auth/login", f::TimedHttp(lb.Port(), "POST", "/api/auth/login", h,
                                                          R"({"name":"roller","password":"roller-pw"})"));
  });
  std::this_thread::sleep_for(1s);
  int status = -1;
  std::string out = lb.Script("rolling", "", &status);
  std::this_thread::sleep_for(1s);
  load.Stop();
  ASSERT_EQ(status, 0) << out;
  for (int i = 1; i <= 3; ++i) EXPECT_NE(lb.Pid(i), before[size_t(i - 1)]) << "instance " << i << " not restarted";

  std::map<std::string, int> failed;
  size_t total = 0;
  for (const auto& o : load.Outcomes()) {
    ++total;
    if (o.status != 200) failed[o.what + " " + std::to_string(o.status) + " " + o.body]++;
  }
  EXPECT_EQ(lb.RefusedConnections(), 0) << "nginx met an instance's closed port";
  for (const auto& [what, n] : failed) ADD_FAILURE() << n << " x " << what;
  if (!failed.empty()) ADD_FAILURE() << "nginx error log:\n" << lb.ErrorLog();
  EXPECT_GT(total, 100u);
  size_t bad = 0;
  for (const auto& [what, n] : failed) bad += size_t(n);
  std::printf("rolling restart of 3 instances under load: %zu requests, %zu failed\n", total, bad);
}

}  // namespace
