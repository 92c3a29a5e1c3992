#include "internal/repository/user_repository.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "pkg/sql/sql.hpp"
#include "pkg/sql/sqltest.hpp"

namespace orvex::repository {
namespace {

using model::User;
using namespace std::chrono_literals;

class Repo : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = sqltest::FromEnv();
    if (!server) GTEST_SKIP() << "ORVEX_TEST_DB_* not set";
    scratch_ = std::make_unique<sqltest::ScratchDB>(*server, "repo");
    Connect("charset=utf8mb4&parseTime=true&loc=Asia%2FShanghai");
  }

  void Connect(const std::string& options) {
    auto db = sql::DB::Open(scratch_->DSN(options));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    repo_ = std::make_unique<userRepository>(db_.get());
  }

  // A user inserted through the repository; the row is checked by the tests that need it.
  User Make(const std::string& name, int64_t status = 1) {
    User u;
    u.Name = name;
    u.Password = "secret1";
    u.Status = status;
    auto st = repo_->Create(u);
    EXPECT_TRUE(st) << st.error().Message();
    return u;
  }

  sqltest::RawRows Row(uint64_t id) {
    return scratch_->Raw("SELECT id, name, password, status, created_at, updated_at FROM `user` WHERE id = " +
                         std::to_string(id));
  }
  int64_t Count() { return std::stoll(*scratch_->Raw("SELECT count(*) FROM `user`").at(0).at(0)); }

  std::unique_ptr<sqltest::ScratchDB> scratch_;
  std::unique_ptr<sql::DB> db_;
  std::unique_ptr<userRepository> repo_;
};

TEST_F(Repo, CreateStoresHashedRowAndKeepsFullPrecisionInMemory) {
  User u = Make("alice");
  ASSERT_NE(u.ID, 0u);
  EXPECT_TRUE(u.CheckPassword("secret1"));
  EXPECT_EQ(u.CreatedAt, u.UpdatedAt) << "a new record gets one instant in both stamps";
  EXPECT_EQ(u.CreatedAt.offset, 8h) << "times are in the zone of loc";

  auto row = Row(u.ID);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][1], "alice");
  EXPECT_EQ(row[0][2], u.Password);
  EXPECT_EQ(row[0][3], "1");
  // The column keeps whole seconds of the Shanghai wall clock (the fraction dropped by the server).
  std::string wall = timefmt::DateTime(u.CreatedAt);
  auto next = timefmt::DateTime(timefmt::Time{u.CreatedAt.tp + 1s, u.CreatedAt.offset});
  EXPECT_TRUE(row[0][4] == wall || row[0][4] == next) << *row[0][4] << " vs " << wall;

  auto read = repo_->GetByID(u.ID);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Name, "alice");
  EXPECT_EQ(read->Password, u.Password);
  EXPECT_EQ(timefmt::DateTime(read->CreatedAt), *row[0][4]);
  EXPECT_EQ(read->CreatedAt.tp.time_since_epoch() % 1s, 0s);
  EXPECT_EQ(read->CreatedAt.offset, 8h);
}

TEST_F(Repo, FailedCreatesLeaveTheTableAsItWas) {
  User first = Make("bob");
  User dup;
  dup.Name = "bob";
  dup.Password = "other12";
  dup.Status = 1;
  auto st = repo_->Create(dup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("Error 1062 (23000): Duplicate entry 'bob'")) << st.error().Message();
  EXPECT_EQ(Count(), 1);

  User tooLong;
  tooLong.Name = "carol";
  tooLong.Password = std::string(73, 'p');
  ::testing::internal::CaptureStdout();
  auto hashing = repo_->Create(tooLong);
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(hashing);
  EXPECT_EQ(hashing.error().Message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(log.find("INSERT"), std::string::npos) << "no INSERT is sent";

  // The rolled-back connection is healthy and the original row untouched.
  auto again = repo_->GetByName("bob");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first.ID);
}

TEST_F(Repo, LookupsReportNotFoundByIdentity) {
  User u = Make("dave");
  auto byName = repo_->GetByName("DAVE");
  ASSERT_TRUE(byName) << "the column's case-insensitive collation decides";
  EXPECT_EQ(byName->ID, u.ID);
  EXPECT_EQ(*repo_->ExistsByName("Dave"), true);
  EXPECT_EQ(*repo_->ExistsByName("nobody"), false);

  ASSERT_TRUE(repo_->Delete(u.ID));
  ::testing::internal::CaptureStdout();
  for (auto r : {repo_->GetByID(0), repo_->GetByID(u.ID), repo_->GetByName("dave")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrRecordNotFound()));
    EXPECT_EQ(r.error().Message(), "record not found");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "not-found is never logged";
}

TEST_F(Repo, UpdateWritesEveryColumnAndReadsBackAnUnchangedRow) {
  User u = Make("erin");
  User changed = *repo_->GetByID(u.ID);
  changed.Name = "erin2";
  changed.Status = 0;
  ASSERT_TRUE(repo_->Update(changed));
  auto row = Row(u.ID);
  EXPECT_EQ(row[0][1], "erin2");
  EXPECT_EQ(row[0][2], u.Password) << "no hashing on the save path";
  EXPECT_EQ(row[0][3], "0");

  // Saved twice within one second with the same values: MySQL reports no changed row, so the
  // record is refreshed from the table.
  bool checked = false;
  for (int attempt = 0; attempt < 3 && !checked; ++attempt) {
    User same = *repo_->GetByID(u.ID);
    ASSERT_TRUE(repo_->Update(same));
    auto before = same.UpdatedAt.tp;
    ASSERT_TRUE(repo_->Update(same));
    if (timefmt::DateTime(same.UpdatedAt) !=
        timefmt::DateTime(timefmt::Time::In(before, timefmt::Zone::Load("Asia/Shanghai").value()))) {
      continue;  // crossed a second boundary; try again
    }
    EXPECT_EQ(same.UpdatedAt.tp.time_since_epoch() % 1s, 0s) << "read back: whole seconds";
    EXPECT_EQ(timefmt::DateTime(same.UpdatedAt), Row(u.ID)[0][5]);
    EXPECT_EQ(same.Name, "erin2");
    checked = true;
  }
  EXPECT_TRUE(checked);

  User gone = *repo_->GetByID(u.ID);
  ASSERT_TRUE(repo_->Delete(u.ID));
  auto st = repo_->Update(gone);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrRecordNotFound()));
  EXPECT_EQ(Count(), 0) << "a deleted row is not re-created";
}

TEST_F(Repo, StatusAndDeleteTouchOnlyTheirRows) {
  User a = Make("frank");
  User b = Make("grace");
  auto before = Row(a.ID);
  std::this_thread::sleep_for(1100ms);  // so updated_at visibly moves
  ASSERT_TRUE(repo_->UpdateStatus(a.ID, 0));
  auto after = Row(a.ID);
  EXPECT_EQ(after[0][3], "0");
  EXPECT_NE(after[0][5], before[0][5]);
  EXPECT_EQ(after[0][1], before[0][1]);
  EXPECT_EQ(after[0][2], before[0][2]);
  EXPECT_EQ(after[0][4], before[0][4]);

  auto active = repo_->GetActiveUsers();
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].ID, b.ID);

  EXPECT_TRUE(repo_->UpdateStatus(9999, 1));
  EXPECT_TRUE(repo_->Delete(9999));
  EXPECT_EQ(Count(), 2);
  ASSERT_TRUE(repo_->Delete(a.ID));
  EXPECT_TRUE(Row(a.ID).empty());
  EXPECT_EQ(Row(b.ID).size(), 1u);
}

TEST_F(Repo, ListPagesWithLimitAndOffsetRules) {
  for (const char* n : {"u1", "u2", "u3", "u4", "u5"}) Make(n);
  struct Case {
    int64_t offset, limit;
    size_t rows;
  };
  for (Case c : {Case{0, 2, 2}, Case{4, 2, 1}, Case{5, 2, 0}, Case{100, 10, 0}, Case{0, 0, 0}, Case{-1, 3, 3},
                 Case{2, -1, 5}, Case{-1, -1, 5}}) {
    auto page = repo_->List(c.offset, c.limit);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->users.size(), c.rows) << c.offset << "," << c.limit;
    EXPECT_EQ(page->total, 5);
  }
  auto page = repo_->List(1, 2);
  ASSERT_EQ(page->users.size(), 2u);
  EXPECT_FALSE(page->users[0].Password.empty()) << "whole rows are read";
}

TEST_F(Repo, NullStatusReadsAsZero) {
  scratch_->Raw(
      "INSERT INTO `user` (name, password, status, created_at, updated_at) "
      "VALUES ('nulls', 'x', NULL, '2025-03-01 14:05:09', '2025-03-01 14:05:09')");
  auto u = repo_->GetByName("nulls");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Status, 0);
  EXPECT_FALSE(u->IsActive());
  EXPECT_EQ(timefmt::RFC3339(u->CreatedAt), "2025-03-01T14:05:09+08:00");
}

TEST_F(Repo, WithoutParseTimeRowsFailToScan) {
  Make("henry");
  Make("iris");
  Connect("charset=utf8mb4&parseTime=false&loc=Local");
  ::testing::internal::CaptureStdout();
  auto one = repo_->GetByName("henry");
  auto all = repo_->List(-1, -1);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(one);
  ASSERT_FALSE(all);
  for (const auto& text : {one.error().Message(), all.error().Message()}) {
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(scan error on column index 4, name "created_at": .+; )"
                                                  R"(scan error on column index 5, name "updated_at": .+)")))
        << text << " (the same failure on two rows is reported once)";
  }
  EXPECT_TRUE(repo_->ExistsByName("henry").value()) << "count queries need no time columns";
}

TEST_F(Repo, DebugLogMasksThePassword) {
  db_->SetDebug(true);
  ::testing::internal::CaptureStdout();
  User u = Make("judy");
  User copy = *repo_->GetByID(u.ID);
  copy.Name = "judy2";
  ASSERT_TRUE(repo_->Update(copy));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find(u.Password), std::string::npos) << out;
  EXPECT_NE(out.find("VALUES ('judy','***',1,'"), std::string::npos) << out;
  EXPECT_NE(out.find("SET `name` = 'judy2', `password` = '***', `status` = 1, `created_at` = '"), std::string::npos)
      << out;
  EXPECT_NE(out.find("user_repository.cpp:"), std::string::npos) << "the repository's line is shown" << out;
}

}  // namespace
}  // namespace orvex::repository
