/*
 * Runs InitDatabase, CloseDatabase and DB against the live server that sqltest::FromEnv describes,
 * and skips the tests that need a server when there is none. The tests share the process-wide
 * handle, so their order matters: the first two expect it to be null, and the third sets it and
 * leaves it set after closing the pool. The last one checks node settings through InitDatabase,
 * then opens a pool of its own to watch a dead node being passed over.
 */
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

// Baseline that the tests then alter; release mode means InitDatabase does not turn on statement
// logging.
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

// Has to run before InitDatabase first succeeds: a failed call leaves an earlier handle in place,
// and the null check would then fail.
TEST(Database, OpenFailuresAreWrappedAndLeaveNoHandle) {
  auto server = sqltest::FromEnv();
  if (!server) GTEST_SKIP() << "ORVEX_TEST_DB_* not set";
  struct Case {
    std::function<void(config::Config&)> change;
    std::string prefix;
  };
  int port = orvex::testing::FreePort();
  // Only the start of each message is compared, as the rest can differ between machines. The two
  // Loc cases fail at different stages: the bare slash breaks the DSN syntax, while %2F gets past
  // that and fails as an unknown zone.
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
  // With one connection at most, the transaction below must commit before the next query can have
  // it.
  cfg.Database.MaxOpenConns = 1;

  ::testing::internal::CaptureStderr();
  auto st = InitDatabase(cfg);
  // Taken before the first assertion, so that a failed start-up does not leave stderr captured.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_NE(DB(), nullptr);
  // regex_match covers the whole capture, so an extra warning line fails the test too.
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
  // CloseDatabase closes the pool without resetting the handle, so a late caller gets the
  // kClosedText error rather than a null pointer.
  EXPECT_NE(DB(), nullptr) << "the handle stays set";
  ::testing::internal::CaptureStdout();
  auto after = DB()->Query("SELECT 1");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), sql::kClosedText);
}

// database.addrs: a node that does not answer is skipped and named; bad settings stop start-up.
TEST(Database, ClusterNodes) {
  auto server = sqltest::FromEnv();
  if (!server) GTEST_SKIP() << "ORVEX_TEST_DB_* not set";
  const std::string dead = "127.0.0.1:" + std::to_string(orvex::testing::FreePort());
  const std::string live = server->host + ":" + std::to_string(server->port);
  struct Case {
    std::vector<std::string> addrs;
    std::string causal;
    std::string prefix;
  };
  // The dead-node case expects the prefix of a failed Open, not the one InitDatabase uses for a
  // failed ping.
  for (const Case& c : {
           Case{{"nohost"}, "", "连接数据库失败: sql: invalid node address \"nohost\" (want host:port)"},
           Case{{live, "127.0.0.1:"}, "", "连接数据库失败: sql: invalid node address \"127.0.0.1:\" (want host:port)"},
           Case{{dead}, "", "连接数据库失败: dial tcp " + dead + ": "},
           Case{{live}, "maybe", "连接数据库失败: database.causalReads: unknown value \"maybe\" (want true or false)"},
       }) {
    auto cfg = ConfigFor(*server, "orvex_test");
    cfg.Database.Addrs = c.addrs;
    cfg.Database.CausalReads = c.causal;
    auto st = InitDatabase(cfg);
    ASSERT_FALSE(st) << c.prefix;
    EXPECT_TRUE(st.error().Message().starts_with(c.prefix)) << st.error().Message();
  }

  // A plain server counts as a usable node; the dead one is out of use after its first dial.
  auto db = sql::DB::Open(ConfigFor(*server, "orvex_test").GetDSN(), {}, sql::Cluster{{dead, live}, true});
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->Clustered());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*db)->Query("SELECT 1")) << i;
  auto stats = (*db)->GetStats();
  ASSERT_EQ(stats.nodes.size(), 2u);
  // Stats and NodeHealth number the nodes in the order of the address list: 0 is dead, 1 is live.
  EXPECT_EQ(stats.nodes[0].addr, dead);
  EXPECT_FALSE(stats.nodes[0].up);
  EXPECT_EQ(stats.nodes[0].dial_failures, 1);
  EXPECT_TRUE(stats.nodes[0].failure.starts_with("dial tcp " + dead + ": ")) << stats.nodes[0].failure;
  EXPECT_TRUE(stats.nodes[1].up);
  EXPECT_EQ(stats.nodes[1].open, stats.open);
  EXPECT_FALSE((*db)->NodeHealth(0));
  EXPECT_TRUE((*db)->NodeHealth(1));
}

}  // namespace
}  // namespace orvex::database
