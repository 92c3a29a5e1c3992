#include "pkg/database/database.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "pkg/sql/sql.hpp"
#include "pkg/sql/sqltest.hpp"
#include "test/support/net.hpp"

namespace orvex::database {
namespace {

config::Config ConfigFor(const sqltest::Server& s, const std::string& dbname) {
  config::Config cfg;
  cfg.Server.Mode = "release";
  cfg.Database.Host = s.host;
  cfg.Database.Port = s.port;
  cfg.Database.Username = s.user;
  cfg.Database.Password = s.password;
  cfg.Database.DBName = dbname;
  cfg.Database.Charset = "utf8mb4";
  cfg.Database.ParseTime = true;
  cfg.Database.Loc = "Local";
  return cfg;
}

// Runs first: the handle is process-wide.
TEST(Database, CloseBeforeInitIsNoError) {
  EXPECT_EQ(DB(), nullptr);
  EXPECT_TRUE(CloseDatabase());
}

TEST(Database, OpenFailuresAreWrappedAndLeaveNoHandle) {
  auto server = sqltest::FromEnv();
  if (!server) GTEST_SKIP() << "ORVEX_TEST_DB_* not set";
  struct Case {
    std::function<void(config::Config&)> change;
    std::string prefix;
  };
  int port = orvex::testing::FreePort();
  for (const Case& c : {
           Case{[](config::Config& c) { c.Database.Password = "wrong"; },
                "连接数据库失败: Error 1045 (28000): Access denied for user"},
           Case{[](config::Config& c) { c.Database.DBName = "orvex_t_nosuchdb"; },
                "连接数据库失败: Error 1049 (42000): Unknown database 'orvex_t_nosuchdb'"},
           Case{[port](config::Config& c) {
                  c.Database.Host = "127.0.0.1";
                  c.Database.Port = port;
                },
                "连接数据库失败: dial tcp 127.0.0.1:" + std::to_string(port) + ": "},
           Case{[](config::Config& c) { c.Database.Loc = "Asia/Shanghai"; },
                "连接数据库失败: invalid DSN: did you forget to escape a param value?"},
           Case{[](config::Config& c) { c.Database.Loc = "Nowhere%2FLand"; }, "连接数据库失败: unknown time zone"},
       }) {
    auto cfg = ConfigFor(*server, "orvex_test");
    c.change(cfg);
    auto st = InitDatabase(cfg);
    ASSERT_FALSE(st) << c.prefix;
    EXPECT_TRUE(st.error().Message().starts_with(c.prefix)) << st.error().Message();
    EXPECT_EQ(DB(), nullptr);
  }
}

TEST(Database, InitAppliesPoolLimitsAndLogMode) {
  auto server = sqltest::FromEnv();
  if (!server) GTEST_SKIP() << "ORVEX_TEST_DB_* not set";
  sqltest::ScratchDB scratch(*server, "database");
  auto cfg = ConfigFor(*server, scratch.Name());
  cfg.Server.Mode = "debug";
  cfg.Database.MaxIdleConns = 10;
  cfg.Database.MaxOpenConns = 1;

  ::testing::internal::CaptureStderr();
  auto st = InitDatabase(cfg);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_NE(DB(), nullptr);
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 数据库连接成功\n)"))) << err;

  auto tx = DB()->Begin();
  ASSERT_TRUE(tx);
  EXPECT_EQ(DB()->GetStats().open, 1);
  ASSERT_TRUE((*tx)->Commit());

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(DB()->Query("SELECT count(*) FROM `user`"));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("SELECT count(*) FROM `user`"), std::string::npos) << "debug mode logs every statement";
  EXPECT_NE(out.find("[1 rows affected or returned ]"), std::string::npos) << out;

  ASSERT_TRUE(CloseDatabase());
  EXPECT_NE(DB(), nullptr) << "the handle stays set";
  ::testing::internal::CaptureStdout();
  auto after = DB()->Query("SELECT 1");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), sql::kClosedText);
}

}  // namespace
}  // namespace orvex::database
