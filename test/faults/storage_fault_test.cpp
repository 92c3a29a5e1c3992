// MariaDB and Redis stopped and started again under a running server: failing requests carry
// their error envelopes, none hangs, and service resumes without restarting the server.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>

#include "test/faults/faults.hpp"

namespace f = orvex::faults;
namespace t = orvex::testing;
using namespace std::chrono_literals;

namespace {

// A failing request must answer well within this; a dial to a stopped server is refused at once.
constexpr auto kAnswerBound = 5s;
constexpr int kIdleRedisDb = 15;  // limiter off: nothing is stored

const char* SignalName(int sig) { return sig == SIGKILL ? "SIGKILL" : "SIGTERM"; }

// What each request may answer while MariaDB is away: 200 before or after the outage, or the
// service's error envelope around the driver's error.
bool AllowedWhileDbDown(const f::Outcome& o) {
  static const std::map<std::string, std::vector<std::pair<int, std::string>>> allowed = {
      {"login", {{400, "查找用户失败"}}},
      {"profile", {{500, "获取用户信息失败"}}},
      {"register", {{400, "检查用户名失败"}, {400, "创建用户失败"}}},
      {"list", {{500, "获取用户列表失败"}}},
      {"status", {{400, "获取用户信息失败"}, {400, "更新用户状态失败"}}},
  };
  if (o.status == 200) return true;
  for (const auto& [code, prefix] : allowed.at(o.what))
    if (o.status == code && f::WrappedEnvelope(o.body, code, prefix)) return true;
  return false;
}

TEST(MariaDBFault, RequestsFailWithEnvelopesAndServiceResumes) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  t::PrivateMariaDB db;
  ASSERT_TRUE(db.Ok()) << db.LastError();
  ASSERT_TRUE(db.CreateDatabase("orvex_f_mysql"));
  int port = t::FreePort();
  t::ServerProcess server;
  ASSERT_TRUE(server.Start(
      t::ServerProcess::ConfigYaml(port, "", kIdleRedisDb, {{"database", db.DatabaseYaml("orvex_f_mysql")}}),
      {"-env", "dev"}, {}, port))
      << server.Stderr();

  auto reg = [&](const std::string& name) {
    return f::TimedHttp(port, "POST", "/api/auth/register", f::Json(),
                        R"({"name":")" + name + R"(","password":"pw-123456"})");
  };
  auto admin = reg("admin");
  ASSERT_EQ(admin.r.status, 200) << admin.r.body;
  std::string admin_token = f::Field(admin.r.body, "token");
  auto alice = reg("alice");
  ASSERT_EQ(alice.r.status, 200) << alice.r.body;
  std::string token = f::Field(alice.r.body, "token");
  std::string alice_id = f::Field(alice.r.body, "id");

  // Every kind of request, one after another on each thread.
  std::function<f::Outcome(const std::string&, const std::string&)> one = [&](const std::string& what,
                                                                              const std::string& tag) {
    if (what == "login")
      return f::Record(
          what, f::TimedHttp(port, "POST", "/api/auth/login", f::Json(), R"({"name":"alice","password":"pw-123456"})"));
    if (what == "profile") return f::Record(what, f::TimedHttp(port, "GET", "/api/user/profile", f::Json(token)));
    if (what == "register") return f::Record(what, reg("u" + tag));
    if (what == "list")
      return f::Record(what, f::TimedHttp(port, "GET", "/api/admin/users?limit=5", f::Json(admin_token)));
    return f::Record(what, f::TimedHttp(port, "PUT", "/api/admin/users/" + alice_id + "/status", f::Json(admin_token),
                                        R"({"status":1})"));
  };
  const std::vector<std::string> kinds = {"login", "profile", "register", "list", "status"};
  f::Load load(6, [&](int th, long round) {
    return one(kinds[size_t(round + th) % kinds.size()], std::to_string(th) + "x" + std::to_string(round));
  });

  int cycles = int(f::EnvLong("ORVEX_FAULTS_CYCLES", 2));
  for (int cycle = 0; cycle < cycles; ++cycle) {
    int sig = cycle % 2 == 0 ? SIGTERM : SIGKILL;
    SCOPED_TRACE(std::string("MariaDB stopped with ") + SignalName(sig));
    std::this_thread::sleep_for(300ms);
    db.Stop(sig);

    // While it is down every request fails with its own envelope, promptly, and /health is unaffected.
    for (const auto& what : kinds) {
      auto start = f::Clock::now();
      f::Outcome o = one(what, "down" + std::to_string(cycle));
      EXPECT_NE(o.status, 200) << what << ": " << o.body;
      EXPECT_TRUE(AllowedWhileDbDown(o)) << what << ": " << o.status << " " << o.body;
      EXPECT_LT(f::Clock::now() - start, kAnswerBound) << what;
    }
    auto login = one("login", "");
    EXPECT_EQ(login.status, 400);
    EXPECT_TRUE(f::WrappedEnvelope(login.body, 400, "查找用户失败")) << login.body;
    auto profile = one("profile", "");
    EXPECT_EQ(profile.status, 500);
    EXPECT_TRUE(f::WrappedEnvelope(profile.body, 500, "获取用户信息失败")) << profile.body;
    EXPECT_EQ(t::Http(port, "GET", "/health").status, 200);
    std::this_thread::sleep_for(500ms);

    ASSERT_TRUE(db.Start()) << db.LastError();
    // Back without restarting orvex-api: the pool drops its dead connections and dials anew.
    EXPECT_TRUE(f::Eventually(15s, [&] { return one("login", "").status == 200; })) << one("login", "").body;
    for (const auto& what : kinds) {
      f::Outcome o = one(what, "up" + std::to_string(cycle));
      EXPECT_EQ(o.status, 200) << what << ": " << o.body;
    }
  }
  std::this_thread::sleep_for(300ms);
  load.Stop();

  ASSERT_TRUE(server.Running()) << server.Stderr();
  std::map<std::string, int> failed;
  for (const auto& o : load.Outcomes()) {
    EXPECT_NE(o.status, 0) << o.what << " got no answer after " << o.took.count() << " ms";
    EXPECT_TRUE(AllowedWhileDbDown(o)) << o.what << ": " << o.status << " " << o.body;
    EXPECT_LT(o.took, kAnswerBound) << o.what << ": " << o.body;
    if (o.status != 200) ++failed[o.what];
  }
  EXPECT_FALSE(failed.empty()) << "the load never met the outage";
}

constexpr char kInternal[] = R"({"code":500,"message":"内部服务器错误"})";

TEST(RedisFault, EveryRequestAnswers500WhileDownThenBackToNormal) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  t::PrivateRedis redis;
  ASSERT_TRUE(redis.Ok());
  t::TestDatabase db("f_redis");
  int port = t::FreePort();
  t::ServerProcess server;
  ASSERT_TRUE(server.Start(
      t::ServerProcess::ConfigYaml(
          port, db.Name(), 0,
          {{"redis", redis.RedisYaml(3)}, {"rateLimit", "  enabled: true\n  requests: 1000000000\n  window: 3600\n"}}),
      {"-env", "dev"}, {}, port))
      << server.Stderr();
  auto reg = f::TimedHttp(port, "POST", "/api/auth/register", f::Json(), R"({"name":"rita","password":"pw-123456"})");
  ASSERT_EQ(reg.r.status, 200) << reg.r.body;
  std::string token = f::Field(reg.r.body, "token");

  struct Req {
    std::string what, method, path, body;
    f::Headers h;
  };
  const std::vector<Req> reqs = {
      {"health", "GET", "/health", "", {}},
      {"profile", "GET", "/api/user/profile", "", f::Json(token)},
      {"noroute", "GET", "/no/such/route", "", {}},
      {"login", "POST", "/api/auth/login", R"({"name":"rita","password":"pw-123456"})", f::Json()},
  };
  auto send = [&](const Req& q) { return f::TimedHttp(port, q.method, q.path, q.h, q.body); };
  auto ok_status = [](const std::string& what) { return what == "noroute" ? 404 : 200; };
  for (const auto& q : reqs) EXPECT_EQ(send(q).r.status, ok_status(q.what)) << q.what;

  f::Load load(6, [&](int th, long round) {
    const Req& q = reqs[size_t(th + round) % reqs.size()];
    return f::Record(q.what, send(q));
  });

  int cycles = int(f::EnvLong("ORVEX_FAULTS_CYCLES", 2));
  for (int cycle = 0; cycle < cycles; ++cycle) {
    int sig = cycle % 2 == 0 ? SIGTERM : SIGKILL;
    SCOPED_TRACE(std::string("Redis stopped with ") + SignalName(sig));
    std::this_thread::sleep_for(300ms);
    redis.Stop(sig);
    // Long enough for the client's dial breaker to open.
    auto down_until = f::Clock::now() + 1500ms;
    do {
      for (const auto& q : reqs) {
        auto r = send(q);
        EXPECT_EQ(r.r.status, 500) << q.what;
        EXPECT_EQ(r.r.body, kInternal) << q.what;
        EXPECT_TRUE(r.r.Has("X-Request-Id")) << q.what;
        EXPECT_FALSE(r.r.Has("X-Ratelimit-Limit")) << q.what;
        EXPECT_LT(r.took, 2s) << q.what;
      }
    } while (f::Clock::now() < down_until);

    // A fresh server: empty data, no script loaded.
    ASSERT_TRUE(redis.Start());
    EXPECT_TRUE(f::Eventually(10s, [&] { return send(reqs[0]).r.status == 200; }));
    for (const auto& q : reqs) {
      auto r = send(q);
      EXPECT_EQ(r.r.status, ok_status(q.what)) << q.what << ": " << r.r.body;
      EXPECT_EQ(r.r.Header("X-Ratelimit-Limit"), "1000000000") << q.what;
    }
  }
  std::this_thread::sleep_for(300ms);
  load.Stop();

  ASSERT_TRUE(server.Running()) << server.Stderr();
  int refused = 0;
  for (const auto& o : load.Outcomes()) {
    EXPECT_NE(o.status, 0) << o.what << " got no answer after " << o.took.count() << " ms";
    if (o.status == 500) {
      EXPECT_EQ(o.body, kInternal) << o.what;
      ++refused;
    } else {
      EXPECT_EQ(o.status, ok_status(o.what)) << o.what << ": " << o.body;
    }
    EXPECT_LT(o.took, kAnswerBound) << o.what;
  }
  EXPECT_GT(refused, 0) << "the load never met the outage";
}

}  // namespace
