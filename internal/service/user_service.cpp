#include "internal/service/user_service.hpp"

#include <functional>
#include <optional>
#include <type_traits>

#include "pkg/auth/jwt.hpp"
#include "pkg/web/blocking.hpp"

namespace orvex::service {

namespace {

using errors::Fail;
using errors::Result;
using errors::Status;
using errors::WrapFail;
using model::LoginResponse;
using model::User;
using model::UserResponse;

// What bcrypt reads of a password.
constexpr size_t kBcryptMaxBytes = 72;

// Runs f on the threads of `run` (web::RunBlocking for statements, web::RunHashing for bcrypt)
// and hands back its result.
template <class F>
web::Task<std::invoke_result_t<F>> On(web::Task<void> (*run)(std::function<void()>), F f) {
  std::optional<std::invoke_result_t<F>> out;
  co_await run([&] { out.emplace(f()); });
  co_return std::move(*out);
}

class userService final : public UserService {
 public:
  userService(std::shared_ptr<repository::UserRepository> repo, std::shared_ptr<const auth::Signer> signer,
              Options options)
      : userRepository(std::move(repo)), signer(std::move(signer)), options(options) {
    // Made at start-up, so the first login for an unknown name costs no more than later ones.
    User::PrepareCheckOfNoUser();
  }

  web::Task<Result<LoginResponse>> Register(model::UserRegisterRequest req) override {
    auto exists = co_await On(web::RunBlocking, [&] { return userRepository->ExistsByName(req.Name); });
    if (!exists) co_return WrapFail("检查用户名失败", exists.error());
    if (*exists) co_return Fail("用户名已存在");

    User user;
    user.Name = req.Name;
    user.Password = req.Password;
    user.Status = model::kStatusActive;
    // Hashed before the transaction, as Create does, but on the hashing threads.
    auto st = co_await On(web::RunHashing, [&] { return user.BeforeCreate(); });
    if (st) st = co_await On(web::RunBlocking, [&] { return userRepository->Insert(user); });
    if (!st) co_return WrapFail("创建用户失败", st.error());

    // A failure here leaves the new account stored; it can still log in.
    auto token = issue(user.ID, user.Name);
    if (!token) co_return WrapFail("生成令牌失败", token.error());
    co_return LoginResponse{user.ToResponse(), std::move(*token)};
  }

  web::Task<Result<LoginResponse>> Login(model::UserLoginRequest req) override {
    auto user = co_await On(web::RunBlocking, [&] { return userRepository->GetByName(req.Name); });
    if (!user) {
      if (user.error().Is(repository::ErrRecordNotFound())) {
        // The same bcrypt check as for a known name, so the answer's time does not tell whether
        // the name exists; its outcome is ignored.
        (void)co_await On(web::RunHashing, [&] { return User::CheckPasswordOfNoUser(req.Password); });
        co_return Fail("用户名或密码错误");
      }
      co_return WrapFail("查找用户失败", user.error());
    }
    // Checked before the password, so a disabled account hears so whatever password was sent.
    if (!user->IsActive()) co_return Fail("用户账号已被禁用");
    if (!co_await On(web::RunHashing, [&] { return passwordMatches(*user, req.Password); }))
      co_return Fail("用户名或密码错误");

    auto token = issue(user->ID, user->Name);
    if (!token) co_return WrapFail("生成令牌失败", token.error());
    co_return LoginResponse{user->ToResponse(), std::move(*token)};
  }

  Result<UserResponse> GetProfile(uint64_t id) override {
    auto user = lookup(id);
    if (!user) return std::unexpected(user.error());
    return user->ToResponse();
  }

  boost::asio::awaitable<Result<UserResponse>> GetProfileAsync(uint64_t id) override {
    auto user = Found(co_await userRepository->GetByIDAsync(id));
    if (!user) co_return std::unexpected(user.error());
    co_return user->ToResponse();
  }

  Result<UserResponse> UpdateProfile(uint64_t id, const ProfileChanges& changes) override {
    auto user = lookup(id);
    if (!user) return std::unexpected(user.error());

    // Only a text "name" is a change; the endpoint refuses any other kind before calling here.
    // Every other key ("status" included) is ignored: status changes only through the admin.
    auto it = changes.find("name");
    const boost::json::string* name = it != changes.end() ? it->second.if_string() : nullptr;
    if (name != nullptr && std::string_view(*name) != user->Name) {
      auto exists = userRepository->ExistsByName(*name);
      if (!exists) return WrapFail("检查用户名失败", exists.error());
      if (*exists) return Fail("用户名已存在");
    }
    if (name != nullptr) user->Name = std::string(*name);

    if (auto st = userRepository->Update(*user); !st) return WrapFail("更新用户信息失败", st.error());
    return user->ToResponse();
  }

  web::Task<Status> ChangePassword(uint64_t id, std::string old_password, std::string new_password) override {
    auto user = co_await On(web::RunBlocking, [&] { return lookup(id); });
    if (!user) co_return std::unexpected(user.error());
    // The check and the new hash in one hand-over.
    auto st = co_await On(web::RunHashing, [&]() -> Status {
      if (!passwordMatches(*user, old_password)) return Fail("原密码错误");
      if (auto set = user->SetPassword(new_password); !set) return WrapFail("设置新密码失败", set.error());
      return {};
    });
    if (!st) co_return st;
    st = co_await On(web::RunBlocking, [&] { return userRepository->Update(*user); });
    if (!st) co_return WrapFail("更新密码失败", st.error());
    co_return Status{};
  }

  Result<UserPage> GetUserList(int64_t offset, int64_t limit) override {
    auto page = userRepository->List(offset, limit);
    if (!page) return WrapFail("获取用户列表失败", page.error());
    UserPage out;
    out.total = page->total;
    out.users.reserve(page->users.size());
    for (const auto& u : page->users) out.users.push_back(u.ToResponse());
    return out;
  }

  Status DeleteUser(uint64_t id) override {
    if (auto user = lookup(id); !user) return std::unexpected(user.error());
    if (auto st = userRepository->Delete(id); !st) return WrapFail("删除用户失败", st.error());
    return {};
  }

  Status UpdateUserStatus(uint64_t id, int64_t status) override {
    if (auto user = lookup(id); !user) return std::unexpected(user.error());
    if (auto st = userRepository->UpdateStatus(id, status); !st) return WrapFail("更新用户状态失败", st.error());
    return {};
  }

 private:
  // The first step of every operation on one account.
  Result<User> lookup(uint64_t id) { return Found(userRepository->GetByID(id)); }

  static Result<User> Found(Result<User> user) {
    if (!user) {
      if (user.error().Is(repository::ErrRecordNotFound())) return Fail("用户不存在");
      return WrapFail("获取用户信息失败", user.error());
    }
    return user;
  }

  bool passwordMatches(const User& user, std::string_view plain) const {
    if (options.strictPasswords && plain.size() > kBcryptMaxBytes) return false;
    return user.CheckPassword(plain);
  }

  Result<std::string> issue(uint64_t id, std::string_view name) const {
    return signer ? signer->Generate(id, name) : auth::GenerateToken(id, name);
  }

  std::shared_ptr<repository::UserRepository> userRepository;
  std::shared_ptr<const auth::Signer> signer;  // null: the process-wide configuration's
  Options options;
};

}  // namespace

std::shared_ptr<UserService> NewUserService(std::shared_ptr<repository::UserRepository> repo) {
  return NewUserService(std::move(repo), nullptr);
}

std::shared_ptr<UserService> NewUserService(std::shared_ptr<repository::UserRepository> repo,
                                            std::shared_ptr<const auth::Signer> signer, Options options) {
  return std::make_shared<userService>(std::move(repo), std::move(signer), options);
}

}  // namespace orvex::service
