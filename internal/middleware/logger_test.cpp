/*
 * Checks the access-log step and the request-ID step by running small chains of steps and
 * examining what they leave behind. The log tests redirect standard output into a pipe while a
 * request runs, then match the captured text against patterns or parse it as JSON. The ID tests
 * compare the response header with the value stored in the context. Two kinds of state are
 * process-wide, standard output and the application log's settings, so a test that changes them
 * has to put them back before the next one runs.
 */
#include "internal/middleware/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "pkg/applog/applog.hpp"
#include "pkg/json/value.hpp"
#include "pkg/timefmt/timefmt.hpp"
#include "pkg/web/testing.hpp"

namespace orvex::middleware {
namespace {

using ::testing::MatchesRegex;

// Runs fn with standard output redirected into a pipe and returns what was written.
std::string CaptureStdout(const std::function<void()>& fn) {
  // Nothing reads the pipe until fn has returned, so what fn writes must fit in the pipe's buffer;
  // beyond that its write would block.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  // fn must not throw, or the lines that restore standard output would be skipped; a test that
  // expects an exception catches it inside fn.
  fn();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string out;
  char buf[4096];
  // read returns 0 once no write end is open. The descriptor from pipe() was closed before fn ran,
  // and restoring standard output dropped the last copy; with either still open this loop would
  // wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  return out;
}

web::Request Req(std::string method, std::string path, std::string query = "", std::string peer = "10.0.0.5:40000") {
  web::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  // Built from the members because the parameters have been moved from by now. The "?" appears
  // just with a query: "/health" stays as it is, while "/a" with "x=1" gives "/a?x=1".
  r.target = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  r.peer = std::move(peer);
  r.headers.push_back({"Host", "api.local"});
  return r;
}

// The access-log step in front of one handler.
std::string LogOf(web::Request req, web::Step handler) {
  // The logger comes first so that it encloses the handler and can log the status the handler
  // left. The response itself is dropped.
  return CaptureStdout([&] { web::RunChain({LoggerMiddleware(), std::move(handler)}, std::move(req)); });
}

// The coroutine reads status through the closure, so the returned step must outlive the task it
// starts. The body is one byte, which the JSON test expects as bytes_out.
web::Step Answer(int status) {
  return [status](web::Context& c) -> web::Task<void> {
    c.Data(status, "text/plain; charset=utf-8", "x");
    co_return;
  };
}

// "[date time] " then the fields; the latency is one duration text.
constexpr const char* kStamp = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] )";
// The outer parentheses keep the alternatives together when the pattern is joined to others. Both
// patterns are read by std::regex and by MatchesRegex, so they have to stay within syntax that
// both accept.
constexpr const char* kLatency = R"(([0-9]+ns|[0-9.]+µs|[0-9.]+ms|[0-9.]+s|[0-9]+m[0-9.]+s))";

TEST(AccessLog, OneLinePerRequestWithTheFinalStatus) {
  struct Case {
    web::Request req;
    web::Step handler;
    std::string fields;  // after the stamp, up to the latency
  } cases[] = {
      {Req("GET", "/health"), Answer(200), "10.0.0.5 GET /health 200 "},
      {Req("POST", "/api/auth/login"), Answer(401), "10.0.0.5 POST /api/auth/login 401 "},
      {Req("GET", "/x"),
       [](web::Context& c) -> web::Task<void> {
         c.AbortWithStatus(429);
         co_return;
       },
       "10.0.0.5 GET /x 429 "},
      // Nothing written: the status the chain left.
      {Req("DELETE", "/nothing"), [](web::Context&) -> web::Task<void> { co_return; }, "10.0.0.5 DELETE /nothing 200 "},
      {Req("GET", "/v6", "", "[::1]:9000"), Answer(404), "::1 GET /v6 404 "},
      // No readable peer: empty client address between the blanks.
      {Req("GET", "/unix", "", ""), Answer(200), " GET /unix 200 "},
  };
  for (auto& tc : cases) {
    std::string line = LogOf(tc.req, tc.handler);
    std::string want = std::string(kStamp) + std::regex_replace(tc.fields, std::regex(R"([.?+*()\[\]\\])"), R"(\$&)") +
                       kLatency + " \n";
    // regex_match has to cover the whole text, so a second line or trailing output fails too.
    EXPECT_TRUE(std::regex_match(line, std::regex(want))) << line;
  }
}

// Control bytes become % and two upper-case hex digits, while a literal "%" and non-ASCII text
// stay as they are. A path therefore cannot start a line of its own in the log.
TEST(AccessLog, PathIsDecodedQueryIsRawControlsAreEncoded) {
  struct Case {
    std::string path, query, logged;
  } cases[] = {
      {"/api/admin/users", "page=2&limit=5", "/api/admin/users?page=2&limit=5"},
      {"/api/user/profile", "q=a%20b", "/api/user/profile?q=a%20b"},
      {"/a\nb", "", "/a%0Ab"},
      {"/x\r\n[2025-01-01 00:00:00] 1.2.3.4 GET /forged 200 1ms \x7f\x01\x1f", "",
       "/x%0D%0A[2025-01-01 00:00:00] 1.2.3.4 GET /forged 200 1ms %7F%01%1F"},
      {std::string("/nul\0end", 8), "", "/nul%00end"},
      {"/用户/%", "", "/用户/%"},
  };
  for (const auto& tc : cases) {
    web::Request req = Req("GET", tc.path, tc.query);
    // A target that disagrees with path and query shows that the line is built from those two.
    req.target = "/raw-target-not-logged";
    std::string line = LogOf(std::move(req), Answer(200));
    EXPECT_NE(line.find(" GET " + tc.logged + " 200 "), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST(AccessLog, RecordedErrorsFollowTheLatency) {
  // The errors come after the blank that follows the latency, one per line, and the line's own
  // ending follows them, hence the two line feeds at the end.
  std::string line = LogOf(Req("GET", "/e"), [](web::Context& c) -> web::Task<void> {
    c.Error("first failure");
    c.Error("second");
    c.AbortWithStatus(500);
    co_return;
  });
  EXPECT_THAT(line, MatchesRegex(std::string(kStamp) + "10\\.0\\.0\\.5 GET /e 500 " + kLatency +
                                 " Error #01: first failure\nError #02: second\n\n"));
}

TEST(AccessLog, TenOrMoreErrorsKeepTwoDigitsThenGrow) {
  std::string line = LogOf(Req("GET", "/e"), [](web::Context& c) -> web::Task<void> {
    // One hundred errors cross both width changes: 9 to 10 fills the two digits that "09" pads,
    // and 99 to 100 needs a third.
    for (int i = 1; i <= 100; ++i) c.Error("e" + std::to_string(i));
    co_return;
  });
  EXPECT_NE(line.find("Error #09: e9\nError #10: e10\n"), std::string::npos);
  EXPECT_NE(line.find("Error #100: e100\n\n"), std::string::npos);
}

// The stamp is the completion time, the latency covers the whole rest of the chain.
TEST(AccessLog, StampAndLatencyAreTakenWhenTheChainHasFinished) {
  timefmt::SysNanos before_end{};
  std::string line = LogOf(Req("GET", "/slow"), [&](web::Context& c) -> web::Task<void> {
    // Sleeping for more than a second puts the start of the request in an earlier second than
    // before_end, so a stamp taken at the start would fail the comparison below even at
    // whole-second resolution.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    before_end = timefmt::NowNanos();
    c.Data(200, "text/plain", "x");
    co_return;
  });
  const std::string after = timefmt::LocalStamp(timefmt::NowNanos(), '-');
  ASSERT_GT(line.size(), 21u);
  // Skips the "[" and takes the 19 characters of date and time: 10, a blank and 8. The fields have
  // fixed width with the largest unit first, so comparing the texts compares the times.
  const std::string stamp = line.substr(1, 19);
  EXPECT_GE(stamp, timefmt::LocalStamp(before_end, '-')) << line;
  EXPECT_LE(stamp, after) << line;
  EXPECT_THAT(line, MatchesRegex(std::string(kStamp) + "10\\.0\\.0\\.5 GET /slow 200 1\\.[0-9]+s \n"));
}

TEST(AccessLog, FailureEscapingTheChainIsLoggedAs500AndPassedOn) {
  bool rethrown = false;
  std::string line = CaptureStdout([&] {
    try {
      web::RunChain({LoggerMiddleware(),
                     [](web::Context&) -> web::Task<void> {
                       // The co_return after the throw is not reached, but it makes the lambda a
                       // coroutine, so the exception leaves through the task as a real handler's
                       // would.
                       throw std::runtime_error("boom");
                       co_return;
                     }},
                    Req("GET", "/boom"));
    } catch (const std::runtime_error&) {
      rethrown = true;
    }
  });
  EXPECT_NE(line.find(" GET /boom 500 "), std::string::npos) << line;
  EXPECT_TRUE(rethrown);
}

// Parses one JSON access line; it must be one object and one line.
boost::json::object AccessObject(const std::string& line) {
  // For an empty line both sides equal npos and this check passes; the parse below is what reports
  // it.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  EXPECT_FALSE(ec) << line;
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

TEST(AccessLogJSON, OneObjectWithTheRequestsFields) {
  ASSERT_TRUE(web::SetMode("test"));
  web::Router r;
  r.Use(LoggerMiddleware(applog::Format::kJSON));
  // Added after the logger, so the ID does not exist yet when the logger is entered; the logger
  // has to look it up once the rest of the chain has run.
  r.Use(RequestIDMiddleware());
  r.GET("/api/admin/users/:id", Answer(200), "user");
  r.NoRoute([](web::Context& c) -> web::Task<void> {
    c.Error("first");
    c.JSON(404, json::Object{{"code", 404}});
    co_return;
  });

  web::Request req = Req("GET", "/api/admin/users/42", "x=%20y&z=1");
  req.headers.push_back({"User-Agent", "probe/1.0 \"quoted\""});
  req.headers.push_back({"X-Request-ID", "abc-123"});
  auto o = AccessObject(CaptureStdout([&] { web::Serve(r, std::move(req)); }));
  EXPECT_THAT(
      std::string(o["time"].as_string()),
      MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2}))"));
  EXPECT_EQ(o["level"], "info");
  EXPECT_EQ(o["logger"], "access");
  // The message carries the route pattern, so requests for different users share one text; the
  // unrouted request below has its path there instead.
  EXPECT_EQ(o["message"], "GET /api/admin/users/:id 200");
  EXPECT_EQ(o["request_id"], "abc-123");
  EXPECT_EQ(o["method"], "GET");
  EXPECT_EQ(o["route"], "/api/admin/users/:id");
  EXPECT_EQ(o["path"], "/api/admin/users/42");
  EXPECT_EQ(o["query"], "x=%20y&z=1");
  EXPECT_EQ(o["status"], 200);
  // Stops the test here if the value is no number, because to_number would throw.
  ASSERT_TRUE(o["latency_ms"].is_number());
  EXPECT_GE(o["latency_ms"].to_number<double>(), 0.0);
  EXPECT_LT(o["latency_ms"].to_number<double>(), 60000.0);
  EXPECT_EQ(o["client"], "10.0.0.5");
  EXPECT_EQ(o["bytes_out"], 1);
  EXPECT_EQ(o["user_agent"], "probe/1.0 \"quoted\"");
  EXPECT_FALSE(o.contains("errors"));

  // No route: an empty route, the generated ID, the recorded errors; a decoded line feed in
  // the path stays inside the JSON text.
  auto n = AccessObject(CaptureStdout([&] { web::Serve(r, Req("POST", "/a\nb\x01", "", "")); }));
  EXPECT_EQ(n["route"], "");
  EXPECT_EQ(n["path"], "/a\nb\x01");
  EXPECT_EQ(n["message"], "POST /a\nb\x01 404");
  EXPECT_EQ(n["status"], 404);
  EXPECT_EQ(n["client"], "");
  EXPECT_EQ(n["user_agent"], "");
  EXPECT_THAT(std::string(n["request_id"].as_string()), MatchesRegex("[1-9][0-9]{18}"));
  // The length of {"code":404}: two braces, six characters for the quoted name, a colon and three
  // digits.
  EXPECT_EQ(n["bytes_out"], 12);
  EXPECT_EQ(n["errors"], boost::json::array({"first"}));
}

// The form is fixed when the step is made, from the application log's setting then.
TEST(AccessLogJSON, FormIsTakenFromTheApplicationLogWhenTheStepIsMade) {
  applog::Configure("json", "");
  web::Step json_step = LoggerMiddleware();
  applog::Configure("", "");
  web::Step text_step = LoggerMiddleware();
  // Both steps run after the second Configure, so a step that read the setting per request would
  // write text here and fail to parse.
  std::string a = CaptureStdout([&] { web::RunChain({json_step, Answer(200)}, Req("GET", "/health")); });
  std::string b = CaptureStdout([&] { web::RunChain({text_step, Answer(200)}, Req("GET", "/health")); });
  EXPECT_EQ(AccessObject(a)["path"], "/health");
  EXPECT_THAT(b, MatchesRegex(std::string(kStamp) + "10\\.0\\.0\\.5 GET /health 200 " + kLatency + " \n"));
}

TEST(RequestID, IncomingValueIsEchoedUnchanged) {
  for (const char* incoming : {"abc-123", "  spaced value  ", "ünïcode-ok"}) {
    web::Request req = Req("GET", "/r");
    // The lower-case name checks that the lookup ignores case; the answer uses its own spelling
    // whatever came in.
    req.headers.push_back({"x-request-id", incoming});
    std::string stored;
    auto resp = web::RunChain({RequestIDMiddleware(),
                               [&](web::Context& c) -> web::Task<void> {
                                 // any_cast needs the exact type: an ID stored as anything but
                                 // std::string would throw here.
                                 if (auto* v = c.Get("request_id")) stored = std::any_cast<std::string>(*v);
                                 co_return;
                               }},
                              std::move(req));
    ASSERT_EQ(resp.headers.size(), 1u);
    EXPECT_EQ(resp.headers[0].name, "X-Request-Id");
    EXPECT_EQ(resp.headers[0].value, incoming);
    EXPECT_EQ(stored, incoming);
  }
}

TEST(RequestID, MissingOrEmptyValueGetsAClockID) {
  for (bool empty_header : {false, true}) {
    web::Request req = Req("GET", "/r");
    if (empty_header) req.headers.push_back({"X-Request-ID", ""});
    std::string stored;
    const auto before = timefmt::NowNanos().time_since_epoch().count();
    auto resp = web::RunChain({RequestIDMiddleware(),
                               [&](web::Context& c) -> web::Task<void> {
                                 if (auto* v = c.Get("request_id")) stored = std::any_cast<std::string>(*v);
                                 c.AbortWithStatus(429);  // a later step's answer still carries the ID
                                 co_return;
                               }},
                              std::move(req));
    const auto after = timefmt::NowNanos().time_since_epoch().count();
    // Nanoseconds since 1970 have had 19 digits since 2001, and a signed 64-bit integer holds them
    // until 2262, so stoll below does not overflow.
    EXPECT_THAT(stored, MatchesRegex("[1-9][0-9]{18}"));
    ASSERT_EQ(resp.headers.size(), 1u);
    EXPECT_EQ(resp.headers[0].value, stored);
    EXPECT_EQ(resp.status, 429);
    const long long id = std::stoll(stored);
    // The clock readings around the call bound the ID, which shows that it is the time of this
    // request in nanoseconds.
    EXPECT_GE(id, before);
    EXPECT_LE(id, after);
  }
}

}  // namespace
}  // namespace orvex::middleware
