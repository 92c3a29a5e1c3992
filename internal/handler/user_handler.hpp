#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/service/user_service.hpp"
#include "pkg/web/context.hpp"

namespace orvex::handler {

class UserHandler {
 public:
  explicit UserHandler(std::shared_ptr<service::UserService> svc) : userService(std::move(svc)) {}
  web::Task<void> Register(web::Context& c);
  web::Task<void> Login(web::Context& c);
  web::Task<void> GetProfile(web::Context& c);
  web::Task<void> UpdateProfile(web::Context& c);
  web::Task<void> ChangePassword(web::Context& c);
  web::Task<void> GetUserList(web::Context& c);
  web::Task<void> DeleteUser(web::Context& c);
  web::Task<void> UpdateUserStatus(web::Context& c);
  // POST /api/auth/logout, registered only with revocation on.
  web::Task<void> Logout(web::Context& c);

 private:
  std::shared_ptr<service::UserService> userService;
};

std::shared_ptr<UserHandler> NewUserHandler(std::shared_ptr<service::UserService> svc);

// Reading of the list parameters, kept apart so the rules can be checked without a server.
// A query value as a signed decimal ("+"/"-" then digits), saturating at the int64 ends;
// anything else, the empty text included, is 0.
int64_t ParseQueryInt(std::string_view text);
struct Paging {
  int64_t page = 1;
  int64_t limit = 10;
  int64_t offset = 0;  // (page-1)*limit, saturating at the int64 maximum
};
// From the first values of "page" and "limit" (nullopt when not given: "1" and "10").
Paging PagingFrom(const std::optional<std::string>& page, const std::optional<std::string>& limit);
// A path id: digits only (leading zeros allowed) with a value that fits in 32 bits.
std::optional<uint64_t> ParseUserID(std::string_view text);

}  // namespace orvex::handler
