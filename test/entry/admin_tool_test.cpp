// orvex-admin against the test MariaDB: the first administrator made locally from an empty
// table, its recovery (account 1 deleted, password lost, account disabled), and the inputs it
// refuses. Every account the tool writes is then used through the real server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "test/support/e2e.hpp"

namespace orvex::testing {
namespace {

namespace fs = std::filesystem;

// The ORVEX_ADMIN_BINARY variable wins over the path compiled in. An empty result counts as not
// set.
std::string AdminBinary() {
  std::string b = Env("ORVEX_ADMIN_BINARY");
  return b.empty() ? ORVEX_ADMIN_BINARY_DEFAULT : b;
}

// Makes one shell word of any text. Nothing is special between single quotes except the quote
// itself, so each one closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. An empty string becomes '' and so still reaches the tool as an argument.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// What one run of the tool left behind. The status stays -1 until Shell fills it in, so it can't
// pass for an exit status of 0.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Each test gets a database and a scratch directory of its own. The tool reads prod.yaml there. A
// server is started only by the tests that need one, on the same database, so it sees the rows the
// tool wrote.
class AdminTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveServices()) GTEST_SKIP() << "no test MariaDB/Redis";
    db_ = std::make_unique<TestDatabase>("admin");
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvex-admin-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/config");
    // The tool's own file, as an operator's prod.yaml would be: the database password left to
    // the environment, and a Redis that is not there (the tool never needs it).
    std::string yaml = ServerProcess::ConfigYaml(
        FreePort(), db_->Name(), 0,
        {{"database", "  host: 127.0.0.1\n  port: " + Env("ORVEX_TEST_DB_PORT") + "\n  username: " +
                          Env("ORVEX_TEST_DB_USER") + "\n  password: \"\"\n  dbname: " + db_->Name() +
                          "\n  charset: utf8mb4\n  parseTime: true\n  loc: Local\n  maxIdleConns: 2\n"
                          "  maxOpenConns: 4\n"},
         {"redis", "  host: 127.0.0.1\n  port: " + std::to_string(FreePort()) +
                       "\n  password: \"\"\n  db: 0\n  poolSize: 2\n"}});
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool can read it.
    std::ofstream(dir_ + "/config/prod.yaml") << yaml;
  }

  // gtest calls this after a skipped SetUp too. dir_ is then still empty, and the check keeps
  // remove_all away from an empty path. The server is stopped before its surroundings go.
  void TearDown() override {
    server_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The tool in its directory with `input` on standard input; `env` is prepended as VAR=value.
  ToolRun Admin(const std::vector<std::string>& args, const std::string& input = "", const std::string& env = "") {
    // The input goes through a file, so a password needs no quoting and may hold any bytes.
    // Truncating matters because one test calls this many times: a shorter input must not keep the
    // tail of the one before.
    std::ofstream(dir_ + "/stdin", std::ios::binary | std::ios::trunc) << input;
    // APP_ENV is removed from the inherited environment, or a value set in the developer's shell
    // would override the -env the tests pass. `env` comes later in the command, so a test can set
    // APP_ENV again; it is not quoted and must already be valid shell words. The database password
    // travels here because the file leaves it empty.
    std::string cmd = "cd " + ShellQuote(dir_) +
                      " && env -u APP_ENV ORVEX_DATABASE_PASSWORD=" + ShellQuote(Env("ORVEX_TEST_DB_PASSWORD")) + " " +
                      env + " " + ShellQuote(AdminBinary());
    for (const auto& a : args) cmd += " " + ShellQuote(a);
    // The relative names resolve in dir_, since the cd comes first. Only standard error is
    // redirected, which leaves standard output for Shell to return, so the two can be checked
    // apart.
    cmd += " <stdin 2>stderr";
    ToolRun r;
    r.out = Shell(cmd, &r.status);
    std::ifstream in(dir_ + "/stderr");
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    return r;
  }

  // Sets port_, which Login, TokenOf and AsUser depend on, so this has to run before them. The
  // server gets a configuration of its own and runs as dev, while the tool uses prod.yaml; the
  // database name is what they share.
  void StartServer() {
    server_ = std::make_unique<ServerProcess>();
    port_ = FreePort();
    ASSERT_TRUE(server_->Start(ServerProcess::ConfigYaml(port_, db_->Name(), 0), {"-env", "dev"}, {}, port_))
        << server_->Stderr();
  }

  // The values are pasted into the JSON as they are, so they must not contain a quote or a
  // backslash.
  HttpResponse Login(const std::string& name, const std::string& password) {
    return Http(port_, "POST", "/api/auth/login", {}, R"({"name":")" + name + R"(","password":")" + password + R"("})");
  }
  // A refused login is recorded as a failure but doesn't stop the test; the token taken from such
  // a reply is then no use to the calls that follow.
  std::string TokenOf(const std::string& name, const std::string& password) {
    auto r = Login(name, password);
    EXPECT_EQ(r.status, 200) << r.body;
    return Field(r.body, "token");
  }
  HttpResponse AsUser(const std::string& token, const std::string& method, const std::string& target,
                      const std::string& body = "") {
    return Http(port_, method, target, {{"Authorization", "Bearer " + token}}, body);
  }

  // A row written without the tool (its password hash is never checked by these tests).
  void InsertRow(int id, const std::string& name, int status = 1) {
    // The ID is given explicitly, so a test decides whether account 1 exists. Status 1 is an
    // enabled account, 0 a disabled one.
    db_->Query("INSERT INTO `user` (id, name, password, status, created_at, updated_at) VALUES (" + std::to_string(id) +
               ", '" + name + "', 'no-hash', " + std::to_string(status) + ", NOW(), NOW())");
  }
  // The whole table as one string. It includes the password hash and updated_at, so comparing two
  // snapshots also catches a row that was rewritten in place, and the order by ID keeps them
  // comparable.
  std::string Rows() { return db_->Query("SELECT id, name, password, status, updated_at FROM `user` ORDER BY id"); }

  // Members are destroyed in reverse order, so the database, declared first, outlives the server
  // that uses it.
  std::unique_ptr<TestDatabase> db_;
  std::string dir_;
  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
};

TEST_F(AdminTool, FirstStartFromAnEmptyTableGivesAWorkingAdministrator) {
  ASSERT_EQ(Rows(), "");
  ToolRun r = Admin({"-env", "prod", "bootstrap", "admin"}, "first-admin-pass\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "已创建管理员账号: admin (ID 1)\n");
  EXPECT_EQ((r.out + r.err).find("first-admin-pass"), std::string::npos) << "the password is never shown";

  StartServer();
  auto login = Login("admin", "first-admin-pass");
  ASSERT_EQ(login.status, 200) << login.body << "\nthe line feed that ended the input is no part of the password";
  EXPECT_EQ(Field(login.body, "id"), "1");
  std::string admin = Field(login.body, "token");
  auto list = AsUser(admin, "GET", "/api/admin/users");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Field(list.body, "total"), "1");

  // Whoever registers next is an ordinary user.
  auto reg = Http(port_, "POST", "/api/auth/register", {}, R"({"name":"early-bird","password":"secret1"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(Field(reg.body, "id"), "2");
  // The token is valid, so the answer is 403 and not 401: account 2 is known but is no
  // administrator.
  EXPECT_EQ(AsUser(Field(reg.body, "token"), "GET", "/api/admin/users").status, 403);
}

TEST_F(AdminTool, BootstrapRefusesWhileAccountOneExists) {
  // This input has no line feed at its end, unlike the one in the test above; the tool takes both
  // forms.
  ASSERT_EQ(Admin({"-env", "prod", "bootstrap", "admin"}, "first-admin-pass").status, 0);
  const std::string before = Rows();
  // Another name, the same name, or an input that breaks the rules: the existing account is the
  // answer in each case.
  for (const auto& [name, input] : std::vector<std::pair<std::string, std::string>>{
           {"intruder", "intruder-pass"}, {"admin", "first-admin-pass"}, {"x", ""}}) {
    ToolRun r = Admin({"-env", "prod", "bootstrap", name}, input);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    // The message names the account that holds ID 1, not the name that was asked for. For the last
    // input, with its empty password, this also shows that the existing account is looked for
    // before the input is checked.
    EXPECT_NE(r.err.find("ID 为 1 的账号已存在: admin (ID 1)，未做任何更改"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Rows(), before) << "nothing was written";
}

TEST_F(AdminTool, BootstrapAfterAccountOneWasDeletedGetsIDOneAgain) {
  // Inserting ID 2 moves the table's counter to 3, and deleting row 1 doesn't bring it back. An
  // ordinary insert would therefore get 3, so the tool has to ask for ID 1 itself.
  InsertRow(1, "old-admin");
  InsertRow(2, "carol");
  db_->Query("DELETE FROM `user` WHERE id = 1");

  // Here -env follows the command and its name: flags are accepted after the other arguments too.
  ToolRun r = Admin({"bootstrap", "new-admin", "-env", "prod"}, "new-admin-pass\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "已创建管理员账号: new-admin (ID 1)\n");
  EXPECT_EQ(db_->Query("SELECT id, name, status FROM `user` ORDER BY id"), "1\tnew-admin\t1\n2\tcarol\t1\n");

  StartServer();
  std::string admin = TokenOf("new-admin", "new-admin-pass");
  EXPECT_EQ(AsUser(admin, "GET", "/api/admin/users").status, 200);
  // The counter goes on where it was.
  auto reg = Http(port_, "POST", "/api/auth/register", {}, R"({"name":"dave","password":"secret1"})");
  EXPECT_EQ(Field(reg.body, "id"), "3") << reg.body;
}

TEST_F(AdminTool, ResetPasswordThenLogInWithTheNewOne) {
  ASSERT_EQ(Admin({"-env", "prod", "bootstrap", "admin"}, "lost-password").status, 0);
  std::ofstream(dir_ + "/new-password") << "found-again-42\n";
  // Standard input is empty in this run, so the password can only come from the file. The login
  // below uses it without the line feed that ends the file.
  ToolRun r = Admin({"-env", "prod", "reset-password", "-password-file", dir_ + "/new-password", "admin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "已重置密码: admin (ID 1)\n");
  EXPECT_EQ((r.out + r.err).find("found-again-42"), std::string::npos);

  StartServer();
  auto old = Login("admin", "lost-password");
  EXPECT_EQ(old.status, 400);
  EXPECT_EQ(Field(old.body, "message"), "用户名或密码错误");
  std::string admin = TokenOf("admin", "found-again-42");
  EXPECT_EQ(AsUser(admin, "GET", "/api/admin/users").status, 200);
}

// Where the servers revoke tokens, a reset through the tool ends the account's earlier ones as a
// password change through the API does; a login afterwards gets a token that works.
TEST_F(AdminTool, ResetPasswordEndsEarlierTokensWhereTheServersRevokeThem) {
  constexpr int kRedisDB = 12;  // a database of its own: token generations are per account ID
  const std::string auth = "  revocation: true\n";
  // Unlike the file from SetUp, this one keeps the Redis that ConfigYaml supplies. The tool and
  // the server must use the same Redis database, and both need revocation on, for a reset in one
  // to be seen by the other.
  std::string yaml = ServerProcess::ConfigYaml(
      FreePort(), db_->Name(), kRedisDB,
      {{"database", "  host: 127.0.0.1\n  port: " + Env("ORVEX_TEST_DB_PORT") +
                        "\n  username: " + Env("ORVEX_TEST_DB_USER") + "\n  password: \"\"\n  dbname: " + db_->Name() +
                        "\n  charset: utf8mb4\n  parseTime: true\n  loc: Local\n  maxIdleConns: 2\n"
                        "  maxOpenConns: 4\n"},
       {"auth", auth}});
  std::ofstream(dir_ + "/config/prod.yaml", std::ios::trunc) << yaml;
  (void)RedisCli(kRedisDB, "FLUSHDB");
  // The flush has to come first. The account is ID 1 in every run, so generations left in Redis by
  // an earlier run would belong to this account as well.
  ASSERT_EQ(Admin({"-env", "prod", "bootstrap", "admin"}, "lost-password").status, 0);
  // StartServer is not used because it passes Redis database 0 and no auth section.
  server_ = std::make_unique<ServerProcess>();
  port_ = FreePort();
  ASSERT_TRUE(server_->Start(ServerProcess::ConfigYaml(port_, db_->Name(), kRedisDB, {{"auth", auth}}), {"-env", "dev"},
                             {}, port_))
      << server_->Stderr();
  std::string before = TokenOf("admin", "lost-password");
  // Shows that the token works before the reset, so that the 401 below can be put down to the
  // reset.
  ASSERT_EQ(AsUser(before, "GET", "/api/user/profile").status, 200);

  ToolRun r = Admin({"-env", "prod", "reset-password", "admin"}, "found-again-42");
  ASSERT_EQ(r.status, 0) << r.err;
  auto old = AsUser(before, "GET", "/api/user/profile");
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(Field(old.body, "message"), "无效的令牌: token has been revoked") << old.body;
  std::string after = TokenOf("admin", "found-again-42");
  EXPECT_EQ(AsUser(after, "GET", "/api/admin/users").status, 200);
}

TEST_F(AdminTool, EnableOfADisabledAccount) {
  ASSERT_EQ(Admin({"-env", "prod", "bootstrap", "admin"}, "admin-pass").status, 0);
  StartServer();
  auto reg = Http(port_, "POST", "/api/auth/register", {}, R"({"name":"bob","password":"bob-pass"})");
  ASSERT_EQ(Field(reg.body, "id"), "2") << reg.body;
  std::string admin = TokenOf("admin", "admin-pass");
  ASSERT_EQ(AsUser(admin, "PUT", "/api/admin/users/2/status", R"({"status":0})").status, 200);
  EXPECT_EQ(Field(Login("bob", "bob-pass").body, "message"), "用户账号已被禁用");

  // APP_ENV names the file as it does for the server, over -env.
  ToolRun r = Admin({"-env", "stage", "enable", "2"}, "", "APP_ENV=prod");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "已启用账号: bob (ID 2)\n");
  EXPECT_EQ(Login("bob", "bob-pass").status, 200);

  // The administrator disabled itself: the tool brings it back.
  ASSERT_EQ(AsUser(admin, "PUT", "/api/admin/users/1/status", R"({"status":0})").status, 200);
  // Leading zeros are accepted: 001 means account 1.
  ASSERT_EQ(Admin({"-env", "prod", "enable", "001"}).status, 0);
  EXPECT_EQ(Login("admin", "admin-pass").status, 200);
}

// Inputs the tool refuses with the server's own rules and messages; none of them writes.
TEST_F(AdminTool, RefusedInputsChangeNothing) {
  // Only account 2 exists. With ID 1 free, the bootstrap cases get past the check for an existing
  // account and reach the rule each one is meant to break.
  InsertRow(2, "bob");
  const std::string before = Rows();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  std::string chinese;
  for (int i = 0; i < 25; ++i) chinese += "密";  // 25 characters, 75 bytes
  // The 25 characters pass the length rule, which counts characters, but their 75 bytes are over
  // bcrypt's limit of 72. The 101 letters already fail the length rule, so bcrypt is never
  // reported for them.
  const std::vector<Case> cases = {
      {{"bootstrap", "ab"},
       "secret1",
       "Key: 'UserRegisterRequest.Name' Error:Field validation for 'Name' failed on the 'min' tag"},
      {{"bootstrap", "admin"},
       "12345",
       "请求参数错误: Key: 'UserRegisterRequest.Password' Error:Field validation for 'Password' failed on the 'min' "
       "tag"},
      {{"bootstrap", "admin"}, "", "failed on the 'required' tag"},
      {{"bootstrap", "admin"}, std::string(101, 'x'), "for 'Password' failed on the 'max' tag"},
      {{"bootstrap", "admin"}, chinese, "创建用户失败: bcrypt: password length exceeds 72 bytes"},
      {{"bootstrap", "bob"}, "secret1", "用户名已存在"},
      {{"reset-password", "bob"},
       "12345",
       "Key: 'NewPassword' Error:Field validation for 'NewPassword' failed on the 'min' tag"},
      {{"reset-password", "bob"}, std::string(73, 'a'), "设置新密码失败: bcrypt: password length exceeds 72 bytes"},
      {{"reset-password", "nobody"}, "secret1", "用户不存在"},
      {{"enable", "99"}, "", "用户不存在"},
      {{"-password-file", "/nonexistent/pw", "reset-password", "bob"}, "secret1", "读取密码文件失败: /nonexistent/pw"},
      {{"-env", "nosuch", "enable", "2"}, "", "加载配置失败"},
  };
  for (const auto& c : cases) {
    // A case can override this default by bringing its own -env, as the last one does: the later
    // flag wins, and nosuch has no file.
    std::vector<std::string> args = {"-env", "prod"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = Admin(args, c.input);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << what << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << what << ": " << r.err;
    // An empty input would be found in any text, and 12345 is too short to be a telling match, so
    // only inputs of six bytes or more are searched for.
    if (c.input.size() >= 6) {
      EXPECT_EQ(r.err.find(c.input), std::string::npos) << what << ": the password is shown";
    }
  }
  EXPECT_EQ(Rows(), before);
}

TEST_F(AdminTool, CommandLineErrorsExitTwoBeforeAnythingIsRead) {
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold, so it is refused as an
  // ID just like abc.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", "x"},
      {"bootstrap"},
      {"bootstrap", "a", "b"},
      {"enable", "abc"},
      {"enable", "4294967296"},
      {"enable", "-1"},
      {"-nosuch", "enable", "1"},
      {"enable", "1", "-password-file"},
  };
  for (const auto& args : cases) {
    // No configuration file at all: a usage error must come first.
    ToolRun r = Admin(args, "", "APP_ENV=absent");
    // A configuration that can't be loaded ends with 1, as the test above shows, so a 2 proves
    // that the arguments were checked first.
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args) << r.err;
    EXPECT_NE(r.err.find("bootstrap NAME"), std::string::npos) << "the usage names the commands";
  }
  // Asking for help is no error: the status is 0, though the text still goes to standard error.
  ToolRun help = Admin({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("reset-password NAME"), std::string::npos);
}

}  // namespace
}  // namespace orvex::testing
