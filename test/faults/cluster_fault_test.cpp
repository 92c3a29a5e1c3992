// The server on a real Redis Cluster (6 nodes, 3 masters with a replica each): client addresses
// spread over the masters are limited exactly; a master killed under load fails only its own
// slots, and only until its replica takes over; slots migrated under load lose no request and no
// count. The server is never restarted.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "pkg/resp/cluster.hpp"
#include "test/faults/faults.hpp"
#include "test/support/redis_cluster.hpp"

namespace f = orvex::faults;
namespace t = orvex::testing;
using namespace std::chrono_literals;

namespace {

constexpr char kInternal[] = R"({"code":500,"message":"内部服务器错误"})";

std::string Key(const std::string& addr) { return "rate_limit:" + addr; }
int SlotOf(const std::string& addr) { return orvex::resp::KeySlot(Key(addr)); }
std::string Addr(int i) {
  return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class ClusterServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
    if (!t::LocalCluster::Available()) GTEST_SKIP() << "redis-server not installed";
    t::RaiseDescriptorLimit();
    cluster_ = std::make_unique<t::LocalCluster>(2000);
    ASSERT_TRUE(cluster_->Ok()) << cluster_->Log();
    db_ = std::make_unique<t::TestDatabase>("f_cluster");
  }

  // The limiter on, its counters in the cluster; the peer 127.0.0.1 is trusted, so the client
  // address is the one X-Forwarded-For names.
  void StartServer(int requests) {
    port_ = t::FreePort();
    std::string redis =
        "  host: 127.0.0.1\n  port: 1\n  password: \"\"\n  db: 0\n  poolSize: 8\n  cluster: true\n"
        "  addrs: [" +
        cluster_->Seeds() + "]\n";
    std::string limit = "  enabled: true\n  requests: " + std::to_string(requests) + "\n  window: 600\n";
    server_.DiscardStdout();
    ASSERT_TRUE(
        server_.Start(t::ServerProcess::ConfigYaml(port_, db_->Name(), 0, {{"redis", redis}, {"rateLimit", limit}}),
                      {"-env", "dev"}, {{"ORVEX_TRUSTED_PROXIES", "127.0.0.1"}}, port_))
        << server_.Stderr();
    pid_ = server_.Pid();
  }

  t::HttpResponse Get(const std::string& addr) { return t::Http(port_, "GET", "/health", {{"X-Forwarded-For", addr}}); }

  std::string Counter(const std::string& addr) { return Trim(cluster_->ClusterCli("get " + Key(addr))); }

  void ExpectSameServer() {
    EXPECT_TRUE(server_.Running()) << server_.Stderr();
    EXPECT_EQ(server_.Pid(), pid_);
  }

  std::unique_ptr<t::LocalCluster> cluster_;
  std::unique_ptr<t::TestDatabase> db_;
  t::ServerProcess server_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(ClusterServer, ExactlyRPerAddressOverAllMasters) {
  constexpr int kR = 5, kExtra = 2, kAddrs = 300;
  StartServer(kR);
  // Every request of every address at once, interleaved, so one address's requests overlap.
  std::vector<std::map<int, int>> seen(kAddrs);
  std::mutex mu;
  f::Parallel(kAddrs * (kR + kExtra), 16, [&](int i) {
    int a = i % kAddrs;
    auto r = Get(Addr(a));
    std::lock_guard lock(mu);
    seen[size_t(a)][r.status]++;
  });
  std::set<int> masters;
  for (int a = 0; a < kAddrs; ++a) {
    SCOPED_TRACE(Addr(a));
    EXPECT_EQ(seen[size_t(a)][200], kR);
    EXPECT_EQ(seen[size_t(a)][429], kExtra);
    EXPECT_EQ(seen[size_t(a)].size(), 2u);
    masters.insert(cluster_->MasterOf(SlotOf(Addr(a))));
  }
  EXPECT_EQ(masters.size(), 3u);
  int64_t keys = 0;
  for (const auto& m : cluster_->Masters()) {
    int64_t n = std::atoll(cluster_->Cli(m.port, "dbsize").c_str());
    EXPECT_GT(n, 0) << m.port;
    keys += n;
  }
  EXPECT_EQ(keys, kAddrs);
  for (int a = 0; a < kAddrs; a += 37) EXPECT_EQ(Counter(Addr(a)), std::to_string(kR));
  ExpectSameServer();
}

// One master is killed (SIGKILL) under steady load. Its slots answer 500 from then until its
// replica is promoted and the server's map has followed; the other masters' slots never fail.
TEST_F(ClusterServer, AMasterKilledUnderLoadFailsOnlyItsSlotsUntilItsReplicaTakesOver) {
  StartServer(100000000);
  const auto masters = cluster_->Masters();
  ASSERT_EQ(masters.size(), 3u);
  const int victim = masters[0].port;
  // 30 addresses per master.
  std::vector<std::string> mine, others;
  for (int i = 0; mine.size() < 30 || others.size() < 60; ++i) {
    std::string a = Addr(i);
    auto& into = cluster_->MasterOf(SlotOf(a)) == victim ? mine : others;
    if (into.size() < (&into == &mine ? 30u : 60u)) into.push_back(a);
  }
  struct Seen {
    bool victims;
    int status;
    std::string body;
    f::Clock::time_point start, end;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  // Paced, so that the closed connections' ports (TIME_WAIT) stay far from the ephemeral range's
  // size on a machine that runs other tests at once.
  for (int k = 0; k < 4; ++k)
    load.emplace_back([&, k] {
      for (long n = k; !stop; ++n) {
        std::this_thread::sleep_for(3ms);
        bool v = n % 3 == 0;
        const std::string& a = v ? mine[size_t(n / 3) % mine.size()] : others[size_t(n) % others.size()];
        auto start = f::Clock::now();
        auto r = Get(a);
        std::lock_guard lock(mu);
        seen.push_back({v, r.status, r.body, start, f::Clock::now()});
      }
    });
  std::this_thread::sleep_for(1500ms);
  const auto killed_at = f::Clock::now();
  cluster_->Kill(victim, SIGKILL);
  // The replica takes over; then the load goes on for a while.
  bool promoted = f::Eventually(60s, [&] {
    int owner = cluster_->MasterOf(SlotOf(mine[0]));
    return owner != 0 && owner != victim;
  });
  std::this_thread::sleep_for(promoted ? 4s : 0s);
  stop = true;
  for (auto& th : load) th.join();
  ASSERT_TRUE(promoted) << "the replica was not promoted";

  f::Clock::time_point last_failure{};
  size_t victim_ok_after = 0, failures = 0;
  for (const Seen& s : seen) {
    if (s.status == 200) continue;
    ++failures;
    EXPECT_TRUE(s.victims) << "another master's slot failed: " << s.status;
    EXPECT_EQ(s.status, 500);
    EXPECT_EQ(s.body, kInternal);
    EXPECT_GE(s.end, killed_at) << "failed before the kill";
    last_failure = std::max(last_failure, s.end);
  }
  for (const Seen& s : seen)
    if (s.victims && s.start > last_failure && s.status == 200) ++victim_ok_after;
  EXPECT_GT(failures, 0u) << "the kill was not noticed";
  // After the window every request for the victim's slots passes, for the rest of the load.
  EXPECT_GT(victim_ok_after, 30u);
  auto window = std::chrono::duration_cast<std::chrono::milliseconds>(last_failure - killed_at);
  std::printf("failover window: %lld ms (%zu failed requests of %zu, all for the killed master's slots)\n",
              (long long)window.count(), failures, seen.size());
  RecordProperty("failover_window_ms", std::to_string(window.count()));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Get(mine[size_t(i)]).status, 200);
  ExpectSameServer();
}

// redis-cli moves slots from one master to another (setslot importing/migrating, MIGRATE of
// each key, setslot node) while every address in those slots keeps sending: no request fails
// and each counter ends at exactly the number of requests its address sent.
TEST_F(ClusterServer, SlotsMigratedUnderLoadLoseNoRequestAndNoCount) {
  StartServer(100000000);
  auto masters = cluster_->Masters();
  ASSERT_EQ(masters.size(), 3u);
  std::sort(masters.begin(), masters.end(), [](auto& a, auto& b) { return a.slots.front() < b.slots.front(); });
  const auto& from = masters[0];
  const auto& to = masters[1];
  // The resharding tool takes the source's lowest slots first.
  constexpr int kMoved = 400;
  const int lo = from.slots.front().first, hi = lo + kMoved - 1;
  std::vector<std::string> addrs;
  for (int i = 0; addrs.size() < 120; ++i)
    if (int s = SlotOf(Addr(i)); s >= lo && s <= hi) addrs.push_back(Addr(i));

  std::vector<std::map<int, int>> seen(addrs.size());
  std::atomic<bool> resharded{false};
  std::string reshard_out;
  int reshard_status = -1;
  std::thread reshard;
  int rounds = 0;
  for (int after = 0; after < 5; ++rounds) {
    f::Parallel(int(addrs.size()), 12, [&](int i) {
      auto r = Get(addrs[size_t(i)]);
      static std::mutex mu;
      std::lock_guard lock(mu);
      seen[size_t(i)][r.status]++;
    });
    if (rounds == 2)
      reshard = std::thread([&] {
        reshard_out = t::LocalCluster::Run("redis-cli --cluster reshard 127.0.0.1:" + std::to_string(from.port) +
                                               " --cluster-from " + from.id + " --cluster-to " + to.id +
                                               " --cluster-slots " + std::to_string(kMoved) + " --cluster-yes 2>&1",
                                           &reshard_status);
        resharded = true;
      });
    if (resharded) ++after;
    ASSERT_LT(rounds, 100000);
  }
  reshard.join();
  ASSERT_EQ(reshard_status, 0) << reshard_out;

  for (size_t i = 0; i < addrs.size(); ++i) {
    SCOPED_TRACE(addrs[i]);
    EXPECT_EQ(seen[i][200], rounds);
    EXPECT_EQ(seen[i].size(), 1u);
    EXPECT_EQ(cluster_->MasterOf(SlotOf(addrs[i])), to.port);
    EXPECT_EQ(Counter(addrs[i]), std::to_string(rounds));
  }
  std::string stats = cluster_->Cli(to.port, "info commandstats");
  size_t asking = stats.find("cmdstat_asking:calls=");
  std::printf(
      "%d rounds of %zu addresses while %d slots moved; ASKING calls on the target: %s\n", rounds, addrs.size(), kMoved,
      asking == std::string::npos ? "0" : stats.substr(asking + 21, stats.find(',', asking) - asking - 21).c_str());
  ExpectSameServer();
}

}  // namespace
