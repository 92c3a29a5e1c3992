// Two instances of the built server on one Redis and one database, with auth.revocation and
// failed-login throttling on: what one instance ends or locks, the other refuses too.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "pkg/crypto/crypto.hpp"
#include "test/faults/faults.hpp"

namespace f = orvex::faults;
namespace t = orvex::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kMaxFailed = 3;
constexpr int kLockout = 60;

class TwoInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
    ASSERT_TRUE(redis_.Ok());
    db_ = std::make_unique<t::TestDatabase>("f_sessions");
    const std::string auth = "  revocation: true\n  maxFailedLogins: " + std::to_string(kMaxFailed) +
                             "\n  lockoutSeconds: " + std::to_string(kLockout) + "\n";
    for (int i = 0; i < 2; ++i) {
      ports_[i] = t::FreePort();
      servers_[i] = std::make_unique<t::ServerProcess>();
      servers_[i]->DiscardStdout();
      ASSERT_TRUE(servers_[i]->Start(
          t::ServerProcess::ConfigYaml(ports_[i], db_->Name(), 0, {{"redis", redis_.RedisYaml(0)}, {"auth", auth}}),
          {"-env", "dev"}, {}, ports_[i]))
          << servers_[i]->Stderr();
    }
  }

  t::HttpResponse Call(int instance, const std::string& method, const std::string& target,
                       const std::string& token = "", const std::string& body = "") {
    return t::Http(ports_[instance], method, target, f::Json(token), body);
  }
  t::HttpResponse Login(int instance, const std::string& name, const std::string& password) {
    return Call(instance, "POST", "/api/auth/login", "",
                R"({"name":")" + name + R"(","password":")" + password + R"("})");
  }
  // Registers the account and returns its token (the first account is the administrator).
  std::string Register(const std::string& name, const std::string& password) {
    auto r =
        Call(0, "POST", "/api/auth/register", "", R"({"name":")" + name + R"(","password":")" + password + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return f::Field(r.body, "token");
  }
  std::string TokenOf(int instance, const std::string& name, const std::string& password) {
    auto r = Login(instance, name, password);
    EXPECT_EQ(r.status, 200) << r.body;
    return f::Field(r.body, "token");
  }
  int Profile(int instance, const std::string& token) {
    return Call(instance, "GET", "/api/user/profile", token).status;
  }
  // How long until instance refuses the token as revoked; fails the test past the deadline.
  std::chrono::milliseconds UntilRevoked(int instance, const std::string& token, std::chrono::milliseconds limit = 3s) {
    const auto start = f::Clock::now();
    for (;;) {
      auto r = Call(instance, "GET", "/api/user/profile", token);
      if (r.status == 401) {
        EXPECT_EQ(r.body, R"({"code":401,"message":"无效的令牌: token has been revoked"})");
        break;
      }
      EXPECT_EQ(r.status, 200) << r.body;
      if (f::Clock::now() - start > limit) {
        ADD_FAILURE() << "still accepted after " << limit.count() << " ms";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(f::Clock::now() - start);
  }

  t::PrivateRedis redis_;
  std::unique_ptr<t::TestDatabase> db_;
  int ports_[2] = {0, 0};
  std::unique_ptr<t::ServerProcess> servers_[2];
};

// A change through A ends the account's earlier tokens on A at once and on B within a second;
// a login right after (within the same clock second) gets a token that works everywhere.
TEST_F(TwoInstances, DisableDeleteAndPasswordChangeEndEarlierTokens) {
  const std::string admin = Register("root", "root-pw");
  struct Case {
    std::string name;
    // Makes the change through instance 0; returns the password a new login uses, or "" when
    // the account can't log in any more.
    std::function<std::string(const std::string& token)> change;
  } cases[] = {
      {"disabled",
       [&](const std::string&) {
         auto r = Call(0, "PUT", "/api/admin/users/2/status", admin, R"({"status":0})");
         EXPECT_EQ(r.status, 200) << r.body;
         return std::string();
       }},
      {"deleted",
       [&](const std::string&) {
         auto r = Call(0, "DELETE", "/api/admin/users/3", admin);
         EXPECT_EQ(r.status, 200) << r.body;
         return std::string();
       }},
      {"changer",
       [&](const std::string& token) {
         auto r =
             Call(0, "PUT", "/api/user/password", token, R"({"old_password":"pw-123456","new_password":"pw-654321"})");
         EXPECT_EQ(r.status, 200) << r.body;
         return std::string("pw-654321");
       }},
  };
  for (auto& tc : cases) Register(tc.name, "pw-123456");
  std::map<std::string, std::string> ended;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string token = TokenOf(1, tc.name, "pw-123456");
    ended[tc.name] = token;
    ASSERT_EQ(Profile(1, token), 200);
    ASSERT_EQ(Profile(0, token), 200);  // both instances have read the generation now
    const std::string password = tc.change(token);
    EXPECT_EQ(Profile(0, token), 401) << "the instance that made the change refuses at once";
    EXPECT_LE(UntilRevoked(1, token), 1000ms);
    if (!password.empty()) {
      const std::string fresh = TokenOf(0, tc.name, password);
      EXPECT_EQ(Profile(0, fresh), 200);
      EXPECT_EQ(Profile(1, fresh), 200);
    }
  }
  // Enabling again brings no old token back; a new login works.
  auto on = Call(1, "PUT", "/api/admin/users/2/status", admin, R"({"status":1})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(Profile(0, ended["disabled"]), 401);
  EXPECT_EQ(Profile(1, ended["disabled"]), 401);
  const std::string fresh = TokenOf(1, "disabled", "pw-123456");
  EXPECT_EQ(Profile(0, fresh), 200);
  EXPECT_EQ(Profile(1, admin), 200) << "the administrator's own token was never touched";
}

// The "iat" claim of a token (whole seconds).
std::string IssuedAt(const std::string& token) {
  size_t a = token.find('.'), b = token.find('.', a + 1);
  auto payload = orvex::crypto::Base64URLDecode(token.substr(a + 1, b - a - 1));
  return payload ? f::Field(*payload, "iat") : "";
}

TEST_F(TwoInstances, LogoutEndsEveryTokenOfTheCaller) {
  Register("root", "root-pw");
  Register("walker", "pw-123456");
  // Early in a clock second, so the logout and the next login fall within the same one.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::this_thread::sleep_for(1s - (now - std::chrono::duration_cast<std::chrono::seconds>(now)) + 20ms);
  const std::string one = TokenOf(0, "walker", "pw-123456");
  const std::string two = TokenOf(1, "walker", "pw-123456");
  const std::string other = TokenOf(1, "root", "root-pw");
  ASSERT_EQ(Profile(1, two), 200);
  auto out = Call(0, "POST", "/api/auth/logout", one);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"code":200,"message":"登出成功"})");
  EXPECT_EQ(Profile(0, one), 401);
  EXPECT_LE(UntilRevoked(1, two), 1000ms);
  EXPECT_EQ(Profile(1, other), 200) << "another account's tokens stay";
  // Logged out already: the guard refuses the second logout.
  EXPECT_EQ(Call(1, "POST", "/api/auth/logout", one).status, 401);
  const std::string again = TokenOf(1, "walker", "pw-123456");
  EXPECT_EQ(Profile(0, again), 200);
  EXPECT_EQ(Profile(1, one), 401);

  // A login within the same clock second as the logout gets a token that works (a token's iat
  // is in seconds). Tried until the two land in one second, which a loaded machine may delay.
  bool same_second = false;
  for (int attempt = 0; attempt < 5 && !same_second; ++attempt) {
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    std::this_thread::sleep_for(1s - (t - std::chrono::duration_cast<std::chrono::seconds>(t)) + 20ms);
    const std::string before = TokenOf(0, "walker", "pw-123456");
    ASSERT_EQ(Call(0, "POST", "/api/auth/logout", before).status, 200);
    const std::string after = TokenOf(1, "walker", "pw-123456");
    if (IssuedAt(after) != IssuedAt(before)) continue;
    same_second = true;
    EXPECT_EQ(Profile(0, after), 200);
    EXPECT_EQ(Profile(0, before), 401);
  }
  EXPECT_TRUE(same_second) << "no logout and login fell within one second in five tries";
}

// Without Redis the check can't be made: 500, never the profile.
TEST_F(TwoInstances, RedisDownRefusesEveryToken) {
  const std::string token = Register("root", "root-pw");
  ASSERT_EQ(Profile(1, token), 200);
  redis_.Stop();
  std::this_thread::sleep_for(700ms);  // past the generation cache's life
  for (int i : {0, 1}) {
    auto r = Call(i, "GET", "/api/user/profile", token);
    EXPECT_EQ(r.status, 500) << i;
    EXPECT_EQ(r.body, R"({"code":500,"message":"内部服务器错误"})") << i;
    auto login = Login(i, "root", "root-pw");
    EXPECT_EQ(login.status, 500) << login.body;
    EXPECT_EQ(login.body, R"({"code":500,"message":"内部服务器错误"})");
  }
  ASSERT_TRUE(redis_.Start());
  EXPECT_EQ(Profile(0, token), 200);
}

// Many attempts at once on both instances, for a known and an unknown name alike: exactly N
// passwords are checked, every other attempt gets the limiter's 429, even with the right one.
TEST_F(TwoInstances, FailedLoginsLockANameExactlyAcrossInstances) {
  Register("root", "root-pw");
  Register("victim", "right-pw");
  for (const std::string name : {"victim", "nobody-here"}) {
    SCOPED_TRACE(name);
    std::mutex mu;
    std::map<int, int> statuses;
    std::vector<std::string> refusals;
    f::Parallel(20, 10, [&](int i) {
      auto r = Login(i % 2, name, "wrong-pw");
      std::lock_guard lock(mu);
      statuses[r.status]++;
      if (r.status == 400) {
        EXPECT_EQ(r.body, R"({"code":400,"message":"用户名或密码错误"})");
      }
      if (r.status == 429) refusals.push_back(r.body);
    });
    EXPECT_EQ(statuses[400], kMaxFailed);
    EXPECT_EQ(statuses[429], 20 - kMaxFailed);
    EXPECT_EQ(statuses.size(), 2u);
    for (const auto& body : refusals) {
      ASSERT_TRUE(body.starts_with(R"({"code":429,"message":"请求过于频繁，请稍后再试","retry_after":)")) << body;
      int retry = std::atoi(f::Field(body, "retry_after").c_str());
      EXPECT_GT(retry, kLockout - 5) << body;
      EXPECT_LE(retry, kLockout) << body;
    }
    EXPECT_EQ(Login(0, name, name == "victim" ? "right-pw" : "wrong-pw").status, 429);
  }
  // Every spelling the table takes for the name shares its lock.
  EXPECT_EQ(Login(1, "VICTIM", "right-pw").status, 429);
  EXPECT_EQ(Login(1, "victim ", "right-pw").status, 429);
  EXPECT_EQ(Login(1, "root", "root-pw").status, 200) << "other names go on";
}

TEST_F(TwoInstances, SuccessStartsTheCountAgain) {
  Register("root", "root-pw");
  Register("forgetful", "right-pw");
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kMaxFailed - 1; ++i) EXPECT_EQ(Login(i % 2, "forgetful", "wrong-pw").status, 400);
    EXPECT_EQ(Login(round, "forgetful", "right-pw").status, 200) << round;
  }
  for (int i = 0; i < kMaxFailed; ++i) EXPECT_EQ(Login(i % 2, "forgetful", "wrong-pw").status, 400);
  EXPECT_EQ(Login(0, "forgetful", "right-pw").status, 429);
}

}  // namespace
