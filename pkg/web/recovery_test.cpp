/*
 * Checks what a failing step leaves behind: the response, the errors recorded on the context and
 * the text on standard error. Most tests build a short chain from Throws, SetsHeader and Recovery
 * and run it through RunCaptured, which gathers all three in an Outcome. The last one uses a whole
 * Router, to reach failures outside the recovery step. The router mode is shared by the process
 * and changes what is logged, so each test sets the mode it needs first.
 */
#include "pkg/web/recovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <system_error>

#include "pkg/applog/applog.hpp"
#include "pkg/web/router.hpp"
#include "pkg/web/testing.hpp"

namespace orvex::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

Step Throws(std::exception_ptr e) {
  return [e](Context&) -> Task<void> {
    std::rethrow_exception(e);
    // Never reached, but it makes the lambda a coroutine. Without it this would be a plain
    // function that throws while being called, before there is a Task to await.
    co_return;
  };
}

Step SetsHeader(std::string name, std::string value) {
  return [name, value](Context& c) -> Task<void> {
    c.SetHeader(name, value);
    co_return;
  };
}

struct Outcome {
  Response resp;
  std::vector<std::string> errors;
  std::string log;
};

// The errors are copied in the callback, while the context still exists. The capture redirects the
// standard error descriptor itself, so entries written straight to descriptor 2 are caught too.
Outcome RunCaptured(Chain chain, Request req) {
  Outcome o;
  ::testing::internal::CaptureStderr();
  o.resp = RunChain(std::move(chain), std::move(req), nullptr, [&](const Context& c) { o.errors = c.Errors(); });
  o.log = ::testing::internal::GetCapturedStderr();
  return o;
}

TEST(RecoveryTest, FailureAnswersBare500AndKeepsEarlierHeaders) {
  ASSERT_TRUE(SetMode("release"));
  Outcome o = RunCaptured({SetsHeader("X-Request-ID", "r1"), Recovery(),
                           Throws(std::make_exception_ptr(std::runtime_error("db exploded")))},
                          NewRequest("GET", "/api/user/profile", {{"Authorization", "Bearer secret"}}));
  EXPECT_EQ(o.resp.status, 500);
  EXPECT_EQ(o.resp.body, "");
  // The header set before the failure is the only one left on the answer, and its name comes out
  // in canonical form.
  ASSERT_EQ(o.resp.headers.size(), 1u);
  EXPECT_EQ(o.resp.headers[0].name, "X-Request-Id");
  EXPECT_TRUE(o.errors.empty());
  // Release form: no request dump.
  EXPECT_THAT(o.log, StartsWith("\n\n\x1b[31m"));
  // regex_match must cover the whole log, so this also proves there is just one entry. The "[^]*"
  // stands for the stack trace, whose lines vary, and unlike "." it matches newlines.
  static const std::regex kEntry(
      "\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[Recovery\\] "
      "\\d{4}/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d panic recovered:\ndb exploded\n[^]*\x1b\\[0m\n");
  EXPECT_TRUE(std::regex_match(o.log, kEntry)) << o.log;
  EXPECT_THAT(o.log, Not(HasSubstr("GET /api/user/profile")));
  EXPECT_THAT(o.log, Not(HasSubstr("secret")));
}

TEST(RecoveryTest, DebugEntryDumpsTheRequestWithCredentialsMasked) {
  ASSERT_TRUE(SetMode("debug"));
  ::testing::internal::CaptureStdout();  // keep the debug lines out of the test output
  Outcome o = RunCaptured({Recovery(), Throws(std::make_exception_ptr(std::logic_error("nil handler")))},
                          NewRequest("PUT", "/api/user/password?x=1",
                                     {{"Host", "api.example"},
                                      {"Authorization", "Bearer secret-one"},
                                      {"authorization", "Bearer secret-two"},
                                      {"X-Trace", "t"}}));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(SetMode("test"));
  EXPECT_EQ(o.resp.status, 500);
  // The dump ends with its own empty line, and the entry format adds one more newline before the
  // failure text. Both spellings of the header are masked and printed under the canonical name.
  EXPECT_THAT(o.log, HasSubstr(" panic recovered:\nPUT /api/user/password?x=1 HTTP/1.1\r\nHost: api.example\r\n"
                               "Authorization: *\r\nAuthorization: *\r\nX-Trace: t\r\n\r\n\nnil handler\n"));
  EXPECT_THAT(o.log, Not(HasSubstr("secret")));
}

// The dump of a broken connection is written in every mode: credentials other than
// Authorization (a proxy's, or cookies a browser sends for another service on the same host)
// are masked as well.
TEST(RecoveryTest, RequestDumpMasksEveryCredentialHeader) {
  ASSERT_TRUE(SetMode("release"));
  // EPIPE takes the broken-connection branch, the one that dumps the request even in release mode.
  Outcome o = RunCaptured(
      {Recovery(), Throws(std::make_exception_ptr(std::system_error(EPIPE, std::generic_category(), "write")))},
      NewRequest("GET", "/",
                 {{"Proxy-Authorization", "Basic c2VjcmV0LXA="}, {"Cookie", "session=secret-c"}, {"X-Trace", "t"}}));
  ASSERT_TRUE(SetMode("test"));
  EXPECT_THAT(o.log, HasSubstr("GET / HTTP/1.1\r\nProxy-Authorization: *\r\nCookie: *\r\nX-Trace: t\r\n"));
  EXPECT_THAT(o.log, Not(HasSubstr("secret")));
  // This value does not contain the word searched for above, so it needs a check of its own.
  EXPECT_THAT(o.log, Not(HasSubstr("c2VjcmV0LXA")));
}

// With JSON logs the entry is one object on one line, without colours; the dump keeps its masks.
TEST(RecoveryTest, JSONEntryIsOneObjectWithTheFailureStackAndDump) {
  ASSERT_TRUE(SetMode("debug"));
  applog::Configure("json", "error");  // entries of this log are never filtered
  ::testing::internal::CaptureStdout();
  Outcome o = RunCaptured({Recovery(), Throws(std::make_exception_ptr(std::logic_error("nil\nhandler")))},
                          NewRequest("GET", "/x", {{"Authorization", "Bearer secret-one"}}));
  ::testing::internal::GetCapturedStdout();
  // The log format is shared by the process, so it is put back before the checks: a failing ASSERT
  // returns at once and would leave JSON on for later tests.
  applog::Configure("", "");
  ASSERT_TRUE(SetMode("test"));
  EXPECT_EQ(o.resp.status, 500);
  // The only newline is the last byte, so the one inside the failure text must have been escaped.
  // Parsing below gives it back.
  ASSERT_EQ(o.log.find('\n'), o.log.size() - 1) << o.log;
  EXPECT_THAT(o.log, Not(HasSubstr("\x1b")));
  EXPECT_THAT(o.log, Not(HasSubstr("secret")));
  boost::json::object e = boost::json::parse(o.log).as_object();
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["logger"], "recovery");
  EXPECT_EQ(e["message"], "panic recovered");
  EXPECT_EQ(e["error"], "nil\nhandler");
  EXPECT_THAT(std::string(e["request"].as_string()), StartsWith("GET /x HTTP/1.1\r\nAuthorization: *\r\n"));
  EXPECT_FALSE(e["stack"].as_string().empty());
}

TEST(RecoveryTest, AnswerAlreadyWrittenStaysAsWritten) {
  ASSERT_TRUE(SetMode("test"));
  Outcome o = RunCaptured({Recovery(),
                           [](Context& c) -> Task<void> {
                             // Writes the answer before failing, so Recover finds it written and
                             // leaves the 200 and its body alone while still logging the failure.
                             c.JSON(200, json::Object{{"code", 200}});
                             throw std::runtime_error("late failure");
                           }},
                          NewRequest("GET", "/"));
  EXPECT_EQ(o.resp.status, 200);
  EXPECT_EQ(o.resp.body, R"({"code":200})");
  EXPECT_THAT(o.log, HasSubstr("late failure"));
}

TEST(RecoveryTest, BrokenConnectionIsRecordedNotAnswered) {
  ASSERT_TRUE(SetMode("test"));
  // The third case carries the right words but is a plain runtime_error, so Describe never sets
  // the flag. The fourth is a system error whose message is about something else. Both get the
  // ordinary 500.
  struct Case {
    std::exception_ptr failure;
    bool broken;
  } cases[] = {
      {std::make_exception_ptr(std::system_error(EPIPE, std::generic_category(), "write")), true},
      {std::make_exception_ptr(std::system_error(ECONNRESET, std::system_category(), "read")), true},
      // Mentioning the words is not enough: it must be a system error.
      {std::make_exception_ptr(std::runtime_error("write: broken pipe")), false},
      {std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "open")), false},
  };
  for (const auto& tc : cases) {
    Outcome o = RunCaptured({Recovery(), Throws(tc.failure)}, NewRequest("GET", "/"));
    if (tc.broken) {
      EXPECT_NE(o.resp.status, 500);
      ASSERT_EQ(o.errors.size(), 1u);
      EXPECT_THAT(o.errors[0], ::testing::AnyOf(HasSubstr("write"), HasSubstr("read")));
      // The broken form has no "[Recovery]" tag, which tells the two kinds of entry apart.
      EXPECT_THAT(o.log, Not(HasSubstr("[Recovery]")));
      EXPECT_THAT(o.log, HasSubstr("GET / HTTP/1.1\r\n"));
      EXPECT_THAT(o.log, HasSubstr("\x1b[0m\n"));
    } else {
      EXPECT_EQ(o.resp.status, 500);
      EXPECT_TRUE(o.errors.empty());
      EXPECT_THAT(o.log, HasSubstr("[Recovery]"));
    }
  }
}

TEST(RecoveryTest, FailureBeforeTheRecoveryStepStillAnswers500AndTheRouterGoesOn) {
  ASSERT_TRUE(SetMode("test"));
  Router r;
  // Registered before Recovery, so its exception passes outside that step and is caught by the
  // router's own guard. An int matches none of the typed handlers in Describe and is logged as
  // "unknown failure".
  r.Use([](Context& c) -> Task<void> {
    if (c.Path() == "/boom") throw 42;  // not even a std::exception
    co_return;
  });
  r.Use(Recovery());
  r.GET(
      "/boom", [](Context& c) -> Task<void> { co_return; }, "boom");
  r.GET(
      "/fine",
      [](Context& c) -> Task<void> {
        c.JSON(200, json::Object{});
        co_return;
      },
      "fine");
  // Here the failure does reach the recovery step, because the no-route chain starts with the
  // router's global steps.
  r.NoRoute([](Context& c) -> Task<void> { throw std::runtime_error("no-route failure"); });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Serve(r, NewRequest("GET", "/boom")).status, 500);
  Response nr = Serve(r, NewRequest("GET", "/missing"));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(nr.status, 500);
  EXPECT_EQ(nr.body, "");
  // The same router still serves after two failed requests.
  EXPECT_EQ(Serve(r, NewRequest("GET", "/fine")).status, 200);
  EXPECT_THAT(log, HasSubstr("unknown failure"));
  EXPECT_THAT(log, HasSubstr("no-route failure"));
}

}  // namespace
}  // namespace orvex::web
