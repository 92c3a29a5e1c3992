// log.format and log.level seen from outside a running server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "test/e2e/log_lines.hpp"
#include "test/support/e2e.hpp"

namespace t = orvex::testing;

namespace {

// Runs servers with different log settings and reads back what they wrote: the access log from
// standard output, the application log from standard error. Yaml puts a log section into the
// configuration; each test starts its own process, sends a few requests and, where the server
// keeps running, stops it before parsing the output. The tests cover the fields of an access line,
// answers given before routing, level filtering with its fallbacks, and the fatal line of a failed
// start.
constexpr int kIdleRedisDb = 8;  // the limiter is off: nothing is stored

class LogFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
    db_ = std::make_unique<t::TestDatabase>("e2e_logs");
  }
  // Takes more by value because it adds the log section to it; a "log" entry passed in by the
  // caller would be replaced.
  std::string Yaml(int port, const std::string& log_section, std::map<std::string, std::string> more = {}) {
    more["log"] = log_section;
    return t::ServerProcess::ConfigYaml(port, db_->Name(), kIdleRedisDb, more);
  }

  std::unique_ptr<t::TestDatabase> db_;
};

TEST_F(LogFormat, JsonAccessLinesCarryTheRequestsFields) {
  t::ServerProcess server;
  const int port = t::FreePort();
  ASSERT_TRUE(server.Start(Yaml(port, "  level: info\n  format: json\n"), {"-env", "dev"}, {}, port))
      << server.Stderr();
  // The quotes in the user agent check that the value is escaped in the JSON line and comes back
  // unchanged.
  auto health = t::Http(port, "GET", "/health", {{"User-Agent", "probe/1.0 \"x\""}, {"X-Request-ID", "rid-1"}});
  ASSERT_EQ(health.status, 200);
  auto del = t::Http(port, "DELETE", "/api/admin/users/7");
  ASSERT_EQ(del.status, 401);
  auto none = t::Http(port, "GET", "/nowhere/%70?x=%20y");
  ASSERT_EQ(none.status, 404);
  // Stopping first makes sure that the access lines and the shutdown messages have been written.
  server.Stop();

  const auto lines = t::JsonObjects(server.Stdout());
  ASSERT_EQ(lines.size(), 3u) << server.Stdout();
  // Expected values in the order the requests were sent. Sizes come from the bodies received, and
  // the IDs that the server made come from its answer headers. The route is the pattern,
  // /api/admin/users/:id, even though the guard refused the request, and is empty where no route
  // matched.
  struct Want {
    std::string request_id, method, route, path, query;
    int status;
    size_t bytes;
    std::string user_agent;
  } want[] = {
      {"rid-1", "GET", "/health", "/health", "", 200, health.body.size(), "probe/1.0 \"x\""},
      {del.Header("X-Request-Id"), "DELETE", "/api/admin/users/:id", "/api/admin/users/7", "", 401, del.body.size(),
       ""},
      {none.Header("X-Request-Id"), "GET", "", "/nowhere/p", "x=%20y", 404, none.body.size(), ""},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& o = lines[i];
    const auto& w = want[i];
    const std::string shown = boost::json::serialize(o);
    EXPECT_EQ(t::Text(o, "level"), "info") << shown;
    EXPECT_EQ(t::Text(o, "logger"), "access") << shown;
    EXPECT_EQ(t::Text(o, "request_id"), w.request_id) << shown;
    EXPECT_EQ(t::Text(o, "method"), w.method) << shown;
    EXPECT_EQ(t::Text(o, "route"), w.route) << shown;
    EXPECT_EQ(t::Text(o, "path"), w.path) << shown;
    EXPECT_EQ(t::Text(o, "query"), w.query) << shown;
    EXPECT_EQ(o.at("status").to_number<int64_t>(), w.status) << shown;
    EXPECT_EQ(o.at("bytes_out").to_number<uint64_t>(), w.bytes) << shown;
    EXPECT_EQ(t::Text(o, "client"), "127.0.0.1") << shown;
    EXPECT_EQ(t::Text(o, "user_agent"), w.user_agent) << shown;
    ASSERT_TRUE(o.at("latency_ms").is_number()) << shown;
    EXPECT_GE(o.at("latency_ms").to_number<double>(), 0.0) << shown;
  }
  // If both the header and the log field were missing, the comparison above would match empty with
  // empty; this rules that out.
  EXPECT_FALSE(want[1].request_id.empty());

  // The application log is JSON from its first line on (the configuration's own line included).
  std::vector<std::string> messages;
  for (const auto& o : t::JsonObjects(server.Stderr())) {
    EXPECT_EQ(t::Text(o, "level"), "info") << boost::json::serialize(o);
    messages.push_back(t::Text(o, "message"));
  }
  // Stops here on an empty log, since front() must not be called on an empty vector.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "已加载配置文件: " + server.Dir() + "/config/dev.yaml");
  for (const std::string m : {"数据库连接成功", "Redis连接成功", "正在关闭服务器...", "服务器已关闭"})
    EXPECT_NE(std::find(messages.begin(), messages.end(), m), messages.end()) << m;
  EXPECT_NE(std::find(messages.begin(), messages.end(), "服务器启动在端口 " + std::to_string(port) + "，环境: dev"),
            messages.end());
}

// The level filters application-log lines in either form; the access log is never filtered;
// unknown values warn and fall back to text and info.
// Raw bytes on a fresh connection; the status of the answer, 0 without one.
int RawStatus(int port, const std::string& request) {
  int fd = t::Connect(port);
  if (fd < 0) return 0;
  // send may take just part of the data, so the view moves forward by what was accepted until
  // nothing is left.
  for (std::string_view rest = request; !rest.empty();) {
    // The server may answer and close before it has read a large body. MSG_NOSIGNAL turns that
    // into an error return, where SIGPIPE would kill the test process.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    // A failed send doesn't end the function: the answer may already have arrived and is read
    // below.
    if (n <= 0) break;
    rest.remove_prefix(size_t(n));
  }
  std::string in;
  char buf[4096];
  // Reads up to the first line end, which is enough for the status line; the loop also ends when
  // the server closes or an error occurs.
  for (ssize_t n; in.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    in.append(buf, size_t(n));
  ::close(fd);
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status are at positions 9 to 11.
  return in.size() > 12 && in.starts_with("HTTP/1.1 ") ? std::atoi(in.c_str() + 9) : 0;
}

// Answers the server gives before any route runs (a body or a header block above its limit, a
// control byte in a header) get an access line in the configured form, with what was read of the
// request, and count in the request figures like requests without a route.
TEST_F(LogFormat, AnswersBelowTheRouterAreLoggedAndCounted) {
  for (std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    // A new server for each format, so the counters start from zero and each expected count is 1.
    t::ServerProcess server;
    const int port = t::FreePort(), admin = t::FreePort();
    ASSERT_TRUE(
        server.Start(Yaml(port, "  level: info\n  format: " + format + "\n", {{"admin", t::AdminSection(admin)}}),
                     {"-env", "dev"}, {}, port))
        << server.Stderr();
    // 2 << 20 is 2,097,152 bytes, or 2 MiB.
    const std::string big_body(2 << 20, 'x');
    EXPECT_EQ(RawStatus(port, "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                  std::to_string(big_body.size()) + "\r\n\r\n" + big_body),
              413);
    // The literal is split after \x01 because a hex escape takes in all hex digits that follow:
    // "\x01b" would be the single byte 0x1b.
    EXPECT_EQ(RawStatus(port,
                        "GET /health?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ua\r\nX-Bad: a\x01"
                        "b\r\n\r\n"),
              400);
    // 70 << 10 makes a header value of 71,680 bytes.
    EXPECT_EQ(
        RawStatus(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n"),
        431);
    // No method can be read from this line, so the metrics count it as "other" and the access log
    // shows "-" for method and path.
    EXPECT_EQ(RawStatus(port, "NONSENSE\r\n\r\n"), 400);
    auto m = t::Http(admin, "GET", "/metrics");
    ASSERT_EQ(m.status, 200);
    // The line feed after the 1 is part of the text, so a count of 10 or more wouldn't match.
    for (const char* want : {"orvex_http_requests_total{method=\"POST\",route=\"none\",status=\"413\"} 1\n",
                             "orvex_http_requests_total{method=\"GET\",route=\"none\",status=\"400\"} 1\n",
                             "orvex_http_requests_total{method=\"GET\",route=\"none\",status=\"431\"} 1\n",
                             "orvex_http_requests_total{method=\"other\",route=\"none\",status=\"400\"} 1\n"})
      EXPECT_NE(m.body.find(want), std::string::npos) << want;
    server.Stop();

    // A common shape for both formats, so that one table of expected values serves for text and
    // JSON.
    struct Line {
      std::string client, method, path, query, user_agent;
      int status;
    };
    std::vector<Line> lines;
    if (format == "json") {
      for (const auto& o : t::JsonObjects(server.Stdout())) {
        EXPECT_EQ(t::Text(o, "logger"), "access") << boost::json::serialize(o);
        lines.push_back({t::Text(o, "client"), t::Text(o, "method"), t::Text(o, "path"), t::Text(o, "query"),
                         t::Text(o, "user_agent"), int(o.at("status").to_number<int64_t>())});
      }
    } else {
      // The path stops at a question mark or blank and the query is optional; without one its
      // group is empty, which equals the empty query of the JSON form.
      static const std::regex kLine(
          R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (\S+) (\S+) ([^ ?]+)(?:\?(\S*))? (\d{3}) \S+ $)");
      for (const auto& line : t::WholeLines(server.Stdout())) {
        std::smatch mm;
        EXPECT_TRUE(std::regex_match(line, mm, kLine)) << line;
        // A line that doesn't match has been reported already and leaves mm empty; adding it would
        // make stoi throw on an empty string.
        if (!mm.empty()) lines.push_back({mm[1], mm[2], mm[3], mm[4], "", std::stoi(mm[5])});
      }
    }
    // What is known depends on how far reading got: the 400 for the control byte still has its
    // user agent, which came before the bad header.
    const Line want[] = {
        {"127.0.0.1", "POST", "/api/auth/login", "", "", 413},
        {"127.0.0.1", "GET", "/health", "a=1", "ua", 400},
        {"127.0.0.1", "GET", "/health", "", "", 431},
        {"127.0.0.1", "-", "-", "", "", 400},
    };
    ASSERT_EQ(lines.size(), std::size(want)) << server.Stdout();
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(lines[i].client, want[i].client);
      EXPECT_EQ(lines[i].method, want[i].method);
      EXPECT_EQ(lines[i].path, want[i].path);
      EXPECT_EQ(lines[i].query, want[i].query);
      // The text form doesn't log the user agent, so there is nothing to compare.
      if (format == "json") {
        EXPECT_EQ(lines[i].user_agent, want[i].user_agent);
      }
      EXPECT_EQ(lines[i].status, want[i].status);
    }
  }
}

TEST_F(LogFormat, LevelsAndUnknownValues) {
  // Format and level are accepted in any case, as ERROR and JSON show. An unknown level and an
  // unknown format are two separate warnings, after which the server runs with text and info.
  struct Case {
    std::string section;
    bool json;
    bool start_line;  // the info lines are written
    size_t warnings;  // lines about the log settings themselves
  } cases[] = {
      {"", false, true, 0},  // no log settings at all: the text form
      {"  level: warn\n  format: text\n", false, false, 0},
      {"  level: warn\n  format: json\n", true, false, 0},  // as prod.yaml has it
      {"  level: ERROR\n  format: JSON\n", true, false, 0},
      {"  level: chatty\n  format: yaml\n", false, true, 2},
  };
  static const std::regex kTextLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    t::ServerProcess server;
    const int port = t::FreePort();
    ASSERT_TRUE(server.Start(Yaml(port, c.section), {"-env", "dev"}, {}, port)) << server.Stderr();
    EXPECT_EQ(t::Http(port, "GET", "/health").status, 200);
    EXPECT_EQ(server.Stop(), 0);

    std::vector<std::string> messages;
    if (c.json) {
      for (const auto& o : t::JsonObjects(server.Stderr())) messages.push_back(t::Text(o, "message"));
      // One request was sent, so one access line is due even at level warn or error.
      EXPECT_EQ(t::JsonObjects(server.Stdout()).size(), 1u);
    } else {
      for (const auto& line : t::WholeLines(server.Stderr())) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, kTextLine)) << line;
        messages.push_back(m[1]);
      }
      EXPECT_EQ(t::AccessLines(server.Stdout()).size(), 1u);
    }
    const std::string start = "服务器启动在端口 " + std::to_string(port) + "，环境: dev";
    // Compares presence with the expectation, so the line must be there at info and must be
    // missing at the higher levels.
    EXPECT_EQ(std::find(messages.begin(), messages.end(), start) != messages.end(), c.start_line);
    // At info the shutdown message comes last. At warn and error a normal run writes nothing at
    // all.
    if (c.start_line)
      EXPECT_EQ(messages.back(), "服务器已关闭");
    else
      EXPECT_TRUE(messages.empty()) << messages.front();
    size_t warned = 0;
    for (const auto& m : messages) warned += m.starts_with("unknown log.");
    EXPECT_EQ(warned, c.warnings);
  }
}

// A fatal line is written at every level, in the configured form, and ends the process.
TEST_F(LogFormat, FatalLineIsJsonAtLevelError) {
  t::ServerProcess server;
  const int port = t::FreePort();
  // Nothing is expected to listen on port 1, so the database connection fails during start-up. As
  // the process should end, Start is given no port of the server.
  ASSERT_TRUE(server.Start(Yaml(port, "  level: error\n  format: json\n",
                                {{"database",
                                  "  host: 127.0.0.1\n  port: 1\n  username: x\n  password: x\n  dbname: x\n"
                                  "  charset: utf8mb4\n  parseTime: true\n  loc: Local\n"}})));
  EXPECT_EQ(server.Wait(std::chrono::seconds(30)), 1);
  const auto lines = t::JsonObjects(server.Stderr());
  // The one line is the fatal one: the info messages written before it in a normal start are
  // filtered out at level error.
  ASSERT_EQ(lines.size(), 1u) << server.Stderr();
  EXPECT_EQ(t::Text(lines[0], "level"), "fatal");
  // Just the beginning is compared, because the rest is the reason for the failed connection.
  EXPECT_TRUE(t::Text(lines[0], "message").starts_with("初始化数据库失败: ")) << server.Stderr();
}

}  // namespace
