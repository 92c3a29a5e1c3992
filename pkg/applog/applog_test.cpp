/*
 * Pins down the lines the log writes by capturing standard error around a callback and comparing
 * raw text or parsed JSON. The format, the level and the held lines belong to the whole process,
 * so the fixture puts the defaults back around each test. Times are matched by pattern, and one
 * test sets TZ to check the zone offset as well. Fatal ends the process, so it runs in a child
 * whose output and exit status are matched.
 */
#include "pkg/applog/applog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <boost/json.hpp>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvex::applog {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

namespace bj = boost::json;

constexpr const char* kTextStamp = R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";
// Allows a fraction of up to nine digits, or none, and either Z or a numeric offset. Neither
// pattern has anchors, because both are also built into longer ones.
constexpr const char* kRFC3339 =
    R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,9})?(Z|[+-][0-9]{2}:[0-9]{2}))";

class AppLog : public ::testing::Test {
 protected:
  void SetUp() override { Configure("", ""); }
  // Besides restoring the defaults this ends a hold that a test left open, since Configure
  // releases whatever is kept.
  void TearDown() override { Configure("", ""); }

  // The capture redirects the descriptor itself, so it also catches the direct write calls of the
  // log. Splitting with getline removes the line feeds, which is why expected texts have none.
  static std::vector<std::string> Lines(const std::function<void()>& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    std::istringstream in(::testing::internal::GetCapturedStderr());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Every line must be one JSON object.
  static std::vector<bj::object> Objects(const std::vector<std::string>& lines) {
    std::vector<bj::object> out;
    for (const auto& l : lines) {
      bj::error_code ec;
      bj::value v = bj::parse(l, ec);
      EXPECT_FALSE(ec) << l;
      EXPECT_TRUE(v.is_object()) << l;
      // A line that is no object is left out, so the count checked by the caller is wrong as well.
      if (v.is_object()) out.push_back(v.as_object());
    }
    return out;
  }
};

TEST_F(AppLog, DefaultIsTheTextFormWithoutLevels) {
  auto lines = Lines([] {
    Print("数据库连接成功");
    Warn("a warning\n");  // a message's own line feed is not doubled
    Error("");
    Debug("not written at the default level");
  });
  // Four calls give three lines: the debug one falls below the default info level.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], MatchesRegex(std::string(kTextStamp) + "数据库连接成功"));
  EXPECT_THAT(lines[1], MatchesRegex(std::string(kTextStamp) + "a warning"));
  // An empty message still gives a line, made of the stamp and its trailing space.
  EXPECT_THAT(lines[2], MatchesRegex(std::string(kTextStamp)));
}

TEST_F(AppLog, JSONLinesCarryTimeLevelAndMessage) {
  Configure("json", "debug");
  auto objs = Objects(Lines([] {
    Debug("d");
    Info("服务器启动在端口 8080，环境: prod");
    Warn("quote \" backslash \\ line\nfeed \x01 <tag>");
    Error("e\n");
  }));
  ASSERT_EQ(objs.size(), 4u);
  const char* levels[] = {"debug", "info", "warn", "error"};
  for (size_t i = 0; i < objs.size(); ++i) {
    // Exactly time, level and message: an application line has no "logger" member.
    EXPECT_EQ(objs[i].size(), 3u);
    EXPECT_EQ(objs[i].at("level").as_string(), levels[i]);
    EXPECT_THAT(std::string(objs[i].at("time").as_string()), MatchesRegex(kRFC3339));
  }
  EXPECT_EQ(objs[1].at("message").as_string(), "服务器启动在端口 8080，环境: prod");
  // Parsing gives back the quote, the backslash, the line feed and the control byte unchanged. An
  // unescaped line feed would have split the object over two lines.
  EXPECT_EQ(objs[2].at("message").as_string(), "quote \" backslash \\ line\nfeed \x01 <tag>");
  // The final line feed of "e\n" is cut off before quoting, where the text form would use it as
  // the line's end.
  EXPECT_EQ(objs[3].at("message").as_string(), "e");
}

TEST_F(AppLog, TimeIsTheLocalClockWithItsOffset) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may make the pointer from getenv invalid. The pointer itself is
  // later only compared with null, to tell an unset TZ from an empty one.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  Configure("json", "");
  // On a thread of its own: a thread keeps the offset of the current second.
  auto objs = Objects(Lines([] { std::thread([] { Info("x"); }).join(); }));
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  ASSERT_EQ(objs.size(), 1u);
  std::string t(objs[0].at("time").as_string());
  EXPECT_THAT(t, MatchesRegex(std::string(kRFC3339)));
  // This zone has the same offset all year, so the result does not depend on the day of the run.
  EXPECT_TRUE(t.ends_with("+08:00")) << t;
}

TEST_F(AppLog, LevelFiltersApplicationLinesInBothForms) {
  // The capitals in "INFO" and "JSON" check that letter case does not matter for either setting.
  struct Case {
    std::string format, level;
    std::vector<std::string> written;  // of debug, info, warn, error
  } cases[] = {
      {"", "debug", {"debug", "info", "warn", "error"}},
      {"text", "INFO", {"info", "warn", "error"}},
      {"json", "warn", {"warn", "error"}},
      {"JSON", "error", {"error"}},
  };
  for (const auto& c : cases) {
    Configure(c.format, c.level);
    auto lines = Lines([] {
      Debug("debug");
      Info("info");
      Warn("warn");
      Error("error");
    });
    std::vector<std::string> messages;
    if (CurrentFormat() == Format::kJSON) {
      for (const auto& o : Objects(lines)) messages.emplace_back(o.at("message").as_string());
    } else {
      // Takes what follows the last space, so "2006/01/02 15:04:05 warn" gives "warn". This works
      // only while the test messages are single words.
      for (const auto& l : lines) messages.push_back(l.substr(l.rfind(' ') + 1));
    }
    EXPECT_EQ(messages, c.written) << c.format << "/" << c.level;
  }
}

TEST_F(AppLog, UnknownSettingsWarnAndFallBack) {
  // The warnings are written even at a level that hides warnings.
  auto lines = Lines([] { Configure("xml", "verbose"); });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex(std::string(kTextStamp) +
                                     R"(unknown log.format "xml" \(accepted: text, json\): writing text)"));
  EXPECT_THAT(lines[1], MatchesRegex(std::string(kTextStamp) + R"(unknown log.level "verbose" .*: writing info.*)"));
  EXPECT_EQ(CurrentFormat(), Format::kText);
  EXPECT_TRUE(Enabled(Level::kInfo));
  EXPECT_FALSE(Enabled(Level::kDebug));

  // The level is compared as a whole, so starting with "error" does not make it a known one. It
  // falls back to info, and its line feed comes out as %0A in the warning. That the warning is
  // JSON shows that the format was stored before it was written.
  auto json = Objects(Lines([] { Configure("json", "error\nforged"); }));
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0].at("level").as_string(), "warn");
  EXPECT_EQ(json[0].at("message").as_string(),
            "unknown log.level \"error%0Aforged\" (accepted: debug, info, warn, error): writing info and above");
}

TEST_F(AppLog, HeldLinesTakeTheFormConfiguredAfterThem) {
  auto objs = Objects(Lines([] {
    Hold();
    Info("已加载配置文件: /srv/config/prod.yaml");
    Debug("kept until the level is known");
    Configure("json", "debug");
    Info("after");
  }));
  // The debug line is among the three although the level was info when it was logged: held lines
  // are judged by the level set afterwards.
  ASSERT_EQ(objs.size(), 3u);
  EXPECT_EQ(objs[0].at("message").as_string(), "已加载配置文件: /srv/config/prod.yaml");
  EXPECT_EQ(objs[1].at("level").as_string(), "debug");
  EXPECT_EQ(objs[2].at("message").as_string(), "after");

  // Held lines below the configured level are dropped like any other.
  auto lines = Lines([] {
    Hold();
    Info("start line");
    Configure("json", "warn");
  });
  // The streamed lines[0] is read only when the check fails, and then the list is not empty.
  EXPECT_TRUE(lines.empty()) << lines[0];
}

TEST_F(AppLog, OtherLogsEntriesAreNeverFiltered) {
  Configure("json", "error");
  auto objs = Objects(Lines([] {
    // A debug entry under the level "error" would be dropped if WriteJSON filtered; extra fields
    // become members of the same object.
    WriteJSON(2, Level::kDebug, "sql", "SELECT 1", {{"rows", 1}, {"sql", "SELECT 1"}});
    Line(2, Level::kWarn, "redis", "redis: text form\n", "client.cpp:1: pool timeout");
  }));
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[0].at("logger").as_string(), "sql");
  EXPECT_EQ(objs[0].at("rows").as_int64(), 1);
  EXPECT_EQ(objs[1].at("level").as_string(), "warn");
  // In the JSON form Line writes its message and ignores the text; the text form checked next does
  // the reverse.
  EXPECT_EQ(objs[1].at("message").as_string(), "client.cpp:1: pool timeout");

  Configure("", "error");
  EXPECT_THAT(Lines([] { Line(2, Level::kWarn, "redis", "redis: text form\n", "unused"); }),
              ElementsAre("redis: text form"));
}

using AppLogDeathTest = AppLog;

// The DeathTest ending makes googletest run this suite ahead of the others. The "threadsafe" style
// starts the test program afresh for the child instead of going on from a fork.
TEST_F(AppLogDeathTest, FatalIsWrittenAtEveryLevelAndExitsOne) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The settings change in the child only. The anchors at both ends of the pattern make sure that
  // nothing else is written around the fatal line.
  EXPECT_EXIT(
      {
        Configure("json", "error");
        Fatal("初始化数据库失败: dial tcp");
      },
      ::testing::ExitedWithCode(1),
      std::string(R"(^\{"time":")") + kRFC3339 + R"(","level":"fatal","message":"初始化数据库失败: dial tcp"\})" +
          "\n$");
  // A fatal line before the settings are known writes the held lines first, as text.
  EXPECT_EXIT(
      {
        Hold();
        Info("held");
        Fatal("加载配置失败: x");
      },
      ::testing::ExitedWithCode(1), std::string("^") + kTextStamp + "held\n" + kTextStamp + "加载配置失败: x\n$");
}

}  // namespace
}  // namespace orvex::applog
