/*
 * Carries out the administrator's account commands over the user repository and turns each outcome
 * into one line of text or an error to show. Run builds the repository on the given handle and
 * passes control to the function for the command. Checks and look-ups come before writes, and the
 * first failure ends the command. Revocation is opened separately and handed in as a callback, so
 * only a caller that wants it needs Redis.
 */
#include "cmd/admin/commands.hpp"

#include <memory>

#include "internal/model/user.hpp"
#include "internal/repository/user_repository.hpp"
#include "internal/session/session.hpp"
#include "pkg/applog/applog.hpp"
#include "pkg/cache/redis.hpp"
#include "pkg/validate/validate.hpp"

namespace orvex::admin {

namespace {

using model::User;

// An account as shown on a terminal: names are free text, so control bytes are escaped.
std::string Who(const User& u) { return applog::EscapeControls(u.Name) + " (ID " + std::to_string(u.ID) + ")"; }

// The service's common look-up: not-found and other failures in its words.
errors::Result<User> Lookup(const errors::Result<User>& found) {
  if (found) return *found;
  // Only a missing record gets this answer; a failed query keeps its cause in the wrapped error
  // below.
  if (errors::Is(found.error(), repository::ErrRecordNotFound())) return errors::Fail("用户不存在");
  return errors::WrapFail("获取用户信息失败", found.error());
}

// A refused rule reads as the API's answer would: its message, then the validator's lines.
errors::Status Rules(const errors::Status& st) {
  if (st) return {};
  return errors::Fail("请求参数错误: " + st.error().Message());
}

}  // namespace

errors::Result<std::string> Bootstrap(repository::userRepository& repo, std::string_view name,
                                      std::string_view password) {
  auto current = repo.GetByID(kAdminID);
  if (current) return errors::Fail("ID 为 1 的账号已存在: " + Who(*current) + "，未做任何更改");
  // Only not-found shows that ID 1 is free; after another failure the account may exist, so
  // nothing is created.
  if (!errors::Is(current.error(), repository::ErrRecordNotFound())) {
    return errors::WrapFail("获取用户信息失败", current.error());
  }
  // Only then the input: an existing administrator is the answer that matters.
  if (auto st = Rules(validate::Validator("UserRegisterRequest")
                          .Text("Name", name, model::kRegisterNameRules)
                          .Text("Password", password, model::kRegisterPasswordRules)
                          .Result());
      !st) {
    return std::unexpected(st.error());
  }
  auto taken = repo.ExistsByName(name);
  if (!taken) return errors::WrapFail("检查用户名失败", taken.error());
  if (*taken) return errors::Fail("用户名已存在");

  User admin;
  admin.ID = kAdminID;
  admin.Name = std::string(name);
  admin.Password = std::string(password);
  admin.Status = model::kStatusActive;
  // Another bootstrap or an insert that took ID 1 meanwhile fails here on the primary key.
  if (auto st = repo.CreateWithID(admin); !st) return errors::WrapFail("创建用户失败", st.error());
  return "已创建管理员账号: " + Who(admin);
}

errors::Result<std::string> ResetPassword(repository::userRepository& repo, std::string_view name,
                                          std::string_view password, const Revoke& revoke) {
  if (auto st = Rules(validate::Validator("").Text("NewPassword", password, model::kNewPasswordRules).Result()); !st) {
    return std::unexpected(st.error());
  }
  auto found = repo.GetByName(name);
  if (!found) {
    if (errors::Is(found.error(), repository::ErrRecordNotFound())) return errors::Fail("用户不存在");
    return errors::WrapFail("查找用户失败", found.error());
  }
  User u = std::move(*found);
  if (auto st = u.SetPassword(password); !st) return errors::WrapFail("设置新密码失败", st.error());
  // An empty callback is skipped, since calling an empty std::function throws. A failure here
  // returns before Update, so the stored password stays as it was.
  if (revoke) {
    if (auto st = revoke(u.ID); !st) return errors::WrapFail("结束旧令牌失败", st.error());
  }
  if (auto st = repo.Update(u); !st) return errors::WrapFail("更新密码失败", st.error());
  if (revoke) {
    // The new password is already stored at this point: an error from this call does not undo it.
    if (auto st = revoke(u.ID); !st) return errors::WrapFail("结束旧令牌失败", st.error());
  }
  return "已重置密码: " + Who(u);
}

errors::Result<std::string> Enable(repository::userRepository& repo, uint64_t id) {
  // Read first so that an unknown ID gives an error; the record then serves only to name the
  // account in the answer.
  auto found = Lookup(repo.GetByID(id));
  if (!found) return std::unexpected(found.error());
  if (auto st = repo.UpdateStatus(id, model::kStatusActive); !st) {
    return errors::WrapFail("更新用户状态失败", st.error());
  }
  return "已启用账号: " + Who(*found);
}

errors::Result<std::string> Run(sql::DB* db, std::string_view command, std::string_view arg, std::string_view password,
                                const Revoke& revoke) {
  repository::userRepository repo(db);
  if (command == "bootstrap") return Bootstrap(repo, arg, password);
  if (command == "reset-password") return ResetPassword(repo, arg, password, revoke);
  // Parsed before the command is compared: an unknown command and a bad ID end in the same error,
  // and the test of id guards the dereference below.
  auto id = ParseUserID(arg);
  if (command != "enable" || !id) return errors::Fail("unknown command or argument");
  return Enable(repo, *id);
}

errors::Result<Revoke> OpenRevocations(const config::Config& cfg) {
  if (auto st = cache::InitRedis(cfg); !st) return std::unexpected(st.error());
  // Shared ownership keeps the lambda copyable, as std::function requires, and the object lives
  // until the last copy of the callback is gone.
  auto revocations = std::make_shared<session::Revocations>(*cache::RedisClient());
  return Revoke([revocations](uint64_t id) { return revocations->RevokeBlocking(id); });
}

void CloseRevocations() {
  // The client is null when Redis was never opened, so this may be called after a command that
  // needed no revocation.
  if (cache::RedisClient() != nullptr) (void)cache::CloseRedis();
}

std::optional<uint64_t> ParseUserID(std::string_view text) {
  constexpr uint64_t kMaxUserID = 4294967295;  // the `id` column is int unsigned
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + uint64_t(ch - '0');
    // Checked after each digit, so v is at most 4294967295 before the next step and v * 10 + 9
    // can't overflow 64 bits. For "4294967296", nine digits give 429496729, the tenth gives
    // 4294967296, and the text is refused; "007" gives 7.
    if (v > kMaxUserID) return std::nullopt;
  }
  return v;
}

}  // namespace orvex::admin
