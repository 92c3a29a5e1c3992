#pragma once
// The only code that reads and writes table `user`. Blocking but for GetByIDAsync: call it off
// the I/O threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/user.hpp"
#include "pkg/async/task.hpp"
#include "pkg/errors/errors.hpp"

namespace orvex::sql {
class DB;
}

namespace orvex::repository {

// "record not found", recognised by identity.
const errors::Error& ErrRecordNotFound();

struct Page {
  std::vector<model::User> users;
  int64_t total = 0;
};

class UserRepository {
 public:
  virtual ~UserRepository() = default;
  // Hashes the password (User::BeforeCreate), then inserts.
  virtual errors::Status Create(model::User& user) = 0;
  // Inserts with the password as it is: the caller has hashed it.
  virtual errors::Status Insert(model::User& user) = 0;
  virtual errors::Result<model::User> GetByID(uint64_t id) = 0;
  // GetByID for a coroutine on an I/O thread, which it never blocks. Unless overridden,
  // GetByID on the blocking pool.
  virtual async::Task<errors::Result<model::User>> GetByIDAsync(uint64_t id);
  virtual errors::Result<model::User> GetByName(std::string_view name) = 0;
  virtual errors::Status Update(model::User& user) = 0;
  virtual errors::Status Delete(uint64_t id) = 0;
  virtual errors::Result<Page> List(int64_t offset, int64_t limit) = 0;
  virtual errors::Result<bool> ExistsByName(std::string_view name) = 0;
  virtual errors::Status UpdateStatus(uint64_t id, int64_t status) = 0;
};

// The implementation over the shared handle, which it uses but does not own.
class userRepository final : public UserRepository {
 public:
  explicit userRepository(sql::DB* db);
  errors::Status Create(model::User& user) override;
  errors::Status Insert(model::User& user) override;
  errors::Result<model::User> GetByID(uint64_t id) override;
  async::Task<errors::Result<model::User>> GetByIDAsync(uint64_t id) override;
  errors::Result<model::User> GetByName(std::string_view name) override;
  errors::Status Update(model::User& user) override;
  errors::Status Delete(uint64_t id) override;
  errors::Result<Page> List(int64_t offset, int64_t limit) override;
  errors::Result<bool> ExistsByName(std::string_view name) override;
  errors::Status UpdateStatus(uint64_t id, int64_t status) override;
  // Rows whose status is 1, in the order received.
  errors::Result<std::vector<model::User>> GetActiveUsers();
  // Create with the record's own ID (not 0) instead of the table's counter, which never hands
  // out an ID again once it was used: recreating account 1 needs it. A taken ID fails with the
  // server's duplicate-entry error.
  errors::Status CreateWithID(model::User& user);

 private:
  sql::DB* db_;
  std::string batch_queue_;  // tells this repository's lookups by ID from another's
};

std::shared_ptr<UserRepository> NewUserRepository(sql::DB* db);

}  // namespace orvex::repository
