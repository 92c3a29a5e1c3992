#include "pkg/resp/cluster.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "test/support/redis_cluster.hpp"

namespace orvex::resp {
namespace {

namespace asio = boost::asio;
using orvex::testing::LocalCluster;
using namespace std::chrono_literals;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

bool Eventually(std::chrono::milliseconds limit, const std::function<bool()>& f) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST(KeySlot, HashTagsAndKnownValues) {
  struct Case {
    std::string key;
    std::string same_as;  // hashes like this text
  };
  EXPECT_EQ(KeySlot("123456789"), 0x31C3 % kClusterSlots);  // the CRC16-XMODEM check value
  EXPECT_EQ(KeySlot("foo"), 12182);
  const std::vector<Case> cases = {
      {"{user1000}.following", "user1000"},
      {"{user1000}.followers", "user1000"},
      {"foo{}{bar}", "foo{}{bar}"},  // an empty tag: the whole key
      {"foo{{bar}}zap", "{bar"},     // from the first "{" to the first "}" after it
      {"foo{bar}{zap}", "bar"},      // the first tag only
      {"{", "{"},
      {"}{", "}{"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KeySlot(c.key), KeySlot(c.same_as)) << c.key;
}

TEST(KeyArgument, FirstKeyOrNone) {
  struct Case {
    std::vector<std::string> args;
    std::optional<size_t> want;
  };
  const std::vector<Case> cases = {
      {{"get", "k"}, 1},
      {{"set", "k", "v", "ex", "60"}, 1},
      {{"evalsha", "abc", "1", "rate_limit:1.2.3.4", "10", "60"}, 3},
      {{"EVAL", "return 1", "1", "k"}, 3},
      {{"eval", "return 1", "0"}, std::nullopt},
      {{"eval", "return 1", "x", "k"}, std::nullopt},
      {{"ping"}, std::nullopt},
      {{"PING", "hello"}, std::nullopt},
      {{"cluster", "slots"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyArgument(c.args), c.want) << (c.args.empty() ? "" : c.args[0]);
}

TEST(ParseRedirect, MovedAskAndOthers) {
  struct Case {
    std::string msg;
    bool ok;
    bool ask;
    int slot;
    std::string addr;
  };
  const std::vector<Case> cases = {
      {"MOVED 3999 127.0.0.1:6381", true, false, 3999, "127.0.0.1:6381"},
      {"ASK 16383 10.0.0.2:7000", true, true, 16383, "10.0.0.2:7000"},
      {"MOVED 12 :7001", true, false, 12, "192.0.2.9:7001"},  // the answering node's host
      {"MOVED 12 [::1]:7001", true, false, 12, "[::1]:7001"},
      {"MOVED 16384 127.0.0.1:1", false, false, 0, ""},
      {"MOVED -1 127.0.0.1:1", false, false, 0, ""},
      {"MOVED 12 127.0.0.1", false, false, 0, ""},
      {"MOVED 12 127.0.0.1:0", false, false, 0, ""},
      {"MOVED x 127.0.0.1:1", false, false, 0, ""},
      {"ERR unknown command", false, false, 0, ""},
      {"MOVEDX 1 a:1", false, false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseRedirect(c.msg, "192.0.2.9");
    ASSERT_EQ(r.has_value(), c.ok) << c.msg;
    if (!r) continue;
    EXPECT_EQ(r->ask, c.ask) << c.msg;
    EXPECT_EQ(r->slot, c.slot) << c.msg;
    EXPECT_EQ(r->addr, c.addr) << c.msg;
  }
}

Reply Int(int64_t v) { return Reply{Type::kInteger, "", v, {}}; }
Reply Bulk(std::string s) { return Reply{Type::kBulk, std::move(s), 0, {}}; }
Reply Arr(std::vector<Reply> e) { return Reply{Type::kArray, "", 0, std::move(e)}; }

TEST(ParseSlots, RangesNodesAndMalformedReplies) {
  Reply good = Arr({
      Arr({Int(0), Int(5460), Arr({Bulk("127.0.0.1"), Int(7000), Bulk("id1")}),
           Arr({Bulk("127.0.0.1"), Int(7003), Bulk("id4")})}),
      Arr({Int(5461), Int(16383), Arr({Bulk(""), Int(7001), Bulk("id2")})}),
  });
  auto r = ParseSlots(good, "10.1.1.1");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].first, 0);
  EXPECT_EQ((*r)[0].last, 5460);
  EXPECT_EQ((*r)[0].master, "127.0.0.1:7000");
  EXPECT_EQ((*r)[0].replicas, std::vector<std::string>{"127.0.0.1:7003"});
  EXPECT_EQ((*r)[1].master, "10.1.1.1:7001");  // no IP: the node that answered

  const std::vector<Reply> bad = {
      Bulk("x"),
      Arr({Arr({Int(0), Int(5460)})}),
      Arr({Arr({Int(10), Int(5), Arr({Bulk("h"), Int(1)})})}),
      Arr({Arr({Int(0), Int(16384), Arr({Bulk("h"), Int(1)})})}),
      Arr({Arr({Int(0), Int(1), Arr({Bulk("h"), Int(70000)})})}),
      Arr({Arr({Int(0), Int(1), Bulk("h")})}),
  };
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(ParseSlots(bad[i], "h")) << i;
}

// Runs coroutines on a context of its own that one thread runs, as a web server's I/O thread.
class Caller {
 public:
  Caller() : guard_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~Caller() {
    guard_.reset();
    ctx_.stop();
    thread_.join();
  }
  errors::Result<Reply> Shared(Cluster& c, std::vector<std::string> args) {
    return asio::co_spawn(ctx_, c.DoShared(std::move(args), Retry::kOnlyIfNotRun), asio::use_future).get();
  }
  errors::Result<Reply> Pooled(Cluster& c, std::vector<std::string> args) {
    return asio::co_spawn(ctx_, c.Do(std::move(args), Retry::kDefault), asio::use_future).get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!LocalCluster::Available()) return;
    cluster_ = new LocalCluster();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (!cluster_) GTEST_SKIP() << "redis-server not installed";
    ASSERT_TRUE(cluster_->Ok()) << cluster_->Log();
  }
  static std::unique_ptr<Cluster> Connect(std::chrono::milliseconds interval = 10s) {
    ClusterOptions o;
    o.seeds = {"127.0.0.1:1", "127.0.0.1:" + std::to_string(cluster_->Ports()[3])};  // the first is refused
    o.node.pool_size = 4;
    o.refresh_interval = interval;
    auto c = Cluster::New(std::move(o));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? std::move(*c) : nullptr;
  }
  static std::string Id(int port) {
    for (const auto& n : cluster_->Nodes())
      if (n.port == port) return n.id;
    return "";
  }
  static LocalCluster* cluster_;
};
LocalCluster* ClusterTest::cluster_ = nullptr;

TEST_F(ClusterTest, EachCommandGoesToItsSlotsMaster) {
  std::mt19937 rng(7);
  std::vector<std::string> keys = {"rate_limit:127.0.0.1", "rate_limit:2001:db8::1", "{a}b", "a{b}c{"};
  for (int i = 0; i < 100; ++i)
    keys.push_back("rate_limit:10." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
                   std::to_string(rng() % 256));
  for (const auto& k : keys)
    EXPECT_EQ(Trim(cluster_->Cli(cluster_->Ports()[0], "cluster keyslot '" + k + "'")), std::to_string(KeySlot(k)))
        << k;

  auto c = Connect();
  ASSERT_TRUE(c);
  Caller caller;
  auto masters = cluster_->Masters();
  ASSERT_EQ(masters.size(), 3u);
  std::set<int> used;
  for (int i = 0; i < 60; ++i) {
    std::string key = "route:" + std::to_string(i);
    int owner = cluster_->MasterOf(KeySlot(key));
    used.insert(owner);
    EXPECT_EQ(c->MasterOf(KeySlot(key)), "127.0.0.1:" + std::to_string(owner));
    // Written through the pooled connections, the shared ones and the blocking call alike; read
    // back from the owner itself, which answers without a redirect.
    ASSERT_TRUE(caller.Pooled(*c, {"set", key, "p" + std::to_string(i)}));
    EXPECT_EQ(Trim(cluster_->Cli(owner, "get " + key)), "p" + std::to_string(i));
    auto n = caller.Shared(*c, {"incrby", key + "n", "3"});
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(n->integer, 3);
    EXPECT_EQ(Trim(cluster_->Cli(cluster_->MasterOf(KeySlot(key + "n")), "get " + key + "n")), "3");
    auto g = c->DoBlocking({"get", key});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->str, "p" + std::to_string(i));
  }
  EXPECT_EQ(used.size(), 3u);
  auto pong = c->DoBlocking({"ping"});
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->str, "PONG");
  // A server error that is no redirect comes back as it is.
  auto wrong = caller.Shared(*c, {"incrby", "route:0", "1"});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with("ERR value is not an integer")) << wrong.error().Message();

  ASSERT_TRUE(c->Close());
  auto closed = c->DoBlocking({"get", "k"});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrClosed()));
}

// A slot moved by hand, step by step as a resharding tool does: while it migrates, a key already
// moved (or not there yet) is answered with ASK and found on the target after ASKING, for plain
// commands and scripts on pooled and shared connections; the map keeps the old owner. Once the
// move is final the old owner answers MOVED, the map follows at once, and a client that sends
// nothing learns it at its next steady read of the map.
TEST_F(ClusterTest, AskWhileASlotMigratesMovedAfter) {
  auto c = Connect();
  auto idle = Connect(300ms);
  ASSERT_TRUE(c && idle);
  Caller caller;
  const std::string key = "{mig}a";
  const uint16_t slot = KeySlot(key);
  const int from = cluster_->MasterOf(slot);
  int to = 0;
  for (const auto& m : cluster_->Masters())
    if (m.port != from) to = m.port;
  ASSERT_NE(from, 0);
  ASSERT_NE(to, 0);
  const std::string s = std::to_string(slot);
  ASSERT_TRUE(caller.Pooled(*c, {"set", key, "moved-value"}));

  ASSERT_EQ(Trim(cluster_->Cli(to, "cluster setslot " + s + " importing " + Id(from))), "OK");
  ASSERT_EQ(Trim(cluster_->Cli(from, "cluster setslot " + s + " migrating " + Id(to))), "OK");
  ASSERT_EQ(Trim(cluster_->Cli(from, "migrate 127.0.0.1 " + std::to_string(to) + " " + key + " 0 5000")), "OK");

  auto pooled = caller.Pooled(*c, {"get", key});
  ASSERT_TRUE(pooled) << pooled.error().Message();
  EXPECT_EQ(pooled->str, "moved-value");
  auto shared = caller.Shared(*c, {"get", key});
  ASSERT_TRUE(shared) << shared.error().Message();
  EXPECT_EQ(shared->str, "moved-value");
  // A key not there yet is created on the target; a script's one key decides like any other.
  auto fresh = caller.Shared(*c, {"incrby", "{mig}new", "1"});
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->integer, 1);
  auto script = caller.Shared(*c, {"eval", "return redis.call('incrby', KEYS[1], ARGV[1])", "1", "{mig}new", "4"});
  ASSERT_TRUE(script) << script.error().Message();
  EXPECT_EQ(script->integer, 5);
  EXPECT_EQ(Trim(cluster_->Cli(to, "cluster countkeysinslot " + s)), "2");
  EXPECT_EQ(Trim(cluster_->Cli(from, "cluster countkeysinslot " + s)), "0");
  EXPECT_EQ(c->MasterOf(slot), "127.0.0.1:" + std::to_string(from));  // ASK leaves the map alone

  // The target first, as a resharding tool does.
  std::vector<int> order = {to};
  for (const auto& m : cluster_->Masters())
    if (m.port != to) order.push_back(m.port);
  for (int port : order) ASSERT_EQ(Trim(cluster_->Cli(port, "cluster setslot " + s + " node " + Id(to))), "OK");

  auto after = caller.Shared(*c, {"get", key});
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->str, "moved-value");
  EXPECT_EQ(c->MasterOf(slot), "127.0.0.1:" + std::to_string(to));  // MOVED updated it
  EXPECT_TRUE(Eventually(10s, [&] { return idle->MasterOf(slot) == "127.0.0.1:" + std::to_string(to); }));
  EXPECT_GE(idle->Refreshes(), 2);
}

TEST(Cluster, NoSeedAnswers) {
  ClusterOptions o;
  o.seeds = {"127.0.0.1:1"};
  o.node.max_retries = 0;
  auto c = Cluster::New(o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("redis: cluster slots: redis: dial tcp 127.0.0.1:1: "))
      << c.error().Message();
}

}  // namespace
}  // namespace orvex::resp
