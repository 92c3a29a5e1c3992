// Runs the service over the real repository and a scratch database on the test MariaDB.
#include "internal/service/user_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>

#include "pkg/async/blocking.hpp"
#include "pkg/async/testing.hpp"
#include "pkg/auth/jwt.hpp"
#include "pkg/config/config.hpp"
#include "pkg/crypto/crypto.hpp"
#include "pkg/sql/sql.hpp"
#include "test/support/e2e.hpp"

namespace orvex::service {
namespace {

using model::UserLoginRequest;
using model::UserRegisterRequest;
using orvex::testing::Env;

// The result of an awaited service call, run to completion on a private io_context.
template <class T>
T Await(async::Task<T> task) {
  // The optional starts empty, so T needs no default constructor. The coroutine below fills it
  // with the awaited result.
  std::optional<T> out;
  // The lambda holds out and task by reference, which is sound only because RunTask returns after
  // the coroutine has finished. The task is moved because awaiting it uses it up.
  async::RunTask([&]() -> async::Task<void> { out.emplace(co_await std::move(task)); });
  return std::move(*out);
}

// Passes every call to the real repository, counts the name look-ups and notes the threads
// that made the calls.
class CountingRepository : public repository::UserRepository {
 public:
  // A null repository is accepted, as FailingLookup passes one, but then no forwarding method may
  // be called: each dereferences real.
  explicit CountingRepository(std::shared_ptr<repository::UserRepository> r) : real(std::move(r)) {}
  errors::Status Create(model::User& u) override {
    return Noted([&] { return real->Create(u); });
  }
  errors::Status Insert(model::User& u) override {
    return Noted([&] { return real->Insert(u); });
  }
  errors::Result<model::User> GetByID(uint64_t id) override {
    return Noted([&] { return real->GetByID(id); });
  }
  errors::Result<model::User> GetByName(std::string_view n) override {
    return Noted([&] { return real->GetByName(n); });
  }
  errors::Status Update(model::User& u) override {
    return Noted([&] { return real->Update(u); });
  }
  errors::Status Delete(uint64_t id) override {
    return Noted([&] { return real->Delete(id); });
  }
  errors::Result<repository::Page> List(int64_t o, int64_t l) override {
    return Noted([&] { return real->List(o, l); });
  }
  errors::Result<bool> ExistsByName(std::string_view n) override {
    // Atomic because the service makes this call from its blocking threads while the test resets
    // and reads the counter on its own.
    ++exists_calls;
    return Noted([&] { return real->ExistsByName(n); });
  }
  errors::Status UpdateStatus(uint64_t id, int64_t s) override {
    return Noted([&] { return real->UpdateStatus(id, s); });
  }

  // Hands over the ids noted since the last call and leaves the set empty, so a test can measure
  // one operation by calling this before and after it.
  std::set<std::thread::id> Threads() {
    std::lock_guard lock(mu);
    return std::exchange(threads, {});
  }

  std::shared_ptr<repository::UserRepository> real;
  std::atomic<int> exists_calls{0};

 private:
  // Records the calling thread, then runs the forwarded call and returns its result unchanged.
  // Covering each repository method this way is what lets a test claim that none ran on the
  // awaiting thread.
  template <class F>
  std::invoke_result_t<F> Noted(F f) {
    {
      // The lock ends with this block, before f runs. Held across f it would queue the repository
      // calls one after another and take the overlap out of the concurrent registration test.
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    return f();
  }
  std::mutex mu;
  std::set<std::thread::id> threads;
};

// Gives each test an empty database, a signing configuration and a service over the counting
// repository. The members depend on each other upwards: svc_ uses repo_, whose real repository
// uses db_, which is connected to scratch_.
class UserServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves the pointers null and the test body unrun. TearDown still runs, and
    // resetting null pointers does nothing.
    if (!orvex::testing::HaveServices()) GTEST_SKIP() << "test MariaDB not configured";
    // Each test runs in its own process under ctest, so each gets its own database.
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char may hold.
    for (auto& ch : test) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    scratch_ = std::make_unique<orvex::testing::TestDatabase>("svc_" + test);
    auto db = sql::DB::Open(Env("ORVEX_TEST_DB_USER") + ":" + Env("ORVEX_TEST_DB_PASSWORD") + "@tcp(" +
                            Env("ORVEX_TEST_DB_HOST") + ":" + Env("ORVEX_TEST_DB_PORT") + ")/" + scratch_->Name() +
                            "?charset=utf8mb4&parseTime=True&loc=Local");
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
    cfg_.JWT.Secret = "service-test-secret";
    cfg_.JWT.ExpireHours = 1;
    // The process-wide configuration now points into this fixture. It has to be set before
    // NewUserService below, which takes its signer from the configuration current at that call.
    config::SetCurrentForTesting(&cfg_);
    // The repository gets a plain pointer to the database and does not own it, so db_ has to
    // outlive repo_.
    repo_ = std::make_shared<CountingRepository>(repository::NewUserRepository(db_.get()));
    svc_ = NewUserService(repo_);
  }
  void TearDown() override {
    // Clears the process-wide pointer while cfg_ still exists, then releases users before what
    // they use: service, repository, connection, and the scratch database last.
    config::SetCurrentForTesting(nullptr);
    svc_.reset();
    repo_.reset();
    db_.reset();
    scratch_.reset();
  }

  // Returns the rows as text: a tab between columns and a newline after each row, so one row with
  // the name third and status 1 reads "third\t1\n".
  std::string Sql(const std::string& q) { return scratch_->Query(q); }
  // Returns the new account's id, or 0 after a recorded failure. EXPECT is used because the ASSERT
  // macros return without a value and so can't stand in a function that returns one.
  uint64_t MustRegister(const std::string& name, const std::string& password = "secret1") {
    auto r = Await(svc_->Register({name, password}));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? r->User.ID : 0;
  }
  // An empty string means that the login succeeded, so comparing with "" checks for success and
  // anything else is the error's text.
  std::string LoginError(const std::string& name, const std::string& password) {
    auto r = Await(svc_->Login(UserLoginRequest{name, password}));
    return r ? "" : r.error().Message();
  }

  config::Config cfg_;
  std::unique_ptr<orvex::testing::TestDatabase> scratch_;
  std::unique_ptr<sql::DB> db_;
  std::shared_ptr<CountingRepository> repo_;
  std::shared_ptr<UserService> svc_;
};

TEST_F(UserServiceTest, RegisterAndLoginIssueTokensForTheStoredUser) {
  auto reg = Await(svc_->Register(UserRegisterRequest{"alice", "secret1"}));
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  EXPECT_GT(reg->User.ID, 0u);
  EXPECT_EQ(reg->User.Name, "alice");
  EXPECT_EQ(reg->User.Status, 1);
  EXPECT_FALSE(reg->User.CreatedAt.IsZero());
  EXPECT_EQ(reg->User.CreatedAt, reg->User.UpdatedAt);
  auto claims = auth::ValidateToken(reg->Token);
  ASSERT_TRUE(claims.has_value()) << claims.error().Message();
  EXPECT_EQ(claims->UserID, reg->User.ID);
  EXPECT_EQ(claims->Username, "alice");
  // The password is stored hashed, never as sent.
  EXPECT_EQ(Sql("SELECT password LIKE '$2a$10$%' FROM user"), "1\n");

  auto login = Await(svc_->Login(UserLoginRequest{"alice", "secret1"}));
  ASSERT_TRUE(login.has_value()) << login.error().Message();
  EXPECT_EQ(login->User.ID, reg->User.ID);
  EXPECT_EQ(auth::ValidateToken(login->Token)->UserID, reg->User.ID);
}

TEST_F(UserServiceTest, RegisterRefusalsWriteNothing) {
  MustRegister("taken");
  EXPECT_EQ(Await(svc_->Register({"taken", "another1"})).error().Message(), "用户名已存在");
  // 73 bytes, and 25 three-byte characters (75 bytes) that pass the length rule.
  for (const std::string& pw : {std::string(73, 'p'), [] {
                                  std::string s;
                                  for (int i = 0; i < 25; ++i) s += "密";
                                  return s;
                                }()}) {
    auto r = Await(svc_->Register({"newname", pw}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "创建用户失败: bcrypt: password length exceeds 72 bytes");
  }
  // 72 bytes is the longest password accepted. Reusing the name of the two refused attempts also
  // shows that neither of them reserved it.
  EXPECT_TRUE(Await(svc_->Register({"newname", std::string(72, 'p')})).has_value());
  EXPECT_EQ(Sql("SELECT name FROM user ORDER BY id"), "taken\nnewname\n");
}

// A service built with no configuration loaded keeps failing to issue tokens after one is.
TEST_F(UserServiceTest, TokenFailureKeepsTheNewUser) {
  // The configuration is absent only while tokenless is built, which fixes its signer without one.
  // Restoring it afterwards shows that the service doesn't look it up again.
  config::SetCurrentForTesting(nullptr);
  auto tokenless = NewUserService(repo_);
  config::SetCurrentForTesting(&cfg_);
  auto r = Await(tokenless->Register({"tokenless", "secret1"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "生成令牌失败: 配置未初始化");
  auto login = Await(tokenless->Login(UserLoginRequest{"tokenless", "secret1"}));
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().Message(), "生成令牌失败: 配置未初始化");
  // This goes through the fixture's own service, which can issue tokens. Success proves that the
  // row and its password hash were stored although the registration reported an error.
  EXPECT_EQ(LoginError("tokenless", "secret1"), "");
}

// An unknown name costs one bcrypt check on the hashing threads, as a wrong password for a known
// name does, so the two take the same time as well as getting the same answer.
TEST_F(UserServiceTest, UnknownNameRunsOnePasswordCheck) {
  MustRegister("known");
  auto verified = [] { return crypto::BcryptSeconds().At(1).Read().count; };  // op="verify"
  for (const char* name : {"known", "nobody"}) {
    // Both counters cover the whole process and already include earlier work such as the
    // registration's hash, so each name is judged by the difference from a fresh baseline.
    const uint64_t jobs = async::HashingJobsStarted(), checks = verified();
    EXPECT_EQ(LoginError(name, "wrong-pw"), "用户名或密码错误");
    EXPECT_EQ(async::HashingJobsStarted() - jobs, 1u) << name;
    EXPECT_EQ(verified() - checks, 1u) << name;
  }
}

TEST_F(UserServiceTest, LoginChecksStatusBeforePassword) {
  MustRegister("active");
  uint64_t off = MustRegister("disabled");
  ASSERT_TRUE(Await(svc_->UpdateUserStatus(off, 0)).has_value());
  // The two rows for the disabled account settle the order: wrong and right password both get the
  // disabled message, so the status is decided first. An unknown name and a wrong password share
  // one message.
  struct Case {
    const char* name;
    const char* password;
    const char* want;
  } cases[] = {
      {"nobody", "secret1", "用户名或密码错误"},   {"active", "wrong-pw", "用户名或密码错误"},
      {"active", "", "用户名或密码错误"},          {"disabled", "wrong-pw", "用户账号已被禁用"},
      {"disabled", "secret1", "用户账号已被禁用"}, {"active", "secret1", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(LoginError(tc.name, tc.password), tc.want) << tc.name << "/" << tc.password;
}

TEST_F(UserServiceTest, UpdateProfileRenamesAndIgnoresOtherKeys) {
  uint64_t id = MustRegister("first");
  MustRegister("second");
  using boost::json::value;

  // Same name: no uniqueness look-up, still saved.
  repo_->exists_calls = 0;
  auto same = Await(svc_->UpdateProfile(id, {{"name", value("first")}}));
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  // Counted from the reset above, so look-ups made by the two registrations don't show here.
  EXPECT_EQ(repo_->exists_calls, 0);

  EXPECT_EQ(Await(svc_->UpdateProfile(id, {{"name", value("second")}})).error().Message(), "用户名已存在");
  EXPECT_EQ(Sql("SELECT name FROM user WHERE id=" + std::to_string(id)), "first\n");

  // "status" and unknown keys change nothing; "Name" is not "name".
  auto res = Await(svc_->UpdateProfile(id, {{"status", value(0.0)}, {"Name", value("x")}, {"other", value(true)}}));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Name, "first");
  // The request carried status 0.0, yet the account stays at 1: a profile change can't enable or
  // disable an account.
  EXPECT_EQ(res->Status, 1);

  auto renamed = Await(svc_->UpdateProfile(id, {{"name", value("third")}}));
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Message();
  EXPECT_EQ(renamed->Name, "third");
  EXPECT_EQ(Sql("SELECT name, status FROM user WHERE id=" + std::to_string(id)), "third\t1\n");
  EXPECT_TRUE(Await(svc_->UpdateProfile(id, {})).has_value());

  // A name longer than the column arrives as the database's error.
  auto too_long = Await(svc_->UpdateProfile(id, {{"name", value(std::string(101, 'n'))}}));
  ASSERT_FALSE(too_long.has_value());
  // 1406 is the server's "data too long for column" error. The 101-character name therefore passed
  // through the service and was refused by the statement.
  EXPECT_TRUE(too_long.error().Message().starts_with("更新用户信息失败: Error 1406")) << too_long.error().Message();
}

TEST_F(UserServiceTest, ChangePasswordNeedsTheOldOne) {
  uint64_t id = MustRegister("pwuser", "original");
  // bcrypt salts each hash at random, so even storing the same password again would change this
  // text. An equal value later means that nothing was written.
  std::string before = Sql("SELECT password FROM user");
  EXPECT_EQ(Await(svc_->ChangePassword(id, "not-it", "changed1")).error().Message(), "原密码错误");
  EXPECT_EQ(Sql("SELECT password FROM user"), before);
  // The old password is right here, so the call gets past that check and fails while hashing the
  // new one, before the update.
  EXPECT_EQ(Await(svc_->ChangePassword(id, "original", std::string(73, 'x'))).error().Message(),
            "设置新密码失败: bcrypt: password length exceeds 72 bytes");
  EXPECT_EQ(Sql("SELECT password FROM user"), before);

  ASSERT_TRUE(Await(svc_->ChangePassword(id, "original", "changed1")).has_value());
  EXPECT_EQ(LoginError("pwuser", "original"), "用户名或密码错误");
  EXPECT_EQ(LoginError("pwuser", "changed1"), "");
  // The status is not consulted.
  ASSERT_TRUE(Await(svc_->UpdateUserStatus(id, 0)).has_value());
  EXPECT_TRUE(Await(svc_->ChangePassword(id, "changed1", "changed2")).has_value());
}

TEST_F(UserServiceTest, ListPagesAndCountsAll) {
  for (const char* n : {"u1", "u2", "u3"}) MustRegister(n);
  auto page = Await(svc_->GetUserList(0, 2));
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_EQ(page->users.size(), 2u);
  // The total counts all accounts whatever the page: offset 0 and limit 2 return two users out of
  // 3, and an offset past the end returns none but still reports 3.
  EXPECT_EQ(page->total, 3);
  auto past = Await(svc_->GetUserList(10, 10));
  ASSERT_TRUE(past.has_value());
  EXPECT_TRUE(past->users.empty());
  EXPECT_EQ(past->total, 3);
  // The largest offset is an ordinary empty page. Computing offset + limit in int64_t would
  // overflow here.
  EXPECT_TRUE(Await(svc_->GetUserList(INT64_MAX, 10))->users.empty());
}

TEST_F(UserServiceTest, AdminOperationsOnAccounts) {
  uint64_t id = MustRegister("victim");
  // The scratch database holds only this one account, so an id 100 above it belongs to nobody.
  const uint64_t missing = id + 100;
  EXPECT_EQ(Await(svc_->GetProfile(missing)).error().Message(), "用户不存在");
  // Even an empty change set looks the account up first, so a missing one is reported instead of
  // passing as nothing to do.
  EXPECT_EQ(Await(svc_->UpdateProfile(missing, {})).error().Message(), "用户不存在");
  EXPECT_EQ(Await(svc_->ChangePassword(missing, "a", "bbbbbb")).error().Message(), "用户不存在");
  EXPECT_EQ(Await(svc_->DeleteUser(missing)).error().Message(), "用户不存在");
  EXPECT_EQ(Await(svc_->UpdateUserStatus(missing, 0)).error().Message(), "用户不存在");

  ASSERT_TRUE(Await(svc_->UpdateUserStatus(id, 0)).has_value());
  EXPECT_EQ(Await(svc_->GetProfile(id))->Status, 0);
  ASSERT_TRUE(Await(svc_->UpdateUserStatus(id, 1)).has_value());
  EXPECT_EQ(LoginError("victim", "secret1"), "");

  ASSERT_TRUE(Await(svc_->DeleteUser(id)).has_value());
  EXPECT_EQ(Await(svc_->GetProfile(id)).error().Message(), "用户不存在");
  // Counts the rows directly: the account is gone from the table, not merely hidden from
  // GetProfile.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM user"), "0\n");
}

// Every call is awaited alike, and none makes the awaiting thread (an I/O thread in the
// server) wait for a statement: the repository is called elsewhere, the caller resumed at home.
TEST_F(UserServiceTest, NoCallRunsTheRepositoryOnTheAwaitingThread) {
  uint64_t id = MustRegister("elsewhere");
  Await(svc_->GetProfile(id));  // the registration's calls, and any first-use work, out of the way
  repo_->Threads();
  struct Case {
    const char* name;
    // Each coroutine lambda reaches its captures through the closure stored here, so the array has
    // to outlive every run. DeleteUser stands last because the calls before it need the account.
    std::function<async::Task<void>()> call;
  } cases[] = {
      {"GetProfile", [&]() -> async::Task<void> { (void)co_await svc_->GetProfile(id); }},
      {"UpdateProfile", [&]() -> async::Task<void> { (void)co_await svc_->UpdateProfile(id, {}); }},
      {"ChangePassword", [&]() -> async::Task<void> { (void)co_await svc_->ChangePassword(id, "x", "y"); }},
      {"GetUserList", [&]() -> async::Task<void> { (void)co_await svc_->GetUserList(0, 10); }},
      {"UpdateUserStatus", [&]() -> async::Task<void> { (void)co_await svc_->UpdateUserStatus(id, 1); }},
      {"DeleteUser", [&]() -> async::Task<void> { (void)co_await svc_->DeleteUser(id); }},
  };
  for (const auto& tc : cases) {
    const auto caller = std::this_thread::get_id();  // RunTask's io_context runs here
    std::thread::id resumed;
    async::RunTask([&]() -> async::Task<void> {
      co_await tc.call();
      resumed = std::this_thread::get_id();
    });
    auto threads = repo_->Threads();
    // Without this check the next one would pass for a call that never reached the repository,
    // since an empty set contains no thread.
    EXPECT_FALSE(threads.empty()) << tc.name;
    EXPECT_FALSE(threads.contains(caller)) << tc.name;
    EXPECT_EQ(resumed, caller) << tc.name;
  }
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM user"), "0\n");
}

TEST_F(UserServiceTest, DatabaseFailuresAreWrapped) {
  uint64_t id = MustRegister("someone");
  Sql("DROP TABLE user");
  // The prefix names the step that failed and 1146 is the server's "no such table" error, so each
  // check shows both where the operation stopped and that the cause was kept.
  auto starts = [](const std::string& text, const std::string& prefix) {
    EXPECT_TRUE(text.starts_with(prefix + ": Error 1146 (42S02)")) << text;
  };
  starts(Await(svc_->Register({"another", "secret1"})).error().Message(), "检查用户名失败");
  starts(LoginError("someone", "secret1"), "查找用户失败");
  starts(Await(svc_->GetProfile(id)).error().Message(), "获取用户信息失败");
  // Deleting looks the account up first, so it fails with the look-up's message, the same one
  // GetProfile gives.
  starts(Await(svc_->DeleteUser(id)).error().Message(), "获取用户信息失败");
  starts(Await(svc_->GetUserList(0, 10)).error().Message(), "获取用户列表失败");
}

TEST_F(UserServiceTest, ConcurrentRegistrationsOfOneNameLeaveOneRow) {
  constexpr int kRacers = 8;
  std::atomic<int> ok{0};
  // Sized before the threads start and never resized. Each thread writes only its own element, so
  // no lock is needed.
  std::vector<std::string> failures(kRacers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      auto r = Await(svc_->Register({"racer", "secret1"}));
      if (r)
        ++ok;
      else
        failures[i] = r.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  for (const auto& f : failures) {
    // The winner leaves its element empty, so with 8 racers 7 texts are left to check.
    if (f.empty()) continue;
    // A loser can fail in two ways: its name check already sees the winner's row, or both checks
    // pass and the unique index refuses the later insert with 1062, duplicate entry.
    EXPECT_TRUE(f == "用户名已存在" || f.starts_with("创建用户失败: Error 1062 (23000)")) << f;
  }
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM user"), "1\n");
}

// A repository whose GetByID fails as configured: the one fault a real server can't show is an
// error that merely reads like the not-found error.
class FailingLookup : public CountingRepository {
 public:
  // There is no real repository behind this one, so a test may use only service calls that stop at
  // the failed GetByID.
  FailingLookup(errors::Error e) : CountingRepository(nullptr), err(std::move(e)) {}
  errors::Result<model::User> GetByID(uint64_t) override { return std::unexpected(err); }
  errors::Error err;
};

// A plain TEST without the fixture: it needs no database and runs even where the others are
// skipped.
TEST(UserServiceNotFound, RecognisedByIdentityNotText) {
  auto look_alike = NewUserService(std::make_shared<FailingLookup>(errors::Error("record not found")));
  EXPECT_EQ(Await(look_alike->GetProfile(1)).error().Message(), "获取用户信息失败: record not found");
  auto wrapped =
      NewUserService(std::make_shared<FailingLookup>(errors::Error::Wrap("scan", repository::ErrRecordNotFound())));
  // The wrapped error has a different text but keeps the not-found error as its cause, and that is
  // enough to be reported as a missing user.
  EXPECT_EQ(Await(wrapped->GetProfile(1)).error().Message(), "用户不存在");
  EXPECT_EQ(Await(wrapped->UpdateUserStatus(1, 0)).error().Message(), "用户不存在");
}

}  // namespace
}  // namespace orvex::service
