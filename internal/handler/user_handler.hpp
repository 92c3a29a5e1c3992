#pragma once
#include <memory>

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

 private:
  std::shared_ptr<service::UserService> userService;
};

std::shared_ptr<UserHandler> NewUserHandler(std::shared_ptr<service::UserService> svc);

}  // namespace orvex::handler
