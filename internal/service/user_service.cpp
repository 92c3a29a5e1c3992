#include "internal/service/user_service.hpp"

#include <functional>
#include <optional>
#include <type_traits>

#include "internal/session/session.hpp"
#include "pkg/async/blocking.hpp"
#include "pkg/auth/jwt.hpp"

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

// Runs f on the threads of `run` (async::RunBlocking for statements, async::RunHashing for bcrypt)
// and hands back its result.
template <class F>
async::Task<std::invoke_result_t<F>> On(async::Task<void> (*run)(std::function<void()>), F f) {
  std::optional<std::invoke_result_t<F>> out;
  co_await run([&] { out.emplace(f()); });
  co_return std::move(*out);
}

// The identity of a login refused for a locked name; the refusal wraps it behind the seconds
// left ("<seconds>: <text>").
const errors::Error& ErrLoginLocked() {
  static const errors::Error e("login locked");
  return e;
}

class userService final : public UserService {
 public:
  userService(std::shared_ptr<repository::UserRepository> repo, std::shared_ptr<const auth::Signer> signer,
              Options options, Sessions sessions)
      : userRepository(std::move(repo)), signer(std::move(signer)), options(options), sessions(sessions) {
    // Made at start-up, so the first login for an unknown name costs no more than later ones.
    User::PrepareCheckOfNoUser();
  }

  async::Task<Result<LoginResponse>> Register(model::UserRegisterRequest req) override {
    auto exists = co_await On(async::RunBlocking, [&] { return userRepository->ExistsByName(req.Name); });
    if (!exists) co_return WrapFail("检查用户名失败", exists.error());
    if (*exists) co_return Fail("用户名已存在");

    User user;
    user.Name = req.Name;
    user.Password = req.Password;
    user.Status = model::kStatusActive;
    // Hashed before the transaction, as Create does, but on the hashing threads.
    auto st = co_await On(async::RunHashing, [&] { return user.BeforeCreate(); });
    if (st) st = co_await On(async::RunBlocking, [&] { return userRepository->Insert(user); });
    if (!st) co_return WrapFail("创建用户失败", st.error());

    // A failure here leaves the new account stored; it can still log in. A reused ID (an
    // account 1 made again) may have a generation already.
    std::optional<uint64_t> generation;
    if (sessions.revocations) {
      auto g = co_await sessions.revocations->Current(user.ID);
      if (!g) co_return Fail(g.error());
      generation = *g;
    }
    auto token = generation ? signer->Generate(user.ID, user.Name, *generation) : issue(user.ID, user.Name);
    if (!token) co_return WrapFail("生成令牌失败", token.error());
    co_return LoginResponse{user.ToResponse(), std::move(*token)};
  }

  async::Task<Result<LoginResponse>> Login(model::UserLoginRequest req) override {
    auto user = co_await On(async::RunBlocking, [&] { return userRepository->GetByName(req.Name); });
    const bool found = user.has_value();
    if (!found && !user.error().Is(repository::ErrRecordNotFound())) co_return WrapFail("查找用户失败", user.error());
    // Counted under the stored name when there is one, so every spelling the table takes for
    // it shares one count; unknown names are counted the same way.
    if (sessions.throttle) {
      auto locked = co_await sessions.throttle->Attempt(found ? std::string_view(user->Name) : req.Name);
      if (!locked) co_return Fail(locked.error());
      if (*locked) co_return Fail(errors::Error::Wrap(std::to_string(**locked), ErrLoginLocked()));
    }
    if (!found) {
      // The same bcrypt check as for a known name, so the answer's time does not tell whether
      // the name exists; its outcome is ignored.
      (void)co_await On(async::RunHashing, [&] { return User::CheckPasswordOfNoUser(req.Password); });
      co_return Fail("用户名或密码错误");
    }
    // Checked before the password, so a disabled account hears so whatever password was sent.
    if (!user->IsActive()) co_return Fail("用户账号已被禁用");
    // Read next to the account's row, before the password check: a change that lands after
    // this read ends the token issued here.
    std::optional<uint64_t> generation;
    if (sessions.revocations) {
      auto g = co_await sessions.revocations->Current(user->ID);
      if (!g) co_return Fail(g.error());
      generation = *g;
    }
    if (!co_await On(async::RunHashing, [&] { return passwordMatches(*user, req.Password); }))
      co_return Fail("用户名或密码错误");
    if (sessions.throttle) {
      if (auto st = co_await sessions.throttle->Succeeded(user->Name); !st) co_return Fail(st.error());
    }

    auto token = generation ? signer->Generate(user->ID, user->Name, *generation) : issue(user->ID, user->Name);
    if (!token) co_return WrapFail("生成令牌失败", token.error());
    co_return LoginResponse{user->ToResponse(), std::move(*token)};
  }

  async::Task<Status> ChangePassword(uint64_t id, std::string old_password, std::string new_password) override {
    auto user = co_await On(async::RunBlocking, [&] { return lookup(id); });
    if (!user) co_return std::unexpected(user.error());
    // The check and the new hash in one hand-over.
    auto st = co_await On(async::RunHashing, [&]() -> Status {
      if (!passwordMatches(*user, old_password)) return Fail("原密码错误");
      if (auto set = user->SetPassword(new_password); !set) return WrapFail("设置新密码失败", set.error());
      return {};
    });
    if (!st) co_return st;
    // Revoked before and after the write: before, so no earlier token outlives a change that
    // can't be revoked; after, for tokens issued on the old password meanwhile.
    if (sessions.revocations) {
      if (auto r = co_await sessions.revocations->Revoke(id); !r) co_return r;
    }
    st = co_await On(async::RunBlocking, [&] { return userRepository->Update(*user); });
    if (!st) co_return WrapFail("更新密码失败", st.error());
    if (sessions.revocations) co_return co_await sessions.revocations->Revoke(id);
    co_return Status{};
  }

  async::Task<Status> Logout(uint64_t id) override {
    if (!sessions.revocations) co_return Fail("revocation is off");
    co_return co_await sessions.revocations->Revoke(id);
  }

  // The hot read: on the calling I/O thread where the repository can look the account up there.
  async::Task<Result<UserResponse>> GetProfile(uint64_t id) override {
    auto user = Found(co_await userRepository->GetByIDAsync(id));
    if (!user) co_return std::unexpected(user.error());
    co_return user->ToResponse();
  }

  // The calls below are whole on the blocking threads. Not coroutines themselves: On's frame
  // holds the arguments.
  async::Task<Result<UserResponse>> UpdateProfile(uint64_t id, ProfileChanges changes) override {
    return On(async::RunBlocking, [this, id, changes = std::move(changes)] { return updateProfile(id, changes); });
  }

  async::Task<Result<UserPage>> GetUserList(int64_t offset, int64_t limit) override {
    return On(async::RunBlocking, [this, offset, limit] { return userList(offset, limit); });
  }

  async::Task<Status> DeleteUser(uint64_t id) override {
    return On(async::RunBlocking, [this, id] { return deleteUser(id); });
  }

  async::Task<Status> UpdateUserStatus(uint64_t id, int64_t status) override {
    return On(async::RunBlocking, [this, id, status] { return updateUserStatus(id, status); });
  }

 private:
  Result<UserResponse> updateProfile(uint64_t id, const ProfileChanges& changes) {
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

  Result<UserPage> userList(int64_t offset, int64_t limit) {
    auto page = userRepository->List(offset, limit);
    if (!page) return WrapFail("获取用户列表失败", page.error());
    UserPage out;
    out.total = page->total;
    out.users.reserve(page->users.size());
    for (const auto& u : page->users) out.users.push_back(u.ToResponse());
    return out;
  }

  Status deleteUser(uint64_t id) {
    if (auto user = lookup(id); !user) return std::unexpected(user.error());
    if (auto st = revokeBlocking(id); !st) return st;
    if (auto st = userRepository->Delete(id); !st) return WrapFail("删除用户失败", st.error());
    return revokeBlocking(id);
  }

  Status updateUserStatus(uint64_t id, int64_t status) {
    if (auto user = lookup(id); !user) return std::unexpected(user.error());
    // Re-enabling revokes nothing and brings nothing back: generations only rise.
    const bool disables = status != model::kStatusActive;
    if (disables) {
      if (auto st = revokeBlocking(id); !st) return st;
    }
    if (auto st = userRepository->UpdateStatus(id, status); !st) return WrapFail("更新用户状态失败", st.error());
    return disables ? revokeBlocking(id) : Status{};
  }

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

  // Around a change that ends the account's tokens, as in ChangePassword.
  Status revokeBlocking(uint64_t id) {
    return sessions.revocations ? sessions.revocations->RevokeBlocking(id) : Status{};
  }

  Result<std::string> issue(uint64_t id, std::string_view name) const { return signer->Generate(id, name); }

  std::shared_ptr<repository::UserRepository> userRepository;
  std::shared_ptr<const auth::Signer> signer;  // never null
  Options options;
  Sessions sessions;
};

}  // namespace

async::Task<Status> UserService::Logout(uint64_t) { co_return Fail("revocation is off"); }

std::optional<int64_t> LockedFor(const errors::Error& err) {
  if (!err.Is(ErrLoginLocked())) return std::nullopt;
  const std::string& m = err.Message();
  int64_t seconds = 0;
  for (size_t i = 0; i < m.size() && m[i] >= '0' && m[i] <= '9'; ++i) seconds = seconds * 10 + (m[i] - '0');
  return seconds;
}

std::shared_ptr<UserService> NewUserService(std::shared_ptr<repository::UserRepository> repo) {
  return NewUserService(std::move(repo), auth::CurrentSigner());
}

std::shared_ptr<UserService> NewUserService(std::shared_ptr<repository::UserRepository> repo,
                                            std::shared_ptr<const auth::Signer> signer, Options options,
                                            Sessions sessions) {
  return std::make_shared<userService>(std::move(repo), std::move(signer), options, sessions);
}

}  // namespace orvex::service
