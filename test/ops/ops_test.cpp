// The operations listener of the built server: probes, the metrics a real Prometheus scrapes,
// and readiness that follows MariaDB and Redis, all outside the API's chain.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "test/support/e2e.hpp"

namespace t = orvex::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

namespace {

using orvex::testing::AdminSection;

// Polls every 100 ms and tries once more after the deadline, so even a zero limit gives one
// attempt. The limit is not a hard one: an attempt that blocks is waited for. Callers store the
// last answer from inside the callback to print it on failure.
bool Eventually(std::chrono::milliseconds limit, const std::function<bool()>& ok) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

// Listening TCP sockets the process holds: the inodes of state 0A in /proc/net/tcp{,6}
// matched against its descriptors.
int ListeningSockets(pid_t pid) {
  // Holds names in the form that the descriptor links use, such as "socket:[12345]", so the two
  // sides can be compared as plain text.
  std::set<std::string> listening;
  // IPv4 and IPv6 sockets are listed in separate tables, and a listener may be in either. The
  // tables cover the whole network namespace, not just this process, hence the match against its
  // descriptors below.
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      // The fields are separated by blanks, with the state in fourth place and the inode in tenth;
      // the ones between are read only to get past them.
      f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      if (st == "0A") listening.insert("socket:[" + inode + "]");
    }
  }
  int n = 0;
  std::error_code ec;
  // With the error code a process that is gone yields an empty range and a result of 0 instead of
  // an exception.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code rec;
    auto target = fs::read_symlink(e.path(), rec);
    // A descriptor closed between listing and reading is skipped. Descriptors are counted, not
    // sockets, so a duplicated one would count twice.
    if (!rec && listening.count(target.string())) ++n;
  }
  return n;
}

// A Prometheus server of the Debian package on a free loopback port, with a scratch
// configuration and data directory; stopped by PID.
class Prometheus {
 public:
  // Writes the configuration before forking, so the file is complete when the child reads it. The
  // constructor does not wait for Prometheus to answer; callers poll for that.
  explicit Prometheus(int target_port) : port_(t::FreePort()) {
    // A writable array, because mkdtemp puts the final name in place of the X characters.
    char tmpl[] = "/tmp/orvex-prometheus-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The stream is a temporary, flushed and closed at the end of this statement.
    std::ofstream(dir_ + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                            << "scrape_configs:\n  - job_name: orvex\n    static_configs:\n"
                                            << "      - targets: [\"127.0.0.1:" << target_port << "\"]\n";
    // The child sends its output to the log file and then becomes Prometheus. If exec fails it
    // leaves through _exit with 127, so that it neither goes on running the tests nor runs the
    // parent's exit handlers.
    pid_ = ::fork();
    if (pid_ == 0) {
      int log = ::open((dir_ + "/prometheus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      // These strings must live until exec, which takes pointers into them.
      std::string config = "--config.file=" + dir_ + "/prometheus.yml";
      std::string data = "--storage.tsdb.path=" + dir_ + "/data";
      std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
      ::execlp("prometheus", "prometheus", config.c_str(), data.c_str(), listen.c_str(), "--log.level=warn",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Prometheus() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process the user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      auto deadline = Clock::now() + 10s;
      // Zero means the child is still running; its PID, once it has been reaped, or an error ends
      // the loop. After 10 s it is killed and reaped with a blocking wait, so no zombie remains.
      while (::waitpid(pid_, &st, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &st, 0);
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
    }
    // The directory goes only after the process has ended, as Prometheus writes its data there.
    // The error code keeps the destructor from throwing.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  t::HttpResponse Get(const std::string& target) const { return t::Http(port_, "GET", target); }
  std::string Log() const { return t::Shell("tail -20 " + dir_ + "/prometheus.log"); }

 private:
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};

// Both programs are required, since one test runs the server and another the linter. The expected
// text includes the newline that echo adds.
bool HavePrometheus() {
  return t::Shell("command -v prometheus >/dev/null && command -v promtool >/dev/null && echo yes") == "yes\n";
}

class OpsListener : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests below need not ask for the
    // services themselves.
    if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  }
};

// The probes answer, the API's steps never see the listener's requests (no CORS, request ID,
// rate limit or access-log line), and a scrape after real traffic carries every family, labelled
// by route pattern, and passes promtool.
TEST_F(OpsListener, ProbesAndMetricsOutsideTheAPIChain) {
  if (!HavePrometheus()) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  // A Redis of its own starts without counters, which the exact limiter numbers below depend on.
  t::PrivateRedis redis;
  ASSERT_TRUE(redis.Ok());
  t::TestDatabase db("ops_metrics");
  int port = t::FreePort(), admin = t::FreePort();
  t::ServerProcess server;
  ASSERT_TRUE(
      server.Start(t::ServerProcess::ConfigYaml(port, db.Name(), 0,
                                                {{"redis", redis.RedisYaml()},
                                                 {"rateLimit", "  enabled: true\n  requests: 3\n  window: 60\n"},
                                                 {"admin", AdminSection(admin)}}),
                   {"-env", "dev"}, {}, port))
      << server.Stderr();
  // The start-up above was given the API's port, so the operations port is waited for separately.
  ASSERT_TRUE(Eventually(5s, [&] { return t::CanConnect(admin); })) << server.Stderr();
  EXPECT_EQ(ListeningSockets(server.Pid()), 2);

  // Headers that the API's chain would react to; without them the missing CORS and request ID
  // headers below would prove little.
  const std::vector<std::pair<std::string, std::string>> origin = {{"Origin", "http://localhost:3000"},
                                                                   {"X-Request-ID", "abc"}};
  // Five probes are more than the limit of 3, so they would be refused, or use up the API's
  // allowance, if the limiter saw them.
  for (int i = 0; i < 5; ++i) {
    auto live = t::Http(admin, "GET", "/livez", origin);
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.body, R"({"status":"ok"})");
    EXPECT_EQ(live.Header("Content-Type"), "application/json; charset=utf-8");
    for (const char* h : {"Access-Control-Allow-Origin", "Vary", "X-Request-Id", "X-Ratelimit-Limit"})
      EXPECT_FALSE(live.Has(h)) << h;
  }
  auto ready = t::Http(admin, "GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"checks":{"database":"ok","redis":"ok"},"status":"ok"})");
  EXPECT_EQ(t::Http(admin, "GET", "/health").status, 404);  // the API's routes are not served here

  // API traffic: the limiter allows 3 from 127.0.0.1, the listener's requests above counted none.
  EXPECT_EQ(t::Http(port, "GET", "/health").status, 200);
  auto reg = t::Http(port, "POST", "/api/auth/register", {{"Content-Type", "application/json"}},
                     R"({"name":"opsuser","password":"pw-123456"})");
  EXPECT_EQ(reg.status, 200) << reg.body;
  // Without a token the answer is 401, but the request passed the limiter as the third one and is
  // counted under its route pattern.
  EXPECT_EQ(t::Http(port, "DELETE", "/api/admin/users/77").status, 401);
  // The fourth request is refused by the limiter before a route is chosen, which is why the
  // metrics list it with the route "none".
  EXPECT_EQ(t::Http(port, "GET", "/api/admin/users/77").status, 429);

  auto m = t::Http(admin, "GET", "/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = m.body;
  // Entries with a number and a newline pin the exact value: 3 requests passed, 1 was refused, and
  // one registration made one hash. Entries that end in a space or an open quote only require that
  // the series exists.
  for (const char* want : {
           "orvex_http_requests_total{method=\"GET\",route=\"/health\",status=\"200\"} 1\n",
           "orvex_http_requests_total{method=\"POST\",route=\"/api/auth/register\",status=\"200\"} 1\n",
           "orvex_http_requests_total{method=\"DELETE\",route=\"/api/admin/users/:id\",status=\"401\"} 1\n",
           "orvex_http_requests_total{method=\"GET\",route=\"none\",status=\"429\"} 1\n",
           "orvex_http_request_duration_seconds_count{route=\"/api/auth/register\"} 1\n",
           "orvex_http_requests_in_flight 0\n",
           "orvex_ratelimit_decisions_total{outcome=\"passed\"} 3\n",
           "orvex_ratelimit_decisions_total{outcome=\"refused\"} 1\n",
           "orvex_bcrypt_duration_seconds_count{op=\"hash\"} 1\n",
           "orvex_redis_pipes{state=\"connected\"} ",
           "orvex_redis_dial_breaker_open 0\n",
           "orvex_redis_command_errors_total{via=\"pipe\"} ",
           "orvex_redis_pipe_io_total{op=\"write\"} ",
           "orvex_redis_pipe_io_total{op=\"read\"} ",
           "orvex_redis_pipe_commands_total ",
           "orvex_db_pool_connections{state=\"idle\"} ",
           "orvex_db_pool_waits_total ",
           "orvex_db_statement_errors_total 0\n",
           "process_cpu_seconds_total ",
           "process_open_fds ",
           "process_start_time_seconds ",
           "orvex_build_info{commit=\"",
       })
    EXPECT_THAT(text, HasSubstr(want));
  // Labels must hold the pattern and not the path, or each user id would create a series of its
  // own.
  EXPECT_THAT(text, Not(HasSubstr("/api/admin/users/77")));
  EXPECT_THAT(text, HasSubstr("orvex_http_open_connections "));

  // The access log holds the four API requests and nothing of the listener's.
  std::string out = server.Stdout();
  EXPECT_THAT(out, Not(HasSubstr("/livez")));
  EXPECT_THAT(out, Not(HasSubstr("/metrics")));
  EXPECT_THAT(out, Not(HasSubstr("/readyz")));

  std::string file = server.Dir() + "/scrape.txt";
  // A temporary again, so the file is written and closed before promtool reads it.
  std::ofstream(file) << text;
  int st = -1;
  std::string lint = t::Shell("promtool check metrics < " + file + " 2>&1", &st);
  EXPECT_EQ(st, 0) << lint;
  // Advice from the linter is a failure too: both output streams are captured and have to be
  // empty.
  EXPECT_EQ(lint, "");
}

// A real Prometheus scrapes the listener: the target is up and a series reads back through its
// HTTP API with the labels the server gave it.
TEST_F(OpsListener, PrometheusScrapesIt) {
  if (!HavePrometheus()) GTEST_SKIP() << "prometheus not installed";
  t::TestDatabase db("ops_prometheus");
  int port = t::FreePort(), admin = t::FreePort();
  t::ServerProcess server;
  ASSERT_TRUE(server.Start(t::ServerProcess::ConfigYaml(port, db.Name(), 0, {{"admin", AdminSection(admin)}}),
                           {"-env", "dev"}, {}, port))
      << server.Stderr();
  // Three requests, found again as the value "3" in the last check; nothing else may call /health
  // on this server.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t::Http(port, "GET", "/health").status, 200);

  // Started after the traffic, so the first scrape already sees the final count. Being declared
  // last, it is also stopped before the server it scrapes.
  Prometheus prom(admin);
  std::string targets;
  bool up = Eventually(60s, [&] {
    targets = prom.Get("/api/v1/targets").body;
    return targets.find("\"health\":\"up\"") != std::string::npos;
  });
  ASSERT_TRUE(up) << targets << "\n" << prom.Log();
  EXPECT_THAT(targets, HasSubstr("\"scrapeUrl\":\"http://127.0.0.1:" + std::to_string(admin) + "/metrics\""));

  std::string series;
  bool found = Eventually(30s, [&] {
    // The encoded part of the query reads {route="/health"}.
    series = prom.Get("/api/v1/query?query=orvex_http_requests_total%7Broute%3D%22%2Fhealth%22%7D").body;
    // An empty result is written as [], so the brace shows that at least one series came back. The
    // target can be up a moment before its samples can be queried, hence the second wait.
    return series.find("\"result\":[{") != std::string::npos;
  });
  ASSERT_TRUE(found) << series;
  EXPECT_THAT(series, HasSubstr("\"__name__\":\"orvex_http_requests_total\""));
  EXPECT_THAT(series, HasSubstr("\"job\":\"orvex\""));
  EXPECT_THAT(series, HasSubstr("\"method\":\"GET\""));
  EXPECT_THAT(series, HasSubstr("\"status\":\"200\""));
  EXPECT_THAT(series, HasSubstr(",\"3\"]"));  // [time, "3"]
}

// /readyz answers 503 naming the check that fails while Redis or MariaDB is stopped, and 200
// again once it is back, without restarting the server. /livez stays 200 throughout.
TEST_F(OpsListener, ReadinessFollowsRedisAndDatabase) {
  // Both stores are private to this test because each is stopped in turn.
  t::PrivateRedis redis;
  ASSERT_TRUE(redis.Ok());
  t::PrivateMariaDB mariadb;
  ASSERT_TRUE(mariadb.Ok()) << mariadb.LastError();
  ASSERT_TRUE(mariadb.CreateDatabase("orvex_ops_ready"));
  int port = t::FreePort(), admin = t::FreePort();
  t::ServerProcess server;
  ASSERT_TRUE(server.Start(t::ServerProcess::ConfigYaml(port, "", 0,
                                                        {{"database", mariadb.DatabaseYaml("orvex_ops_ready")},
                                                         {"redis", redis.RedisYaml()},
                                                         {"admin", AdminSection(admin)}}),
                           {"-env", "dev"}, {}, port))
      << server.Stderr();
  ASSERT_TRUE(Eventually(5s, [&] { return t::CanConnect(admin); }));
  auto readyz = [&] { return t::Http(admin, "GET", "/readyz"); };
  // Both checks must pass before the first outage, or a later 503 could have another cause.
  EXPECT_EQ(readyz().status, 200);

  // Names the check that must fail and the one that must stay ok, with the actions that cause and
  // end the outage.
  struct Outage {
    const char* check;
    const char* other;
    std::function<void()> stop, start;
  };
  // An ASSERT inside a lambda leaves only the lambda. If a start fails, the test goes on to the
  // wait for a 200 below and stops there.
  const Outage outages[] = {
      {"redis", "database", [&] { redis.Stop(); }, [&] { ASSERT_TRUE(redis.Start()); }},
      {"database", "redis", [&] { mariadb.Stop(); }, [&] { ASSERT_TRUE(mariadb.Start()); }},
  };
  for (const auto& o : outages) {
    SCOPED_TRACE(o.check);
    o.stop();
    t::HttpResponse r;
    auto start = Clock::now();
    ASSERT_TRUE(Eventually(5s, [&] { return (r = readyz()).status == 503; })) << r.body;
    // Stricter than the 5 s wait, which only leaves time to collect the last answer for the
    // message. The span covers all polls up to the first 503.
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_THAT(r.body, HasSubstr(std::string("\"") + o.other + "\":\"ok\""));
    // Only the absence of "ok" is required, as the error text depends on how the connection
    // failed.
    EXPECT_THAT(r.body, Not(HasSubstr(std::string("\"") + o.check + "\":\"ok\"")));
    EXPECT_THAT(r.body, HasSubstr("\"status\":\"unavailable\""));
    EXPECT_EQ(t::Http(admin, "GET", "/livez").status, 200);
    // Read after /readyz has turned, so the gauge is compared with a result already seen.
    EXPECT_THAT(t::Http(admin, "GET", "/metrics").body, HasSubstr("\norvex_readiness_ready 0\n"));
    o.start();
    // Waiting for full recovery keeps the outages apart: the next one expects the other check to
    // be ok.
    ASSERT_TRUE(Eventually(15s, [&] { return (r = readyz()).status == 200; })) << r.body;
    EXPECT_THAT(t::Http(admin, "GET", "/metrics").body, HasSubstr("\norvex_readiness_ready 1\n"));
  }
}

// From the first moment of a drain /readyz answers 503 while the operations listener still
// serves: here a request held in flight by a frozen Redis keeps the drain going.
TEST_F(OpsListener, ReadinessFailsDuringTheDrain) {
  t::PrivateRedis redis;
  ASSERT_TRUE(redis.Ok());
  t::TestDatabase db("ops_drain");
  int port = t::FreePort(), admin = t::FreePort();
  t::ServerProcess server;
  // The limiter is on so that even /health needs Redis, which is what lets a frozen Redis hold a
  // request. The server section repeats the port because it is passed here as a whole, with its
  // own drain limit.
  ASSERT_TRUE(server.Start(
      t::ServerProcess::ConfigYaml(
          port, db.Name(), 0,
          {{"server", "  port: \"" + std::to_string(port) + "\"\n  mode: release\n  shutdownTimeout: 10\n"},
           {"redis", redis.RedisYaml()},
           {"rateLimit", "  enabled: true\n  requests: 100\n  window: 60\n"},
           {"admin", AdminSection(admin)}}),
      {"-env", "dev"}, {}, port))
      << server.Stderr();
  ASSERT_TRUE(Eventually(5s, [&] { return t::CanConnect(admin); }));
  EXPECT_EQ(t::Http(port, "GET", "/health").status, 200);
  EXPECT_EQ(t::Http(admin, "GET", "/readyz").status, 200);

  // Frozen before the request is sent, so that it cannot be answered early. A frozen Redis keeps
  // its connections open and stays silent, where a stopped one would fail at once.
  redis.Freeze(true);
  std::thread held([&] { t::Http(port, "GET", "/health"); });  // answered once Redis times out
  // Lets the request get into the server first; with nothing in flight the drain could end before
  // /readyz is asked.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(server.Pid(), SIGTERM), 0);
  t::HttpResponse r;
  EXPECT_TRUE(Eventually(2s, [&] { return (r = t::Http(admin, "GET", "/readyz")).status == 503; })) << r.body;
  // A different body from that of a failed check: it has no list of checks, so a drain can be told
  // from an outage.
  EXPECT_EQ(r.body, R"({"status":"draining"})");
  EXPECT_EQ(t::Http(admin, "GET", "/livez").status, 200);
  EXPECT_FALSE(t::CanConnect(port)) << "the API's listener closes at once";
  // Lets the held request finish, and with it the drain, so the server can exit with 0 within the
  // wait below.
  redis.Freeze(false);
  held.join();
  EXPECT_EQ(server.Wait(15s), 0) << server.Stderr();
}

// An operations address that can't be bound stops start-up with one fatal line, like the API's.
TEST_F(OpsListener, AddressInUseStopsStartUp) {
  // Bound with port 0, so the kernel picks a free one, and getsockname then reads back which. The
  // socket stays open until the end of the test to keep the port taken.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  int admin = ntohs(a.sin_port);

  t::TestDatabase db("ops_bind");
  int port = t::FreePort();
  t::ServerProcess server;
  // The port argument that the other tests pass last is left out, since this server is expected to
  // exit and not to answer.
  ASSERT_TRUE(server.Start(t::ServerProcess::ConfigYaml(port, db.Name(), 0, {{"admin", AdminSection(admin)}}),
                           {"-env", "dev"}));
  // The exit status is waited for before stderr is read, so the fatal line has been written by
  // then.
  EXPECT_EQ(server.Wait(20s), 1);
  EXPECT_TRUE(std::regex_search(
      server.Stderr(),
      std::regex("\\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d 运维服务启动失败: listen tcp 127\\.0\\.0\\.1:" +
                 std::to_string(admin) + ": bind: address already in use\\n$")))
      << server.Stderr();
  ::close(taken);
}

// Without admin.addr the process listens on the API's port alone.
TEST_F(OpsListener, OffWithoutTheSetting) {
  t::TestDatabase db("ops_off");
  int port = t::FreePort();
  t::ServerProcess server;
  ASSERT_TRUE(server.Start(t::ServerProcess::ConfigYaml(port, db.Name(), 0), {"-env", "dev"}, {}, port))
      << server.Stderr();
  EXPECT_EQ(ListeningSockets(server.Pid()), 1);
  // A quoted empty string and a key with no value, which YAML reads as null, must both leave the
  // listener off.
  for (const char* empty : {"\"\"", ""}) {
    t::ServerProcess other;
    // The first server is still running on its own port, so each further one needs another.
    int p = t::FreePort();
    ASSERT_TRUE(
        other.Start(t::ServerProcess::ConfigYaml(p, db.Name(), 0, {{"admin", std::string("  addr: ") + empty + "\n"}}),
                    {"-env", "dev"}, {}, p))
        << other.Stderr();
    EXPECT_EQ(ListeningSockets(other.Pid()), 1) << empty;
  }
}

// "off" turns the listener off, written in the file or set in the variable over the file's
// address (an empty variable would leave that address in force).
TEST_F(OpsListener, OffByTheWordOff) {
  t::TestDatabase db("ops_word_off");
  const int admin = t::FreePort();
  // Each case pairs the admin section of the file with the environment. In the second the file
  // gives a usable address, so a single listening socket proves that the variable won.
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> cases = {
      {"  addr: off\n", {}},
      {AdminSection(admin), {{"ORVEX_ADMIN_ADDR", "off"}}},
  };
  for (const auto& [section, env] : cases) {
    SCOPED_TRACE(section);
    t::ServerProcess server;
    int port = t::FreePort();
    ASSERT_TRUE(server.Start(t::ServerProcess::ConfigYaml(port, db.Name(), 0, {{"admin", section}}), {"-env", "dev"},
                             env, port))
        << server.Stderr();
    // Counted on the server's own sockets: the port itself may be taken by another test's server.
    EXPECT_EQ(ListeningSockets(server.Pid()), 1);
    // Stopped in each round, which also checks that a server without the operations listener shuts
    // down with status 0.
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
  }
}

}  // namespace
