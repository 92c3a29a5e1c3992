#include "internal/repository/user_repository.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

#include "internal/repository/by_id_batch.hpp"
#include "pkg/async/blocking.hpp"
#include "pkg/sql/sql.hpp"

namespace orvex::repository {

using model::User;

namespace detail {

// Fills a record from a whole row by column name; unknown columns are ignored, missing ones stay
// zero. Every column that can't be read is reported, distinct texts joined with "; ".
errors::Status ScanUser(const sql::Rows& rows, size_t r, User& out) {
  User u;
  std::vector<std::string> failures;
  const auto& row = rows.rows[r];
  auto field = [&](std::string_view name, auto& dest) {
    int i = rows.Column(name);
    if (i < 0) return;
    if (auto st = sql::Scan(row[size_t(i)], dest); !st) {
      failures.push_back("scan error on column index " + std::to_string(i) + ", name \"" + std::string(name) +
                         "\": " + st.error().Message());
    }
  };
  field("id", u.ID);
  field("name", u.Name);
  field("password", u.Password);
  field("status", u.Status);
  field("created_at", u.CreatedAt);
  field("updated_at", u.UpdatedAt);
  if (!failures.empty()) {
    std::string text = failures[0];
    for (size_t i = 1; i < failures.size(); ++i) text += "; " + failures[i];
    return errors::Fail(std::move(text));
  }
  out = std::move(u);
  return {};
}

errors::Result<User> FirstUser(const errors::Result<sql::Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->rows.empty()) return std::unexpected(ErrRecordNotFound());
  User u;
  if (auto st = ScanUser(*rows, 0, u); !st) return std::unexpected(st.error());
  return u;
}

}  // namespace detail

namespace {

using detail::FirstUser;
using detail::kByID;
using detail::ScanUser;

errors::Result<std::vector<User>> ScanUsers(const sql::Rows& rows) {
  std::vector<User> users;
  users.reserve(rows.rows.size());
  std::vector<std::string> distinct;
  for (size_t r = 0; r < rows.rows.size(); ++r) {
    User u;
    if (auto st = ScanUser(rows, r, u); !st) {
      const std::string& text = st.error().Message();
      if (std::find(distinct.begin(), distinct.end(), text) == distinct.end()) distinct.push_back(text);
      continue;
    }
    users.push_back(std::move(u));
  }
  if (!distinct.empty()) {
    std::string text = distinct[0];
    for (size_t i = 1; i < distinct.size(); ++i) text += "; " + distinct[i];
    return errors::Fail(std::move(text));
  }
  return users;
}

errors::Result<int64_t> Count(const sql::Rows& rows) {
  if (rows.rows.empty() || rows.rows[0].empty()) return errors::Fail("sql: count returned no row");
  int64_t n = 0;
  if (auto st = sql::Scan(rows.rows[0][0], n); !st) return std::unexpected(st.error());
  return n;
}

// A failed step rolls back; the step's own error is what the caller sees.
errors::Status Abort(sql::Tx& tx, const errors::Error& err) {
  (void)tx.Rollback();
  return std::unexpected(err);
}

// The process's local clock; the zone of database.loc applies only on the way to and from the
// table.
timefmt::Time Now() { return timefmt::Now(timefmt::Zone::Local()); }

async::Task<errors::Result<User>> FirstUserOf(async::Task<errors::Result<sql::Rows>> rows) {
  co_return FirstUser(co_await std::move(rows));
}

}  // namespace

const errors::Error& ErrRecordNotFound() {
  static const errors::Error err("record not found");
  return err;
}

std::shared_ptr<UserRepository> NewUserRepository(sql::DB* db) { return std::make_shared<userRepository>(db); }

userRepository::userRepository(sql::DB* db) : db_(db) {
  static std::atomic<uint64_t> serials{0};
  batch_queue_ = "user by id\n" + std::to_string(++serials);
}

errors::Status userRepository::Create(User& user) {
  // The hash takes tens of milliseconds: no connection or transaction is held meanwhile.
  if (auto st = user.BeforeCreate(); !st) return st;
  return Insert(user);
}

// Every write is one Transaction: on a cluster a run that lost a certification conflict runs again
// whole, with the same statements.
errors::Status userRepository::Insert(User& user) {
  return db_->Transaction([&](sql::Tx& tx) -> errors::Status {
    auto now = Now();
    if (user.CreatedAt.IsZero()) user.CreatedAt = now;
    if (user.UpdatedAt.IsZero()) user.UpdatedAt = now;
    auto r = tx.Exec("INSERT INTO `user` (`name`,`password`,`status`,`created_at`,`updated_at`) VALUES (?,?,?,?,?)",
                     {user.Name, sql::Arg::Secret(user.Password), user.Status, user.CreatedAt, user.UpdatedAt});
    if (!r) return Abort(tx, r.error());
    user.ID = r->lastInsertID;
    return tx.Commit();
  });
}

// GetByID and GetByIDAsync share one text (detail::kByID), so both share one prepared statement.

errors::Result<User> userRepository::GetByID(uint64_t id) { return FirstUser(db_->Query(kByID, {id})); }

async::Task<errors::Result<User>> UserRepository::GetByIDAsync(uint64_t id) {
  std::optional<errors::Result<User>> out;
  co_await async::RunBlocking([&] { out.emplace(GetByID(id)); });
  co_return std::move(*out);
}

// Not a coroutine itself: GCC can't build one that takes the default source location. With
// every statement logged, each lookup is its own statement, as logged.
async::Task<errors::Result<User>> userRepository::GetByIDAsync(uint64_t id) {
  if (db_->Debug()) return FirstUserOf(db_->QueryAsync(kByID, {id}));
  return detail::BatchedByID(*db_, batch_queue_, id, std::source_location::current());
}

errors::Result<User> userRepository::GetByName(std::string_view name) {
  return FirstUser(db_->Query("SELECT * FROM `user` WHERE (name = ?) ORDER BY `user`.`id` ASC LIMIT 1", {name}));
}

errors::Status userRepository::Update(User& user) {
  if (user.ID == 0) return Create(user);
  uint64_t affected = 0;
  auto saved = db_->Transaction([&](sql::Tx& tx) -> errors::Status {
    user.UpdatedAt = Now();
    errors::Result<sql::ExecResult> r;
    if (user.CreatedAt.IsZero()) {
      r = tx.Exec("UPDATE `user` SET `name` = ?, `password` = ?, `status` = ?, `updated_at` = ? WHERE `user`.`id` = ?",
                  {user.Name, sql::Arg::Secret(user.Password), user.Status, user.UpdatedAt, user.ID});
    } else {
      r = tx.Exec(
          "UPDATE `user` SET `name` = ?, `password` = ?, `status` = ?, `created_at` = ?, `updated_at` = ? "
          "WHERE `user`.`id` = ?",
          {user.Name, sql::Arg::Secret(user.Password), user.Status, user.CreatedAt, user.UpdatedAt, user.ID});
    }
    if (!r) return Abort(tx, r.error());
    affected = r->affected;
    return tx.Commit();
  });
  if (!saved) return saved;
  if (affected > 0) return {};

  // Nothing changed (same values within the same second) or the row is gone: read it back.
  // A row that no longer exists is reported as not found rather than re-created.
  auto back =
      FirstUser(db_->Query("SELECT * FROM `user` WHERE `user`.`id` = ? ORDER BY `user`.`id` ASC LIMIT 1", {user.ID}));
  if (!back) return std::unexpected(back.error());
  user = std::move(*back);
  return {};
}

errors::Status userRepository::Delete(uint64_t id) {
  return db_->Transaction([&](sql::Tx& tx) -> errors::Status {
    auto r = tx.Exec("DELETE FROM `user` WHERE (id = ?)", {id});
    if (!r) return Abort(tx, r.error());
    return tx.Commit();
  });
}

errors::Result<Page> userRepository::List(int64_t offset, int64_t limit) {
  auto counted = db_->Query("SELECT count(*) FROM `user`");
  if (!counted) return std::unexpected(counted.error());
  auto total = Count(*counted);
  if (!total) return std::unexpected(total.error());

  std::string query = "SELECT * FROM `user`";
  if (limit >= 0) {
    query += " LIMIT " + std::to_string(limit);
    if (offset >= 0) query += " OFFSET " + std::to_string(offset);
  }
  auto rows = db_->Query(query);
  if (!rows) return std::unexpected(rows.error());
  auto users = ScanUsers(*rows);
  if (!users) return std::unexpected(users.error());
  return Page{std::move(*users), *total};
}

errors::Result<bool> userRepository::ExistsByName(std::string_view name) {
  auto rows = db_->Query("SELECT count(*) FROM `user` WHERE (name = ?)", {name});
  if (!rows) return std::unexpected(rows.error());
  auto n = Count(*rows);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

errors::Status userRepository::UpdateStatus(uint64_t id, int64_t status) {
  return db_->Transaction([&](sql::Tx& tx) -> errors::Status {
    auto r = tx.Exec("UPDATE `user` SET `status` = ?, `updated_at` = ? WHERE (id = ?)", {status, Now(), id});
    if (!r) return Abort(tx, r.error());
    return tx.Commit();
  });
}

errors::Status userRepository::CreateWithID(User& user) {
  if (user.ID == 0) return errors::Fail("CreateWithID: the record has no ID");
  if (auto st = user.BeforeCreate(); !st) return st;
  auto tx = db_->Begin();
  if (!tx) return std::unexpected(tx.error());
  auto now = Now();
  if (user.CreatedAt.IsZero()) user.CreatedAt = now;
  if (user.UpdatedAt.IsZero()) user.UpdatedAt = now;
  auto r =
      (*tx)->Exec("INSERT INTO `user` (`id`,`name`,`password`,`status`,`created_at`,`updated_at`) VALUES (?,?,?,?,?,?)",
                  {user.ID, user.Name, sql::Arg::Secret(user.Password), user.Status, user.CreatedAt, user.UpdatedAt});
  if (!r) return Abort(**tx, r.error());
  return (*tx)->Commit();
}

errors::Result<std::vector<User>> userRepository::GetActiveUsers() {
  auto rows = db_->Query("SELECT * FROM `user` WHERE (status = ?)", {1});
  if (!rows) return std::unexpected(rows.error());
  return ScanUsers(*rows);
}

}  // namespace orvex::repository
