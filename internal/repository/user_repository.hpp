#pragma once
// The only code that reads and writes table `user`. Blocking: call it off the I/O threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/model/user.hpp"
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
  virtual errors::Status Create(model::User& user) = 0;
  virtual errors::Result<model::User> GetByID(uint64_t id) = 0;
  virtual errors::Result<model::User> GetByName(std::string_view name) = 0;
  virtual errors::Status Update(model::User& user) = 0;
  virtual errors::Status Delete(uint64_t id) = 0;
  virtual errors::Result<Page> List(int64_t offset, int64_t limit) = 0;
  virtual errors::Result<bool> ExistsByName(std::string_view name) = 0;
  virtual errors::Status UpdateStatus(uint64_t id, int64_t status) = 0;
};

std::shared_ptr<UserRepository> NewUserRepository(sql::DB* db);

}  // namespace orvex::repository
