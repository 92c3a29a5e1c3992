/*
 * Exercises the repository against a live database server and compares what it returns with what
 * raw queries on the same table show. The fixture gives each test a scratch database, a handle on
 * it and a repository over that handle; tests seed rows through the repository and check them with
 * raw statements that go round it. Some tests reopen the handle with other options, switch on its
 * statement log or read its counters. Output capture therefore has to start before the calls whose
 * log is examined, and state shared beyond one call (debug flag, time zone, table name) is put
 * back before later steps rely on it.
 */
#include "internal/repository/user_repository.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <regex>
#include <thread>

#include "pkg/sql/sql.hpp"
#include "pkg/sql/sqltest.hpp"

namespace orvex::repository {
namespace {

using model::User;
using namespace std::chrono_literals;

// Holds three layers, each pointing into the one before: scratch database, handle, repository.
// Tests use them only after SetUp got through, since a skipped SetUp leaves them null and the test
// body does not run.
class Repo : public ::testing::Test {
 protected:
  // The skip macro returns from SetUp at once, so nothing below it runs without a server.
  void SetUp() override {
    auto server = sqltest::FromEnv();
    if (!server) GTEST_SKIP() << "ORVEX_TEST_DB_* not set";
    scratch_ = std::make_unique<sqltest::ScratchDB>(*server, "repo");
    Connect("charset=utf8mb4&parseTime=true&loc=Asia%2FShanghai");
  }

  // May be called again in the middle of a test to reopen the same scratch database with other
  // options; the rows stay. If the open fails, the assertion returns before either member is
  // replaced.
  void Connect(const std::string& options) {
    auto db = sql::DB::Open(scratch_->DSN(options));
    ASSERT_TRUE(db) << db.error().Message();
    // This destroys any former handle while the former repository still points at it, so the next
    // line must follow directly, with no use of repo_ in between.
    db_ = std::move(*db);
    repo_ = std::make_unique<userRepository>(db_.get());
  }

  // A user inserted through the repository; the row is checked by the tests that need it.
  User Make(const std::string& name, int64_t status = 1) {
    // Create writes the new ID, the hash and both stamps into u, so the returned record's Password
    // is the hash and no longer "secret1". The check is an EXPECT because an ASSERT can't be used
    // in a function that returns a value.
    User u;
    u.Name = name;
    u.Password = "secret1";
    u.Status = status;
    auto st = repo_->Create(u);
    EXPECT_TRUE(st) << st.error().Message();
    return u;
  }

  // Tests index the cells by this column order: 0 id, 1 name, 2 password, 3 status, 4 created_at,
  // 5 updated_at. An ID without a row gives an empty result, so check the size before reading row
  // 0 when the row may be missing.
  sqltest::RawRows Row(uint64_t id) {
    return scratch_->Raw("SELECT id, name, password, status, created_at, updated_at FROM `user` WHERE id = " +
                         std::to_string(id));
  }
  int64_t Count() { return std::stoll(*scratch_->Raw("SELECT count(*) FROM `user`").at(0).at(0)); }

  // Declaration order matters: members are destroyed in reverse, so the repository goes before the
  // handle it does not own, and the handle before its database.
  std::unique_ptr<sqltest::ScratchDB> scratch_;
  std::unique_ptr<sql::DB> db_;
  std::unique_ptr<userRepository> repo_;
};

TEST_F(Repo, CreateStoresHashedRowAndKeepsFullPrecisionInMemory) {
  User u = Make("alice");
  ASSERT_NE(u.ID, 0u);
  EXPECT_TRUE(u.CheckPassword("secret1"));
  EXPECT_EQ(u.CreatedAt, u.UpdatedAt) << "a new record gets one instant in both stamps";
  // The offset is looked up for the stamp's own instant, as a zone with daylight saving has more
  // than one.
  EXPECT_EQ(u.CreatedAt.offset, timefmt::Zone::Local().OffsetAt(u.CreatedAt.tp)) << "in memory: the local clock";

  auto row = Row(u.ID);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][1], "alice");
  EXPECT_EQ(row[0][2], u.Password);
  EXPECT_EQ(row[0][3], "1");
  // The column keeps whole seconds of the Shanghai wall clock (the fraction dropped by the server).
  auto shanghai = timefmt::Zone::Load("Asia/Shanghai").value();
  std::string wall = timefmt::DateTime(timefmt::Time::In(u.CreatedAt.tp, shanghai));
  // Either second passes: a stamp of 10:00:00.7 may be stored as 10:00:00 or as 10:00:01.
  auto next = timefmt::DateTime(timefmt::Time::In(u.CreatedAt.tp + 1s, shanghai));
  EXPECT_TRUE(row[0][4] == wall || row[0][4] == next) << *row[0][4] << " vs " << wall;

  auto read = repo_->GetByID(u.ID);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Name, "alice");
  EXPECT_EQ(read->Password, u.Password);
  EXPECT_EQ(timefmt::DateTime(read->CreatedAt), *row[0][4]);
  EXPECT_EQ(read->CreatedAt.tp.time_since_epoch() % 1s, 0s);
  // The stored text carries no offset; the one on the read record comes from loc in the connection
  // options.
  EXPECT_EQ(read->CreatedAt.offset, 8h);
}

TEST_F(Repo, InMemoryTimesFollowTheLocalClockStoredOnesTheConfiguredZone) {
  // The process runs in Shanghai while the database speaks UTC.
  const char* was = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned. Afterwards `was` serves only as
  // a null test, to tell an unset variable from a set one.
  std::string saved = was ? was : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // With the two zones 8 hours apart a mix-up can't go unnoticed: a stamp of 14:00 +08:00 must be
  // stored as 06:00.
  Connect("charset=utf8mb4&parseTime=true&loc=UTC");
  User u = Make("tz-user");
  auto status = repo_->UpdateStatus(u.ID, 1);
  User saved_user = u;
  saved_user.Name = "tz-user2";
  auto update = repo_->Update(saved_user);
  auto read = repo_->GetByID(u.ID);
  auto row = Row(u.ID);
  // The zone is restored before the first assertion, because a failed ASSERT returns from the test
  // and would leave the changed TZ to every later test in the process. That is why all results are
  // collected above.
  if (was) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  EXPECT_EQ(u.CreatedAt.offset, 8h) << "a new record's stamps carry the local clock's zone";
  EXPECT_TRUE(timefmt::RFC3339(u.CreatedAt).ends_with("+08:00")) << timefmt::RFC3339(u.CreatedAt);
  ASSERT_TRUE(status && update);
  EXPECT_EQ(saved_user.UpdatedAt.offset, 8h) << "so do the stamps of a save";
  // Stored in the zone of loc, as UTC wall clock; later reads carry that zone.
  auto utc = timefmt::Time::In(u.CreatedAt.tp, timefmt::Zone::UTC());
  auto next = timefmt::Time::In(u.CreatedAt.tp + 1s, timefmt::Zone::UTC());
  ASSERT_EQ(row.size(), 1u);
  EXPECT_TRUE(row[0][4] == timefmt::DateTime(utc) || row[0][4] == timefmt::DateTime(next)) << *row[0][4];
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->CreatedAt.offset, 0s);
  EXPECT_EQ(timefmt::DateTime(read->CreatedAt), *row[0][4]);
}

TEST_F(Repo, CreateHashesBeforeItTakesAConnection) {
  // With the pool closed, the order shows: a password that can't be hashed fails as such,
  // without ever asking for a connection (and without a statement-log entry).
  ASSERT_TRUE(db_->Close());
  User tooLong;
  tooLong.Name = "kim";
  // One byte more than bcrypt takes, so BeforeCreate fails and Create returns without reaching
  // Insert.
  tooLong.Password = std::string(73, 'p');
  ::testing::internal::CaptureStdout();
  auto st = repo_->Create(tooLong);
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_EQ(log, "");

  User fine;
  fine.Name = "kim";
  fine.Password = "secret1";
  ::testing::internal::CaptureStdout();
  // A password that can be hashed does get as far as the transaction, so here it is the closed
  // pool that answers.
  auto closed = repo_->Create(fine);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), sql::kClosedText);
}

TEST_F(Repo, ChineseNamesOnADatabaseWhoseDefaultIsLatin1) {
  auto server = sqltest::FromEnv();
  // A second scratch database with its own handle and repository, apart from the fixture's. The
  // server settings need no check here, as SetUp would have skipped the test without them.
  sqltest::ScratchDB latin1(*server, "repo_latin1", "latin1");
  auto db = sql::DB::Open(latin1.DSN("charset=utf8mb4&parseTime=true&loc=Local"));
  ASSERT_TRUE(db) << db.error().Message();
  userRepository repo(db->get());
  ::testing::internal::CaptureStdout();
  auto exists = repo.ExistsByName("张三");
  User u;
  u.Name = "张三";
  u.Password = "secret1";
  u.Status = 1;
  auto created = repo.Create(u);
  auto byName = repo.GetByName("张三");
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(exists) << exists.error().Message();
  EXPECT_FALSE(*exists);
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_TRUE(byName) << byName.error().Message();
  EXPECT_EQ(byName->ID, u.ID);
  EXPECT_EQ(byName->Name, "张三");
  EXPECT_EQ(log, "");
}

TEST_F(Repo, FailedCreatesLeaveTheTableAsItWas) {
  User first = Make("bob");
  User dup;
  dup.Name = "bob";
  dup.Password = "other12";
  dup.Status = 1;
  // The clash on the name shows only when the INSERT runs, inside the transaction; Abort rolls
  // back and passes on the statement's own error.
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

// Account 1, once deleted, is never handed out by the counter again: only an explicit ID brings
// it back, hashed like any insert, and a taken ID is refused without touching the row.
TEST_F(Repo, CreateWithIDReusesADeletedIDAndRefusesATakenOne) {
  User first = Make("root1");
  // A second row makes the counts below telling: 2 rows, 1 after the delete, 2 after the
  // re-creation, and still 2 after each refused insert.
  Make("other");
  ASSERT_TRUE(repo_->Delete(first.ID));

  User again;
  again.ID = first.ID;
  again.Name = "root2";
  again.Password = "secret2";
  again.Status = 1;
  db_->SetDebug(true);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(repo_->CreateWithID(again));
  std::string log = ::testing::internal::GetCapturedStdout();
  db_->SetDebug(false);
  EXPECT_EQ(again.ID, first.ID);
  // The ID leads the value list only in CreateWithID's statement. The password prints as '***'
  // because it is passed as a secret argument.
  EXPECT_NE(log.find("VALUES (" + std::to_string(first.ID) + ",'root2','***',1,'"), std::string::npos) << log;
  // By now again.Password holds the hash, since CreateWithID replaced the plain text in the
  // caller's record.
  EXPECT_EQ(log.find(again.Password), std::string::npos) << "the statement log shows no hash" << log;
  auto read = repo_->GetByID(first.ID);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Name, "root2");
  EXPECT_TRUE(read->CheckPassword("secret2"));
  EXPECT_EQ(read->CreatedAt, read->UpdatedAt);

  User taken = again;
  // A name not yet in the table, so that the ID is the only value that can collide.
  taken.Name = "root3";
  taken.Password = "secret3";
  auto st = repo_->CreateWithID(taken);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("Error 1062 (23000): Duplicate entry")) << st.error().Message();
  EXPECT_EQ(repo_->GetByID(first.ID)->Name, "root2");
  EXPECT_EQ(Count(), 2);

  User noID;
  noID.Name = "root4";
  // An ID of 0 is refused before any hashing or transaction, so the missing password plays no
  // part.
  EXPECT_FALSE(repo_->CreateWithID(noID));
  EXPECT_EQ(Count(), 2);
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
  // An ID of 0, the ID of a deleted row and a deleted name all end in FirstUser's empty-result
  // branch, which hands out the one static error; hence both the identity and the text match.
  for (auto r : {repo_->GetByID(0), repo_->GetByID(u.ID), repo_->GetByName("dave")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrRecordNotFound()));
    EXPECT_EQ(r.error().Message(), "record not found");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "not-found is never logged";
}

// GetByIDAsync of each ID at once on one I/O thread: every answer, in the order asked.
std::vector<errors::Result<User>> LookUpAtOnce(UserRepository& repo, const std::vector<uint64_t>& ids) {
  // All lookups run interleaved on the calling thread, inside run(), so the handlers need no lock.
  boost::asio::io_context ctx;
  // Sized up front so that each handler can write its own slot by index. Slots start as errors, so
  // a lookup that never completed can't pass for a found user.
  std::vector<errors::Result<User>> out(ids.size(), std::unexpected(errors::Error(std::string())));
  for (size_t i = 0; i < ids.size(); ++i) {
    boost::asio::co_spawn(ctx, repo.GetByIDAsync(ids[i]), [&out, i](std::exception_ptr e, errors::Result<User> r) {
      // An exception from a lookup leaves through run() and ends the helper, rather than being
      // lost in the handler.
      if (e) std::rethrow_exception(e);
      out[i] = std::move(r);
    });
  }
  ctx.run();
  return out;
}

TEST_F(Repo, LookupsByIDAtOnceShareStatementsAndEachGetsItsOwnAnswer) {
  std::vector<User> users;
  for (const char* name : {"ann", "bob", "cyd", "dee"}) users.push_back(Make(name));
  std::vector<uint64_t> ids;
  // Gives 60 lookups over 6 distinct IDs, two of which have no row. A call that carries all six
  // rounds up to the 8-placeholder text and fills it by repeating the last ID, which must not add
  // or change any answer.
  for (int round = 0; round < 10; ++round) {
    for (const auto& u : users) ids.push_back(u.ID);
    ids.push_back(0);
    ids.push_back(users.back().ID + 1000);
  }
  // Compares by position: got[i] must answer ids[i], also where the same ID was asked for several
  // times. An ID that belongs to none of the users must give the not-found error.
  auto check = [&](const std::vector<errors::Result<User>>& got) {
    for (size_t i = 0; i < ids.size(); ++i) {
      auto want = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.ID == ids[i]; });
      if (want == users.end()) {
        ASSERT_FALSE(got[i]) << i;
        EXPECT_TRUE(errors::Is(got[i].error(), ErrRecordNotFound()));
        continue;
      }
      ASSERT_TRUE(got[i]) << got[i].error().Message();
      EXPECT_EQ(got[i]->ID, want->ID);
      EXPECT_EQ(got[i]->Name, want->Name);
      EXPECT_EQ(got[i]->Password, want->Password);
    }
  };
  // The counter runs on for the life of the handle, so only differences count. In these runs it
  // grows with the statements sent: fewer than 5 for the 60 lookups here, exactly 60 with the
  // statement log on.
  uint64_t before = db_->GetStats().hold_count;
  check(LookUpAtOnce(*repo_, ids));
  EXPECT_LT(db_->GetStats().hold_count - before, 5u) << "the lookups arriving during the first went out together";

  // With every statement logged, each lookup is its own logged statement.
  db_->SetDebug(true);
  before = db_->GetStats().hold_count;
  ::testing::internal::CaptureStdout();
  check(LookUpAtOnce(*repo_, ids));
  std::string log = ::testing::internal::GetCapturedStdout();
  db_->SetDebug(false);
  EXPECT_EQ(db_->GetStats().hold_count - before, ids.size());
  std::regex entry(R"(WHERE \(id = \d+\))");
  // The pattern fits only the single lookup's text; a batch would read "id IN (" and not be
  // counted.
  EXPECT_EQ(size_t(std::distance(std::sregex_iterator(log.begin(), log.end(), entry), std::sregex_iterator())),
            ids.size());

  // A failing statement fails each lookup, each with a failure entry of its own.
  scratch_->Raw("RENAME TABLE `user` TO `user_away`");
  const uint64_t errorsBefore = db_->GetStats().statement_errors;
  ::testing::internal::CaptureStdout();
  // If the first lookup goes out alone, it fails once. The other three then share a statement for
  // 2 distinct IDs; its failure stands for the first of them, and the remaining two run again
  // alone. That is 1 + 1 + 2 = 4 errors, and one call carrying all four would give 1 + 3.
  auto failed = LookUpAtOnce(*repo_, {users[0].ID, users[1].ID, users[1].ID, users[2].ID});
  log = ::testing::internal::GetCapturedStdout();
  // Renamed back before the assertions, since a failed one would return early, and because the
  // last check needs the table.
  scratch_->Raw("RENAME TABLE `user_away` TO `user`");
  for (const auto& r : failed) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("doesn't exist"), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(db_->GetStats().statement_errors - errorsBefore, 4u) << log;
  // The same queue must work again after a batch has failed.
  check(LookUpAtOnce(*repo_, ids));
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
  // The second save finds nothing to change only if both fall within one second; three attempts
  // make it unlikely that each one straddles a boundary.
  for (int attempt = 0; attempt < 3 && !checked; ++attempt) {
    User same = *repo_->GetByID(u.ID);
    ASSERT_TRUE(repo_->Update(same));
    auto before = same.UpdatedAt.tp;
    ASSERT_TRUE(repo_->Update(same));
    // A record read back carries the zone of loc, so the first save's instant is converted to
    // Shanghai before the texts are compared. If they differ, the second save did change the row
    // and kept its in-memory stamp, so there was no read-back to check.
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
  // The UPDATE matches no row, so Update goes on to its read-back, which finds nothing and yields
  // the not-found error.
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

  // Neither call looks at the number of affected rows, so an ID without a row is a success that
  // changes nothing.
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
  // Each case is offset, limit, expected rows. A negative limit drops the whole clause, offset
  // included, so {2, -1} still gives all 5; a negative offset drops only OFFSET, so {-1, 3} gives
  // 3. A limit of 0 is a real limit and gives none. The total comes from a separate count and
  // stays 5 throughout.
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
  // Written with a raw statement because the repository itself always stores a number in status.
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
  // ScanUser goes on after the first unreadable column, so both time columns are named in one
  // text. The indexes are zero-based positions in the table's own column order, as the query
  // selects *.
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
  // The read gives the copy a non-zero CreatedAt, which makes Update choose the statement that
  // also sets created_at, the one looked for below.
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

// Every operation of the repository on a user of its own; the first thing that went wrong, or "".
std::string EveryOperation(userRepository& repo, const std::string& name) {
  // Failures are returned as text rather than asserted here, as this also runs on worker threads;
  // the test thread does the checking. The name prefix tells which worker and pass failed.
  auto fail = [&](const std::string& what, const errors::Error& e) { return name + ": " + what + ": " + e.Message(); };
  User u;
  u.Name = name;
  u.Password = "secret1";
  u.Status = 1;
  if (auto st = repo.Create(u); !st) return fail("Create", st.error());
  auto byID = repo.GetByID(u.ID);
  if (!byID) return fail("GetByID", byID.error());
  if (byID->Name != name || byID->Status != 1 || byID->Password != u.Password)
    return name + ": GetByID read " + byID->Name;
  auto byName = repo.GetByName(name);
  if (!byName) return fail("GetByName", byName.error());
  if (byName->ID != u.ID) return name + ": GetByName found another row";
  auto exists = repo.ExistsByName(name);
  if (!exists) return fail("ExistsByName", exists.error());
  if (!*exists) return name + ": ExistsByName said no";
  User renamed = *byID;
  renamed.Name = name + "r";
  if (auto st = repo.Update(renamed); !st) return fail("Update", st.error());
  if (auto st = repo.UpdateStatus(u.ID, 0); !st) return fail("UpdateStatus", st.error());
  // The limit has to exceed the number of rows alive at once, including those of other workers, or
  // the row looked for could fall outside the page.
  auto page = repo.List(0, 1000);
  if (!page) return fail("List", page.error());
  auto listed = std::find_if(page->users.begin(), page->users.end(), [&](const User& x) { return x.ID == u.ID; });
  if (listed == page->users.end() || listed->Name != name + "r" || listed->Status != 0) {
    return name + ": List lacks the saved row";
  }
  auto active = repo.GetActiveUsers();
  if (!active) return fail("GetActiveUsers", active.error());
  if (std::any_of(active->begin(), active->end(), [&](const User& x) { return x.ID == u.ID; })) {
    return name + ": GetActiveUsers lists a disabled row";
  }
  if (auto st = repo.Delete(u.ID); !st) return fail("Delete", st.error());
  auto gone = repo.GetByID(u.ID);
  // error() may be read only when there is no value, so the test of `gone` has to come first.
  if (gone || !errors::Is(gone.error(), ErrRecordNotFound())) return name + ": the deleted row is still found";
  return "";
}

TEST_F(Repo, LiveSchemaChangesUnderWarmConnectionsAreHarmless) {
  // Workers, idle limit and open limit share this number, so that every worker can hold a
  // connection of its own and none is closed for being idle between rounds.
  constexpr int kConns = 4;
  db_->SetMaxIdleConns(kConns);
  db_->SetMaxOpenConns(kConns);
  Make("admin");
  // Every operation on every pooled connection at once, several times over, so that each
  // connection holds the statements prepared before the table changes.
  auto round = [&](const std::string& stage) {
    // Each worker writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    std::vector<std::string> failures(kConns);
    std::vector<std::thread> workers;
    for (int w = 0; w < kConns; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < 2 && failures[w].empty(); ++i)
          failures[w] = EveryOperation(*repo_, stage + "-" + std::to_string(w) + "-" + std::to_string(i));
      });
    }
    for (auto& t : workers) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "") << stage;
  };
  // Has to run before the first ALTER: without it there would be no statements prepared for the
  // old table shape.
  round("warm");

  ::testing::internal::CaptureStderr();
  // The order matters, as each change drops what the one before it added, ending with the original
  // columns. With nick in place created_at moves from index 4 to 5, which ScanUser survives
  // because it finds columns by name and ignores unknown ones.
  const std::vector<std::string> changes = {
      "ADD COLUMN email varchar(64) NULL",
      // Same number of columns, shifted: only the names tell the new shape.
      "DROP COLUMN email, ADD COLUMN nick varchar(20) NULL AFTER `id`",
      "DROP COLUMN nick",
  };
  for (size_t c = 0; c < changes.size(); ++c) {
    SCOPED_TRACE(changes[c]);
    scratch_->Raw("ALTER TABLE `user` " + changes[c]);
    std::string stage = "alter" + std::to_string(c);
    round(stage);
    // And one after another, where out-of-sync connections would show.
    for (int i = 0; i < kConns; ++i) EXPECT_EQ(EveryOperation(*repo_, stage + "-seq" + std::to_string(i)), "");
  }
  std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(warnings, "") << "stale statements are prepared again on their own connections";
  // With all four connections open, replacing even one would bring the count to 5.
  EXPECT_LE(db_->GetStats().opened, kConns) << "no connection was replaced";
  auto admin = repo_->GetByName("admin");
  ASSERT_TRUE(admin) << admin.error().Message();
  EXPECT_TRUE(admin->CheckPassword("secret1"));
}

}  // namespace
}  // namespace orvex::repository
