#pragma once
// Account rules and their messages. Blocking (calls the repository) but for GetProfileAsync: run
// off the I/O threads.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/user.hpp"
#include "internal/repository/user_repository.hpp"
#include "pkg/auth/jwt.hpp"
#include "pkg/errors/errors.hpp"

namespace orvex::service {

// Decoded JSON members of a profile change, kinds kept.
using ProfileChanges = std::map<std::string, boost::json::value>;

struct UserPage {
  std::vector<model::UserResponse> users;
  int64_t total = 0;
};

class UserService {
 public:
  virtual ~UserService() = default;
  virtual errors::Result<model::LoginResponse> Register(const model::UserRegisterRequest& req) = 0;
  virtual errors::Result<model::LoginResponse> Login(const model::UserLoginRequest& req) = 0;
  virtual errors::Result<model::UserResponse> GetProfile(uint64_t id) = 0;
  // GetProfile for a coroutine on an I/O thread, which it never blocks.
  virtual boost::asio::awaitable<errors::Result<model::UserResponse>> GetProfileAsync(uint64_t id) = 0;
  virtual errors::Result<model::UserResponse> UpdateProfile(uint64_t id, const ProfileChanges& changes) = 0;
  virtual errors::Status ChangePassword(uint64_t id, const std::string& old_password,
                                        const std::string& new_password) = 0;
  virtual errors::Result<UserPage> GetUserList(int64_t offset, int64_t limit) = 0;
  virtual errors::Status DeleteUser(uint64_t id) = 0;
  virtual errors::Status UpdateUserStatus(uint64_t id, int64_t status) = 0;
};

// Issues tokens with the signer; without one, with the process-wide configuration at each call.
std::shared_ptr<UserService> NewUserService(std::shared_ptr<repository::UserRepository> repo,
                                            std::shared_ptr<const auth::Signer> signer);
std::shared_ptr<UserService> NewUserService(std::shared_ptr<repository::UserRepository> repo);

}  // namespace orvex::service
