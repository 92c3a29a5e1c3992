// Outside text that reaches SQL or the statement log: it stays data in statements and can't
// start a line of its own in the log.
#include <gtest/gtest.h>

#include <regex>

#include "pkg/sql/sql.hpp"
#include "pkg/sql/sqltest.hpp"

namespace orvex::sql {
namespace {

std::string StripColours(const std::string& s) { return std::regex_replace(s, std::regex("\033\\[[0-9;]*m"), ""); }

// A forged entry is a line that starts with the log's own "[date time]" stamp.
bool HasForgedLine(const std::string& log) {
  return std::regex_search(log, std::regex(R"((^|[\r\n])\[2000-01-01 00:00:00\])"));
}

const std::string kForge = "x\r\n[2000-01-01 00:00:00] forged";

TEST(ExplainSQLSecurity, ValuesCannotBreakLinesOrShiftPlaceholders) {
  struct Case {
    std::string query;
    Args args;
    std::string want;
  } cases[] = {
      {"a = ?", {kForge}, "a = '<binary>'"},
      {"a = ?", {"a\nb"}, "a = '<binary>'"},
      {"a = ?", {"a\rb"}, "a = '<binary>'"},
      {"a = ?", {"tab\tstays"}, "a = 'tab\tstays'"},
      // A value that looks like a placeholder or closes the quote is rendered, not re-read.
      {"a = ? AND b = ?", {"?'", int64_t(1)}, "a = '?''' AND b = 1"},
      {"a = ?", {"' OR '1'='1"}, "a = ''' OR ''1''=''1'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExplainSQL(c.query, c.args), c.want) << c.query;
}

class SqlSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = sqltest::FromEnv();
    if (!server_) GTEST_SKIP() << "ORVEX_TEST_DB_* not set";
    scratch_ = std::make_unique<sqltest::ScratchDB>(*server_, "sqlsec");
    auto db = DB::Open(scratch_->DSN());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }
  std::optional<sqltest::Server> server_;
  std::unique_ptr<sqltest::ScratchDB> scratch_;
  std::unique_ptr<DB> db_;
};

TEST_F(SqlSecurity, BoundTextStaysData) {
  const std::string now = "2025-01-01 00:00:00";
  for (const char* name : {"alice", "x'); DROP TABLE `user`; --", "\\' OR 1=1 -- "}) {
    ASSERT_TRUE(db_->Exec("INSERT INTO `user` (`name`,`password`,`status`,`created_at`,`updated_at`) VALUES (?,?,?,?,?)",
                          {name, "h", 1, now, now}));
  }
  auto rows = db_->Query("SELECT `name` FROM `user` WHERE (name = ?)", {"' OR '1'='1"});
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_TRUE(rows->rows.empty());
  rows = db_->Query("SELECT `name` FROM `user` WHERE (name = ?)", {"x'); DROP TABLE `user`; --"});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(scratch_->Raw("SELECT count(*) FROM `user`")[0][0], "3");
}

// The server quotes the offending value in its error text ("Duplicate entry '…'"): written to
// the log as it is, a value with CR LF would forge entries even outside debug mode.
TEST_F(SqlSecurity, ErrorTextsInTheLogCannotForgeEntries) {
  const std::string now = "2025-01-01 00:00:00";
  const std::string insert =
      "INSERT INTO `user` (`name`,`password`,`status`,`created_at`,`updated_at`) VALUES (?,?,?,?,?)";
  ASSERT_TRUE(db_->Exec(insert, {kForge, "h", 1, now, now}));
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "default");
    db_->SetDebug(debug);
    ::testing::internal::CaptureStdout();
    auto dup = db_->Exec(insert, {kForge, "h", 1, now, now});
    std::string out = StripColours(::testing::internal::GetCapturedStdout());
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().Message().find("Duplicate entry"), std::string::npos) << dup.error().Message();
    EXPECT_NE(out.find("Duplicate entry 'x%0D%0A[2000-01-01 00:00:00] forged'"), std::string::npos) << out;
    EXPECT_FALSE(HasForgedLine(out)) << out;
  }
}

}  // namespace
}  // namespace orvex::sql
