#pragma once
// Account rules and their messages. Every call is awaited and none blocks the calling I/O
// thread: statements run on the blocking threads, bcrypt on the hashing threads, and
// GetProfile's one look-up stays on the calling thread where the repository can do it there.
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/user.hpp"
#include "internal/repository/user_repository.hpp"
#include "pkg/async/task.hpp"
#include "pkg/auth/jwt.hpp"
#include "pkg/errors/errors.hpp"

namespace orvex::session {
class Revocations;
class LoginThrottle;
}  // namespace orvex::session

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
  virtual async::Task<errors::Result<model::LoginResponse>> Register(model::UserRegisterRequest req) = 0;
  virtual async::Task<errors::Result<model::LoginResponse>> Login(model::UserLoginRequest req) = 0;
  virtual async::Task<errors::Result<model::UserResponse>> GetProfile(uint64_t id) = 0;
  virtual async::Task<errors::Result<model::UserResponse>> UpdateProfile(uint64_t id, ProfileChanges changes) = 0;
  virtual async::Task<errors::Status> ChangePassword(uint64_t id, std::string old_password,
                                                     std::string new_password) = 0;
  virtual async::Task<errors::Result<UserPage>> GetUserList(int64_t offset, int64_t limit) = 0;
  virtual async::Task<errors::Status> DeleteUser(uint64_t id) = 0;
  virtual async::Task<errors::Status> UpdateUserStatus(uint64_t id, int64_t status) = 0;
  // Ends every token of the account issued so far (only with revocation on).
  virtual async::Task<errors::Status> Logout(uint64_t id);
};

// Rules beyond the documented ones, each off by default.
struct Options {
  // auth.strict: a password longer than bcrypt's 72 bytes never matches (bcrypt alone ignores
  // the bytes past the 72nd, so P and P + anything would both log in).
  bool strictPasswords = false;
};
// What ends sessions and slows guessing; each null while its setting is off. With revocations,
// tokens carry the account's generation, and a
// password change, a delete or a disable ends the earlier ones. With the throttle, a name that
// failed too often is locked before its password is checked. Where Redis can't answer, the
// operation fails with an error that is session::ErrUnavailable().
struct Sessions {
  std::shared_ptr<session::Revocations> revocations;
  std::shared_ptr<session::LoginThrottle> throttle;
};
// A login refused because its name is locked: the seconds until the lock ends; nullopt for
// any other error.
std::optional<int64_t> LockedFor(const errors::Error& err);

// Issues tokens with the signer (never null).
std::shared_ptr<UserService> NewUserService(std::shared_ptr<repository::UserRepository> repo,
                                            std::shared_ptr<const auth::Signer> signer, Options options = {},
                                            Sessions sessions = {});
// The same with auth::CurrentSigner(): the process-wide configuration as it is at this call.
std::shared_ptr<UserService> NewUserService(std::shared_ptr<repository::UserRepository> repo);

}  // namespace orvex::service
