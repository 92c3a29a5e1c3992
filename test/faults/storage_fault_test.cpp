// MariaDB and Redis stopped and started again under a running server: failing requests carry
// their error envelopes, none hangs, and service resumes without restarting the server.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "test/faults/faults.hpp"

namespace f = orvex::faults;
namespace t = orvex::testing;
using namespace std::chrono_literals;

namespace {

// A failing request must answer well within this; a dial to a stopped server is refused at once.
constexpr auto kAnswerBound = 5s;
constexpr int kIdleRedisDb = 15;  // limiter off: nothing is stored

// Tells apart just the two signals the outage cycles alternate between; any other value would be
// printed as SIGTERM.
const char* SignalName(int sig) { return sig == SIGKILL ? "SIGKILL" : "SIGTERM"; }

// What each request may answer while MariaDB is away: 200 before or after the outage, or the
// service's error envelope around the driver's error.
bool AllowedWhileDbDown(const f::Outcome& o) {
  // Registration has two entries because the outage can fall between its two statements: the name
  // check may fail, or the check may pass and the insert after it fail. The status update has two
  // for the same reason, the lookup and then the write.
  static const std::map<std::string, std::vector<std::pair<int, std::string>>> allowed = {
      {"login", {{400, "查找用户失败"}}},
      {"profile", {{500, "获取用户信息失败"}}},
      {"register", {{400, "检查用户名失败"}, {400, "创建用户失败"}}},
      {"list", {{500, "获取用户列表失败"}}},
      {"status", {{400, "获取用户信息失败"}, {400, "更新用户状态失败"}}},
  };
  // A 200 passes here for every kind, so a caller that needs proof of a failure has to check for
  // that separately.
  if (o.status == 200) return true;
  // Looked up with at(), which throws for a kind missing from the table: a new kind of request
  // needs its entry above before it can be used. Status 0, the value for no answer, matches no
  // entry and returns false.
  for (const auto& [code, prefix] : allowed.at(o.what))
    if (o.status == code && f::WrappedEnvelope(o.body, code, prefix)) return true;
  return false;
}

// Two streams of requests overlap: a background load that runs through all outages and is judged
// at the end, and single requests the main thread sends at known moments of each outage. The load
// covers connections cut in mid-request, the single ones pin down the answer while the database is
// surely away.
TEST(MariaDBFault, RequestsFailWithEnvelopesAndServiceResumes) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  // A MariaDB of this test's own, since it gets stopped and killed below and other tests must not
  // lose theirs.
  t::PrivateMariaDB db;
  ASSERT_TRUE(db.Ok()) << db.LastError();
  ASSERT_TRUE(db.CreateDatabase("orvex_f_mysql"));
  int port = t::FreePort();
  t::ServerProcess server;
  // The database name argument stays empty because the database section passed alongside it
  // already names the private server's database.
  ASSERT_TRUE(server.Start(
      t::ServerProcess::ConfigYaml(port, "", kIdleRedisDb, {{"database", db.DatabaseYaml("orvex_f_mysql")}}),
      {"-env", "dev"}, {}, port))
      << server.Stderr();

  // The name is spliced into the JSON as it stands, so callers must pass names that need no
  // escaping.
  auto reg = [&](const std::string& name) {
    return f::TimedHttp(port, "POST", "/api/auth/register", f::Json(),
                        R"({"name":")" + name + R"(","password":"pw-123456"})");
  };
  auto admin = reg("admin");
  ASSERT_EQ(admin.r.status, 200) << admin.r.body;
  // Sent to the /api/admin routes by the list and status requests below; alice's token is used for
  // the profile, and her id is the target of the status update.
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
    // The tag has to be new on each call, or the answer would be 400 for a name already taken,
    // which the outage table does not allow. Thread 1 in round 4 registers "u1x4", the main thread
    // "udown0" and "uup0" in the first cycle.
    if (what == "register") return f::Record(what, reg("u" + tag));
    if (what == "list")
      return f::Record(what, f::TimedHttp(port, "GET", "/api/admin/users?limit=5", f::Json(admin_token)));
    // Reached for "status", and for any other word not handled above. It writes the same value
    // each time, so repeats leave alice able to log in.
    return f::Record(what, f::TimedHttp(port, "PUT", "/api/admin/users/" + alice_id + "/status", f::Json(admin_token),
                                        R"({"status":1})"));
  };
  const std::vector<std::string> kinds = {"login", "profile", "register", "list", "status"};
  f::Load load(6, [&](int th, long round) {
    // Threads start at different kinds and move on by one each round: thread 2 in round 4 sends
    // kinds[6 % 5], the profile. Six threads over five kinds means each round number covers all of
    // them, with threads 0 and 5 sending the same one.
    return one(kinds[size_t(round + th) % kinds.size()], std::to_string(th) + "x" + std::to_string(round));
  });

  // Two cycles are the least that try both signals; with ORVEX_FAULTS_CYCLES at 1 only SIGTERM is
  // exercised.
  int cycles = int(f::EnvLong("ORVEX_FAULTS_CYCLES", 2));
  for (int cycle = 0; cycle < cycles; ++cycle) {
    // Even cycles let MariaDB shut down in order, odd ones end it with a signal it cannot catch,
    // so it gets no chance to close its sessions itself.
    int sig = cycle % 2 == 0 ? SIGTERM : SIGKILL;
    SCOPED_TRACE(std::string("MariaDB stopped with ") + SignalName(sig));
    // Gives the load time to run against a healthy database first, so that the stop meets
    // connections in use.
    std::this_thread::sleep_for(300ms);
    db.Stop(sig);

    // While it is down every request fails with its own envelope, promptly, and /health is unaffected.
    for (const auto& what : kinds) {
      // Timed around the whole call, so the bound covers connecting and waiting as well as the
      // answer.
      auto start = f::Clock::now();
      f::Outcome o = one(what, "down" + std::to_string(cycle));
      // Needed beside the next check, which would accept a 200.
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
    // Keeps the outage open a little longer for the load threads; the last check of this test
    // needs at least one of their requests to have failed.
    std::this_thread::sleep_for(500ms);

    // The accounts must outlive the stop: the logins below use alice's record and both tokens from
    // before the first outage, with no new registration.
    ASSERT_TRUE(db.Start()) << db.LastError();
    // Back without restarting orvex-api: the pool drops its dead connections and dials anew.
    EXPECT_TRUE(f::Eventually(15s, [&] { return one("login", "").status == 200; })) << one("login", "").body;
    // No retries here: once a single login has succeeded, each kind has to work at the first
    // attempt.
    for (const auto& what : kinds) {
      f::Outcome o = one(what, "up" + std::to_string(cycle));
      EXPECT_EQ(o.status, 200) << what << ": " << o.body;
    }
  }
  std::this_thread::sleep_for(300ms);
  // Comes before the outcomes are read, so that the load is over when they are judged.
  load.Stop();

  ASSERT_TRUE(server.Running()) << server.Stderr();
  std::map<std::string, int> failed;
  for (const auto& o : load.Outcomes()) {
    // Status 0 stands for a request that got no HTTP answer at all, which is a failure even in the
    // middle of an outage.
    EXPECT_NE(o.status, 0) << o.what << " got no answer after " << o.took.count() << " ms";
    EXPECT_TRUE(AllowedWhileDbDown(o)) << o.what << ": " << o.status << " " << o.body;
    EXPECT_LT(o.took, kAnswerBound) << o.what << ": " << o.body;
    // Counts the failed answers by kind; the totals serve only to show that there were some.
    if (o.status != 200) ++failed[o.what];
  }
  // Without this the test could pass emptily: a load that saw nothing but 200 satisfies every
  // check in the loop above.
  EXPECT_FALSE(failed.empty()) << "the load never met the outage";
}

// MariaDB frozen (SIGSTOP) under 200 profile requests: every blocking thread waits for the
// database, and the operations listener must still answer: /readyz 503 within its check time,
// /metrics its text. Once MariaDB goes on, readiness comes back without a restart.
TEST(MariaDBFrozen, ReadinessAndMetricsAnswerWhileRequestsWaitForIt) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  // Comes before the 200 client sockets are opened from this process, each of which takes a
  // descriptor.
  t::RaiseDescriptorLimit();
  t::PrivateMariaDB db;
  ASSERT_TRUE(db.Ok()) << db.LastError();
  ASSERT_TRUE(db.CreateDatabase("orvex_f_freeze"));
  int port = t::FreePort(), admin = t::FreePort();
  t::ServerProcess server;
  server.DiscardStdout();
  ASSERT_TRUE(server.Start(t::ServerProcess::ConfigYaml(port, "", kIdleRedisDb,
                                                        {{"database", db.DatabaseYaml("orvex_f_freeze", 20)},
                                                         {"admin", t::AdminSection(admin)}}),
                           {"-env", "dev"}, {}, port))
      << server.Stderr();
  auto reg = t::Http(port, "POST", "/api/auth/register", f::Json(), R"({"name":"fred","password":"pw-123456"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  // Written out as raw bytes because the swarm sends the text itself. HTTP/1.1 keeps the
  // connection open by default, and the empty line at the end completes the request.
  const std::string profile = "GET /api/user/profile HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              f::Field(reg.body, "token") + "\r\n\r\n";
  // Readiness has to be seen at 200 first, so that the 503 below can be put down to the freeze.
  ASSERT_TRUE(f::Eventually(5s, [&] { return t::Http(admin, "GET", "/readyz").status == 200; }));

  f::Swarm held;
  ASSERT_EQ(held.Open(port, 200), 200);
  std::jthread load;  // joined after the thaw below
  // Locals are destroyed in reverse order, so on any way out of the test this guard lets MariaDB
  // go on before the thread above is joined. Declared the other way round, the join could sit
  // behind a frozen database until the 60 s limit of the round trip.
  struct Thaw {
    t::PrivateMariaDB& db;
    ~Thaw() { db.Freeze(false); }
  } thaw{db};
  db.Freeze(true);
  load = std::jthread([&] { held.RoundTrip(profile, 200, 60s); });
  std::this_thread::sleep_for(1s);  // the requests are inside the server, waiting for MariaDB

  // The second round shows that a readiness check which ran out of time does not block the next
  // one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto ready = f::TimedHttp(admin, "GET", "/readyz");
    EXPECT_EQ(ready.r.status, 503) << ready.r.body;
    EXPECT_NE(ready.r.body.find(R"("database":"no answer within 1s")"), std::string::npos) << ready.r.body;
    EXPECT_NE(ready.r.body.find(R"("status":"unavailable")"), std::string::npos) << ready.r.body;
    // Leaves room above the 1 s named in the answer, yet stays far below the time the held
    // requests may wait.
    EXPECT_LT(ready.took, 3s);
    auto metrics = f::TimedHttp(admin, "GET", "/metrics");
    EXPECT_EQ(metrics.r.status, 200);
    // The newline in front ties the name to the start of a line, so the HELP and TYPE comments do
    // not match; the space after it means a sample without labels.
    EXPECT_NE(metrics.r.body.find("\norvex_db_pool_waiting "), std::string::npos) << metrics.r.body.substr(0, 300);
    EXPECT_LT(metrics.took, 3s);
  }

  // Done here so that recovery can be observed; the guard repeats the call at the end of the
  // scope, when MariaDB is already running.
  db.Freeze(false);
  EXPECT_TRUE(f::Eventually(30s, [&] { return t::Http(admin, "GET", "/readyz").status == 200; }));
  EXPECT_EQ(t::Http(port, "GET", "/api/user/profile", f::Json(f::Field(reg.body, "token"))).status, 200);
  EXPECT_TRUE(server.Running()) << server.Stderr();
}

// The server's own lines on standard output that begin with a time stamp in square brackets.
std::vector<std::string> StampedLines(const std::string& out) {
  std::vector<std::string> lines;
  // Anchored at the start, so an entry glued on behind other text is not counted. "[2024-01-02
  // 03:04:05] " matches, the same stamp in the middle of a line does not.
  std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
  size_t at = 0;
  // The bound includes the size itself: after a final newline one empty line is looked at, which
  // never matches, and the search for the next newline then ends the loop. A last line without a
  // newline is still examined.
  while (at <= out.size()) {
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (std::regex_search(line, stamp)) lines.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// The same set of requests runs three times, before the change, with the extra column and after
// its removal, against connections opened under the earlier table layout.
TEST(LiveSchemaChange, ColumnsAddedAndDroppedUnderARunningServerAreHarmless) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  t::TestDatabase db("f_alter");
  int port = t::FreePort();
  t::ServerProcess server;
  ASSERT_TRUE(server.Start(t::ServerProcess::ConfigYaml(port, db.Name(), kIdleRedisDb), {"-env", "dev"}, {}, port))
      << server.Stderr();
  auto reg = [&](const std::string& name) {
    return t::Http(port, "POST", "/api/auth/register", f::Json(),
                   R"({"name":")" + name + R"(","password":"pw-123456"})");
  };
  auto admin = reg("admin");
  ASSERT_EQ(admin.status, 200) << admin.body;
  std::string token = f::Field(admin.body, "token");

  // Every kind of request, several at once so that more than one pooled connection is warm.
  auto everything = [&](const std::string& stage) {
    // Workers only collect their failures, and the main thread raises them after the join.
    // SCOPED_TRACE applies to the thread that set it, so raising them there keeps the schema
    // change in the message.
    std::vector<std::thread> workers;
    std::mutex mu;
    std::vector<std::string> bad;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        auto note = [&](const std::string& what, const t::HttpResponse& r, int want) {
          // A 400 alone is not enough, since a failed name check also answers 400: the body must
          // say that the name is taken. For any other expected status this is true and the status
          // decides.
          bool taken = want != 400 || r.body == R"({"code":400,"message":"用户名已存在"})";
          if (r.status == want && taken) return;
          std::lock_guard lock(mu);
          bad.push_back(stage + " " + what + ": " + std::to_string(r.status) + " " + r.body);
        };
        // Unique to stage and worker, such as "addu2", because the first registration must
        // succeed; two stages with the same word would collide.
        std::string name = stage + "u" + std::to_string(w);
        note("register", reg(name), 200);
        note("name check", reg(name), 400);
        note(
            "login",
            t::Http(port, "POST", "/api/auth/login", f::Json(), R"({"name":")" + name + R"(","password":"pw-123456"})"),
            200);
        note("profile", t::Http(port, "GET", "/api/user/profile", f::Json(token)), 200);
        // Gives the admin the name it already has, so the update runs without changing anything
        // the other workers or later stages depend on.
        note("rename", t::Http(port, "PUT", "/api/user/profile", f::Json(token), R"({"name":"admin"})"), 200);
        note("list", t::Http(port, "GET", "/api/admin/users?page=1&limit=50", f::Json(token)), 200);
      });
    }
    for (auto& th : workers) th.join();
    for (const auto& b : bad) ADD_FAILURE() << b;
  };
  everything("warm");
  // The order matters: the second statement drops the column that the first one adds.
  for (const char* change : {"ADD COLUMN email varchar(64) NULL", "DROP COLUMN email"}) {
    SCOPED_TRACE(change);
    db.Query(std::string("ALTER TABLE `user` ") + change);
    everything(change[0] == 'A' ? "add" : "drop");
  }
  // Catches trouble that was logged under this tag although the requests themselves were answered
  // correctly.
  EXPECT_EQ(server.Stderr().find("[mysql]"), std::string::npos) << server.Stderr();
}

TEST(StorageLogs, LocalZoneTimesAndFailureEntriesOnTheirOwnLines) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  t::TestDatabase db("f_zone");
  int port = t::FreePort();
  std::string yaml = t::ServerProcess::ConfigYaml(port, db.Name(), kIdleRedisDb);
  auto loc = yaml.find("loc: Local");
  ASSERT_NE(loc, std::string::npos);
  // "loc: Local" is 10 characters long, the count replaced. The database zone thereby differs from
  // the process zone set through TZ below, so a mix-up of the two shows as a shift of eight hours.
  yaml.replace(loc, 10, "loc: UTC");
  t::ServerProcess server;
  ASSERT_TRUE(server.Start(yaml, {"-env", "dev"}, {{"TZ", "Asia/Shanghai"}}, port)) << server.Stderr();

  // The registration answer holds the record as in memory: the local clock, with a fraction.
  auto reg = t::Http(port, "POST", "/api/auth/register", f::Json(), R"({"name":"zoe","password":"pw-123456"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::regex local(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+08:00$)");
  EXPECT_TRUE(std::regex_match(f::Field(reg.body, "created_at"), local)) << reg.body;
  EXPECT_TRUE(std::regex_match(f::Field(reg.body, "updated_at"), local)) << reg.body;
  // Stored as UTC wall clock, and read back in that zone.
  std::string stored = db.Query("SELECT created_at FROM `user` WHERE name = 'zoe'");
  auto profile = t::Http(port, "GET", "/api/user/profile", f::Json(f::Field(reg.body, "token")));
  ASSERT_EQ(profile.status, 200) << profile.body;
  std::string read = f::Field(profile.body, "created_at");
  ASSERT_TRUE(std::regex_match(read, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)"))) << profile.body;
  // Rebuilds the stored form from the answer: "2024-05-01T00:00:00Z" gives "2024-05-01" and
  // "00:00:00" joined by a space. It is searched for, not compared, because the stored value may
  // carry a fraction that the answer lacks.
  EXPECT_NE(stored.find(read.substr(0, 10) + " " + read.substr(11, 8)), std::string::npos) << stored << " vs " << read;

  // A failing statement's log entry ends its line: the access line of that request stays whole.
  db.Query("RENAME TABLE `user` TO `user_away`");
  auto login = t::Http(port, "POST", "/api/auth/login", f::Json(), R"({"name":"zoe","password":"pw-123456"})");
  // Put back before anything is checked, so that the second login finds its table again.
  db.Query("RENAME TABLE `user_away` TO `user`");
  EXPECT_TRUE(f::WrappedEnvelope(login.body, 400, "查找用户失败")) << login.body;
  auto ok = t::Http(port, "POST", "/api/auth/login", f::Json(), R"({"name":"zoe","password":"pw-123456"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  std::vector<std::string> lines;
  // The output is polled because it comes from another process and may lag behind the HTTP
  // answers.
  EXPECT_TRUE(f::Eventually(5s, [&] {
    lines = StampedLines(server.Stdout());
    return lines.size() >= 5;
  })) << server.Stdout();
  std::regex access(R"(^\[[^\]]+\] 127\.0\.0\.1 POST /api/auth/login (400|200) )");
  int logins = 0;
  for (const auto& line : lines)
    if (std::regex_search(line, access)) ++logins;
  // One login failed with 400 and one succeeded with 200. Had the error entry not ended its line,
  // the 400 would sit behind it and the count would be 1.
  EXPECT_EQ(logins, 2) << server.Stdout();
  // The colour reset must be followed directly by the newline, with nothing between the error and
  // the next entry.
  EXPECT_NE(server.Stdout().find("doesn't exist\x1b[0m\n"), std::string::npos) << server.Stdout();
}

constexpr char kInternal[] = R"({"code":500,"message":"内部服务器错误"})";

// With the limiter switched on each request depends on Redis, even /health and unknown paths. The
// limit is set so high that no request is refused for its count, which leaves Redis as the one
// source of failures here.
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
  // The health request must stay first, as the wait for recovery below uses reqs[0].
  const std::vector<Req> reqs = {
      {"health", "GET", "/health", "", {}},
      {"profile", "GET", "/api/user/profile", "", f::Json(token)},
      {"noroute", "GET", "/no/such/route", "", {}},
      {"login", "POST", "/api/auth/login", R"({"name":"rita","password":"pw-123456"})", f::Json()},
  };
  auto send = [&](const Req& q) { return f::TimedHttp(port, q.method, q.path, q.h, q.body); };
  // An unknown path is a success here when it answers 404, the normal result with Redis working.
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
    // Checked after the pass, so each request is sent at least once and a pass already begun is
    // finished even when the time is up.
    do {
      for (const auto& q : reqs) {
        auto r = send(q);
        EXPECT_EQ(r.r.status, 500) << q.what;
        EXPECT_EQ(r.r.body, kInternal) << q.what;
        EXPECT_TRUE(r.r.Has("X-Request-Id")) << q.what;
        // There is no count to report while Redis is away, so the limit header must be missing,
        // whereas the request ID is still set.
        EXPECT_FALSE(r.r.Has("X-Ratelimit-Limit")) << q.what;
        EXPECT_LT(r.took, 2s) << q.what;
      }
    } while (f::Clock::now() < down_until);

    // A fresh server: empty data, no script loaded.
    ASSERT_TRUE(redis.Start());
    EXPECT_TRUE(f::Eventually(10s, [&] { return send(reqs[0]).r.status == 200; }));
    // The token issued before the outage must still open the profile although Redis came back
    // empty, and the limit header shows that counting has resumed.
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
    // Each 500 must be the exact internal error; anything else has to be the normal status of that
    // request, so a 429 or a 404 on a known route fails the test.
    if (o.status == 500) {
      EXPECT_EQ(o.body, kInternal) << o.what;
      ++refused;
    } else {
      EXPECT_EQ(o.status, ok_status(o.what)) << o.what << ": " << o.body;
    }
    EXPECT_LT(o.took, kAnswerBound) << o.what;
  }
  // Guards against a load that happened to send nothing during the outages and so proved nothing.
  EXPECT_GT(refused, 0) << "the load never met the outage";
}

}  // namespace
