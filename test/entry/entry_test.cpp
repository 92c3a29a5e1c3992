// Black-box tests of the process entry: the built binary in a scratch working directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/e2e.hpp"
#include "test/support/net.hpp"

#ifndef ORVEX_API_BINARY_DEFAULT
// Lets the file compile when the build defines no path. With ORVEX_BINARY unset as well, Binary()
// is empty and the tests are skipped.
#define ORVEX_API_BINARY_DEFAULT ""
#endif

// POSIX leaves it to the program to declare this variable; no header is bound to do so.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::testing::CanConnect;
using orvex::testing::FreePort;
using orvex::testing::Messages;

// An unset variable and an empty one look the same to the callers, which treat both as not
// configured.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Binary() {
  std::string b = Env("ORVEX_BINARY");
  return b.empty() ? ORVEX_API_BINARY_DEFAULT : b;
}

// Returns what the file holds at this moment, or an empty string if it can't be opened. The
// waiting loops call it again and again while the server is still writing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The binary started in `dir` with its output in files; killed if still running at the end.
class Process {
 public:
  // Both string lists and both pointer arrays are built before the fork, so the child has nothing
  // left to allocate: it opens its files, changes directory, sets up its descriptors and signal
  // mask, and calls execve.
  Process(const std::string& dir, const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
      : out_(dir + "/stdout.txt"), err_(dir + "/stderr.txt") {
    // A clean environment: nothing of this test's own settings leaks into the server.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.starts_with("APP_ENV=") || kv.starts_with("ORVEX_")) continue;
      envs.push_back(kv);
    }
    // Added after the filter, so the ORVEX_ and APP_ENV values a test passes do arrive. Going
    // through execve also allows names with a dot, such as ORVEX_JWT.SECRET, which a shell can't
    // assign.
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    // These point into the strings of argv and envs, so neither list may change from here to the
    // execve. execve finds the end of each array by its null pointer.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      // A child that can't be set up ends with 127, the status a shell gives for a command it
      // can't find. _exit skips the exit handlers and the stdio buffers copied from the test
      // process, which would otherwise be run or written twice.
      if (o < 0 || e < 0 || in < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
      ::dup2(in, 0), ::dup2(o, 1), ::dup2(e, 2);
      // A blocked signal stays blocked across execve. The empty mask makes sure the SIGTERM and
      // SIGINT of these tests reach the server whatever the test process had blocked.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
  }
  // Kills only a child that has not been reaped. After that the system may give its number to
  // another process. The waitpid that follows keeps a killed child from staying behind as a
  // zombie.
  ~Process() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, 128+signal when killed by one, or -1 when still running after `limit`.
  int Wait(std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // A child can be reaped only once, so the result is kept in status_ and a second Wait returns
    // it without asking the system again.
    while (status_ < 0) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // The shell's convention: a process ended by SIGTERM, signal 15, gives 143, while one that
        // handles the signal and returns gives its own exit status.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      // Checked after waitpid, so a process that has already ended is noticed even when the limit
      // is zero.
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  // Looks without waiting. It may be the call that reaps the child, so it has to store the status
  // in the same form as Wait, which is often called next.
  bool Exited() {
    if (status_ >= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    return false;
  }
  std::string Stdout() const { return ReadAll(out_); }
  std::string Stderr() const { return ReadAll(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  // -1 until the child has been reaped. Real results are 0 or more, so the sign alone tells Wait,
  // Exited and the destructor whether the child is still theirs to wait for.
  int status_ = -1;
};

// A listening socket on 127.0.0.1; port 0 picks a free one.
class Listener {
 public:
  // Nothing here ever calls accept. The kernel completes the handshake for connections in the
  // queue, so a client believes it is connected and then waits for an answer that doesn't come. If
  // any step fails the port stays 0, which the tests check for.
  explicit Listener(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // With port 0 the system chooses the number at bind, so it has to be read back from the
    // socket.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  // Can be called more than once: the descriptor is set to -1, so the destructor doesn't close a
  // number that may since belong to something else.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Port() const { return port_; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The same file with log.format json.
std::string Json(std::string yaml) {
  // 12 is the length of the text being replaced. That text must be present: if find fails, replace
  // throws std::out_of_range.
  yaml.replace(yaml.find("format: text"), 12, "format: json");
  return yaml;
}

// Compares whole messages, not parts of them, so a longer line that merely contains the text
// doesn't count.
bool HasMessage(const std::string& text, const std::string& msg) {
  for (const auto& m : Messages(text))
    if (m == msg) return true;
  return false;
}

// Builds a complete configuration from defaults, with the entries of `over` taking their place.
// The keys are short names used only here, not paths in the YAML; a key that isn't read below has
// no effect. With the defaults, start-up gets as far as the database and fails there.
std::string Yaml(const std::map<std::string, std::string>& over = {}) {
  // Database and Redis point at a closed port: reaching them is a failure these tests see.
  std::map<std::string, std::string> v = {
      {"port", "8080"},          {"mode", "release"},  {"db_host", "127.0.0.1"},
      {"db_port", "1"},          {"db_user", "orvex"}, {"db_password", "x"},
      {"db_name", "orvex_none"}, {"redis_port", "1"},  {"secret", "entry-test-secret"},
  };
  for (const auto& [k, val] : over) v[k] = val;
  // Several tests edit this text by searching for exact pieces of it: "server:\n", "format: text",
  // "expireHours: 24" and "  requests: 100". Changing the spelling or spacing of those means
  // changing the tests too.
  return "server:\n  port: \"" + v["port"] + "\"\n  mode: \"" + v["mode"] +
         "\"\n"
         "database:\n  host: " +
         v["db_host"] + "\n  port: " + v["db_port"] + "\n  username: \"" + v["db_user"] + "\"\n  password: \"" +
         v["db_password"] + "\"\n  dbname: " + v["db_name"] +
         "\n  charset: utf8mb4\n  parseTime: true\n  loc: Local\n  maxIdleConns: 2\n  maxOpenConns: 4\n"
         "redis:\n  host: 127.0.0.1\n  port: " +
         v["redis_port"] +
         "\n  password: \"\"\n  db: 0\n  poolSize: 0\n"
         "jwt:\n  secret: \"" +
         v["secret"] +
         "\"\n  expireHours: 24\n"
         "rateLimit:\n  enabled: false\n  requests: 100\n  window: 60\n"
         "cors:\n  allowOrigins: [http://localhost:3000]\n  allowMethods: [GET, POST]\n"
         "  allowHeaders: [Origin, Content-Type]\n"
         "log:\n  level: info\n  format: text\n  output: stdout\n";
}

// Gives each test an empty directory tree to start the server in. No configuration is written
// until a test asks for it, so the tests about the command line and the missing file need no
// preparation.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Binary().empty() || ::access(Binary().c_str(), X_OK) != 0) GTEST_SKIP() << "server binary not built";
    std::string tmpl = (fs::temp_directory_path() / "entry_test.XXXXXX").string();
    // The tests compare paths printed by the server with paths built from dir_. Resolving symbolic
    // links first keeps the two equal where the temporary directory is itself reached through a
    // link.
    root_ = fs::canonical(::mkdtemp(tmpl.data())).string();
    dir_ = root_ + "/a/b/c";  // every search directory lies inside the scratch tree
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  // Replaces an earlier file of the same name, so a test can go through several configurations. It
  // has to be called before the Process that should read the file.
  void WriteConfig(const std::string& env, const std::string& text) {
    fs::create_directories(dir_ + "/config");
    std::ofstream(dir_ + "/config/" + env + ".yaml") << text;
  }
  std::string root_, dir_;
};

TEST_F(EntryTest, CommandLine) {
  // The usage names the program as it was started, which is argv[0], the path from Binary().
  const std::string usage =
      "Usage of " + Binary() + ":\n  -env string\n    \t运行环境 (dev, stage, prod) (default \"dev\")\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_text;
  };
  const Case cases[] = {
      {{"-h"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-port", "8080"}, 2, "flag provided but not defined: -port\n" + usage},
      {{"-env"}, 2, "flag needs an argument: -env\n" + usage},
      {{"---env=dev"}, 2, "bad flag syntax: ---env=dev\n" + usage},
  };
  // No config directory exists: none of these may get as far as loading one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Process p(dir_, c.args, {});
    // The status tells the cases apart: 0 for a request for help, 2 for a wrong command line. A
    // missing configuration would give 1, as the next test shows.
    EXPECT_EQ(p.Wait(), c.status);
    EXPECT_EQ(p.Stderr(), c.stderr_text);
    EXPECT_EQ(p.Stdout(), "");
  }
}

TEST_F(EntryTest, MissingConfigIsFatal) {
  Process p(dir_, {}, {});
  EXPECT_EQ(p.Wait(), 1);
  // The message lists the directories in search order: the working directory's own config first,
  // then those of its parent and grandparent.
  EXPECT_EQ(Messages(p.Stderr()),
            std::vector<std::string>{"加载配置失败: 读取配置文件失败: Config File \"dev\" Not Found in \"[" + dir_ +
                                     "/config " + root_ + "/a/b/config " + root_ + "/a/config]\""});
}

TEST_F(EntryTest, DecodingFailureIsFatal) {
  WriteConfig("dev", Yaml());
  // The file says parseTime: true, which is valid. The variable overrides it although its name is
  // in capitals, and "yes" is not accepted as a boolean.
  Process p(dir_, {}, {{"ORVEX_DATABASE.PARSETIME", "yes"}});
  EXPECT_EQ(p.Wait(), 1);
  auto lines = Messages(p.Stderr());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "加载配置失败: 解析配置文件失败: decoding failed due to the following error(s):");
  // One error takes three lines of text: the heading, an empty line and the reason.
  ASSERT_EQ(lines.size(), 3u) << p.Stderr();
  EXPECT_EQ(lines[1], "");
  // The key in single quotes, then the reason: no list marker before it.
  EXPECT_EQ(lines[2], "'database.parseTime' expected a boolean: cannot parse \"yes\": invalid syntax");
}

// Under log.format json (from the file or its variable) a fatal line after the file was read is
// one JSON object whose message is the whole text, a decoding failure's lines included; a file
// that does not parse can't name a form, and its fatal line stays text.
TEST_F(EntryTest, FatalLinesTakeTheFileLogForm) {
  // The same text the test above reads as three lines. In JSON form the line breaks stay inside
  // the one message, so it is compared as a single string.
  const std::string decoding =
      "加载配置失败: 解析配置文件失败: decoding failed due to the following error(s):\n\n"
      "'database.parseTime' expected a boolean: cannot parse \"yes\": invalid syntax";
  // The second case leaves the file at text and sets only the variable. Its value is in capitals,
  // so the format is accepted in either case. It also breaks parseTime, which shows that the log
  // form is known even when decoding fails.
  struct Case {
    std::string name, yaml;
    std::map<std::string, std::string> env;
    std::string message;  // the whole fatal message; a prefix when it ends in "*"
    bool json;
  } cases[] = {
      {"decoding failure", Json(Yaml()), {{"ORVEX_DATABASE.PARSETIME", "yes"}}, decoding, true},
      {"decoding failure, json from the variable",
       Yaml(),
       {{"ORVEX_DATABASE_PARSETIME", "yes"}, {"ORVEX_LOG_FORMAT", "JSON"}},
       decoding,
       true},
      {"database not reached", Json(Yaml()), {}, "初始化数据库失败: *", true},
      {"jwt.secret empty", Json(Yaml({{"secret", ""}})), {}, "加载配置失败: jwt.secret 不能为空", true},
      {"YAML that does not parse",
       Json(Yaml()) + "broken: [unclosed\n",
       {},
       "加载配置失败: 读取配置文件失败: *",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig("dev", c.yaml);
    Process p(dir_, {}, c.env);
    EXPECT_EQ(p.Wait(), 1);
    const std::string err = p.Stderr();
    ASSERT_FALSE(err.empty());
    const auto lines = Messages(err);
    ASSERT_FALSE(lines.empty());
    std::string message;
    if (c.json) {
      boost::json::error_code ec;
      // The fatal line is the last one, and parsing it alone proves that the whole message fits in
      // one object on one line.
      auto v = boost::json::parse(lines.back(), ec);
      ASSERT_TRUE(!ec && v.is_object()) << err;
      EXPECT_EQ(v.at("level"), "fatal") << err;
      EXPECT_TRUE(v.as_object().contains("time")) << err;
      message = std::string(v.at("message").as_string());
      // Lines logged before the fatal one must be JSON too, so that a reader of the log never
      // meets a mix of forms.
      for (const auto& line : lines) EXPECT_TRUE(line.starts_with("{\"time\":")) << err;
    } else {
      message = lines.back();
      EXPECT_EQ(err.find("{\""), std::string::npos) << err;
    }
    // A message ending in "*" is compared without the star and only as a prefix, for errors whose
    // tail comes from the system or a library. "初始化数据库失败: *" accepts any reason after the colon.
    if (c.message.ends_with('*'))
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 1))) << message;
    else
      EXPECT_EQ(message, c.message);
  }
}

TEST_F(EntryTest, UnknownModeStopsBeforeTheDatabase) {
  // Mode names are matched exactly, so a capital letter is enough to be refused.
  WriteConfig("dev", Yaml({{"mode", "Debug"}}));
  Process p(dir_, {}, {});
  EXPECT_EQ(p.Wait(), 1);
  std::string err = p.Stderr();
  EXPECT_TRUE(HasMessage(err, "已加载配置文件: " + dir_ + "/config/dev.yaml")) << err;
  auto lines = Messages(err);
  // Just two lines: the loaded file and the refusal. The refusal has to name the value it got and
  // the three it would take; find respects case, so "Debug" can't stand in for "debug".
  ASSERT_EQ(lines.size(), 2u) << err;
  for (const char* word : {"Debug", "debug", "release", "test"})
    EXPECT_NE(lines[1].find(word), std::string::npos) << lines[1];
  EXPECT_EQ(err.find("数据库"), std::string::npos) << err;
}

TEST_F(EntryTest, EmptyJwtSecretIsRefused) {
  WriteConfig("dev", Yaml({{"secret", ""}}));
  {
    Process p(dir_, {}, {});
    EXPECT_EQ(p.Wait(), 1);
    auto lines = Messages(p.Stderr());
    ASSERT_EQ(lines.size(), 2u) << p.Stderr();
    EXPECT_EQ(lines[1], "加载配置失败: jwt.secret 不能为空");
  }
  // The secret set through the environment passes the check (start-up then stops at the mode).
  WriteConfig("dev", Yaml({{"secret", ""}, {"mode", "bogus"}}));
  Process p(dir_, {}, {{"ORVEX_JWT.SECRET", "from-environment"}});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.Stderr().find("jwt.secret"), std::string::npos) << p.Stderr();
  // Finding the mode in the output shows that start-up really got past the secret and didn't end
  // earlier for some other reason.
  EXPECT_NE(p.Stderr().find("bogus"), std::string::npos) << p.Stderr();
}

// Warnings come right after the load and never stop start-up (here it goes on to the database).
TEST_F(EntryTest, StartupWarningsThenStartUpGoesOn) {
  std::string yaml = Yaml({{"mode", "debug"}});
  // Both replaced pieces are 15 characters long. The first gives tokens no lifetime, the second
  // misspells a key, and together with debug mode they produce one warning each.
  yaml.replace(yaml.find("expireHours: 24"), 15, "expireHours: 0");
  yaml.replace(yaml.find("  requests: 100"), 15, "  requets: 100");
  WriteConfig("dev", yaml);
  Process p(dir_, {}, {});
  EXPECT_EQ(p.Wait(), 1);
  auto lines = Messages(p.Stderr());
  const std::vector<std::string> want = {
      "已加载配置文件: " + dir_ + "/config/dev.yaml",
      "unknown key rateLimit.requets (did you mean rateLimit.requests?)",
      "jwt.expireHours is 0: tokens would be born expired (set it above 0)",
      "the router runs in debug mode with the API listener on :8080, not a loopback address: its debug routes are "
      "open to the network",
  };
  // There must be more lines than the expected ones, because the warnings are followed by at least
  // the database failure. Only the beginning is compared exactly.
  ASSERT_GT(lines.size(), want.size()) << p.Stderr();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + long(want.size())), want);
  EXPECT_TRUE(lines.back().starts_with("初始化数据库失败: ")) << p.Stderr();
}

// A misspelled variable changes nothing, and says so with the nearest key before start-up stops
// for the secret it failed to set.
TEST_F(EntryTest, MisspelledVariablesWarnWithTheNearestKey) {
  WriteConfig("dev", Yaml({{"secret", ""}}));
  // Each name is wrong in its own way: a missing letter, or a camel-case key split at its
  // capitals. For ORVEX_DATABASE_MAX_OPEN_CONNS the nearest key is still database.maxOpenConns.
  // The warnings are expected in alphabetical order of the names.
  Process p(dir_, {},
            {{"ORVEX_JWT_SECRT", "from-environment"},
             {"ORVEX_RATE_LIMIT_REQUESTS", "5"},
             {"ORVEX_DATABASE_MAX_OPEN_CONNS", "1"}});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(Messages(p.Stderr()), (std::vector<std::string>{
                                      "已加载配置文件: " + dir_ + "/config/dev.yaml",
                                      "unknown variable ORVEX_DATABASE_MAX_OPEN_CONNS (did you mean "
                                      "database.maxOpenConns?)",
                                      "unknown variable ORVEX_JWT_SECRT (did you mean jwt.secret?)",
                                      "unknown variable ORVEX_RATE_LIMIT_REQUESTS (did you mean rateLimit.requests?)",
                                      "加载配置失败: jwt.secret 不能为空",
                                  }));
}

// Shells and service managers can't set a dotted name: "_" stands for "." (the dotted name wins).
TEST_F(EntryTest, UnderscoreVariableNames) {
  WriteConfig("dev", Yaml({{"secret", ""}}));
  // Two unknown modes are given for the same key. The refusal repeats the value it got, so the
  // output shows which variable was used.
  Process p(dir_, {},
            {{"ORVEX_JWT_SECRET", "from-environment"},
             {"ORVEX_SERVER_MODE", "underscore-mode"},
             {"ORVEX_SERVER.MODE", "dotted-mode"}});
  EXPECT_EQ(p.Wait(), 1);
  const std::string err = p.Stderr();
  EXPECT_EQ(err.find("jwt.secret"), std::string::npos) << err;
  EXPECT_NE(err.find("dotted-mode"), std::string::npos) << err;
  EXPECT_EQ(err.find("underscore-mode"), std::string::npos) << err;
}

TEST_F(EntryTest, EnvironmentNameSelectsTheFile) {
  // Each file stops start-up right after loading, so only the loaded line tells them apart.
  for (const char* env : {"dev", "stage", "prod"}) WriteConfig(env, Yaml({{"mode", "Debug"}}));
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string file;
  };
  // A non-empty APP_ENV wins over -env, an empty one is ignored, and an empty -env falls back to
  // dev. In the last case "extra" ends the flags, so the -x after it is not reported as unknown.
  const Case cases[] = {
      {{}, {}, "dev"},
      {{"-env", "prod"}, {{"APP_ENV", "stage"}}, "stage"},
      {{"-env", "prod"}, {{"APP_ENV", ""}}, "prod"},
      {{}, {{"APP_ENV", "prod"}}, "prod"},
      {{"-env="}, {}, "dev"},
      {{"--env=stage", "extra", "-x"}, {}, "stage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Process p(dir_, c.args, c.env);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_TRUE(HasMessage(p.Stderr(), "已加载配置文件: " + dir_ + "/config/" + c.file + ".yaml")) << p.Stderr();
  }
}

TEST_F(EntryTest, UnreachableDatabaseIsFatal) {
  WriteConfig("dev", Yaml());
  // The default database port is 1, where nothing listens, so the connection is refused and the
  // test needs no service.
  Process p(dir_, {}, {});
  EXPECT_EQ(p.Wait(), 1);
  auto lines = Messages(p.Stderr());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("初始化数据库失败: ")) << p.Stderr();
}

// The rest needs the shared test MariaDB and Redis.
class ServingTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    // GTEST_SKIP returns only from the function it is written in, so a skip in the base class has
    // to be asked about here.
    if (IsSkipped()) return;
    if (Env("ORVEX_TEST_DB_HOST").empty() || Env("ORVEX_TEST_REDIS_PORT").empty())
      GTEST_SKIP() << "test MariaDB/Redis not configured";
  }
  // The defaults with the real test services filled in, so that start-up can complete. Only the
  // server's own port differs between callers.
  std::string ServiceYaml(int port) {
    return Yaml({{"port", std::to_string(port)},
                 {"db_host", Env("ORVEX_TEST_DB_HOST")},
                 {"db_port", Env("ORVEX_TEST_DB_PORT")},
                 {"db_user", Env("ORVEX_TEST_DB_USER")},
                 {"db_password", Env("ORVEX_TEST_DB_PASSWORD")},
                 {"db_name", Env("ORVEX_TEST_DB_NAME")},
                 {"redis_port", Env("ORVEX_TEST_REDIS_PORT")}});
  }
};

// A refused database login ends start-up with a fatal line that names the cause, never the
// password or the data source name it travelled in.
TEST_F(ServingTest, FailedDatabaseLoginShowsNeitherPasswordNorDSN) {
  // The cases also use this password with characters added, so the check below looks for its first
  // part and finds it in each variant.
  const std::string secret = "S3cret-Pw-7f2c";
  struct Case {
    std::string name, mode, password;
    // Where the variable holds the password, the file holds a different value, and the variable's
    // must not be shown either.
    std::map<std::string, std::string> env;
    std::string cause;
    std::string db_name = "orvex_none";
  } cases[] = {
      {"wrong password", "release", secret, {}, "Access denied"},
      {"wrong password, debug mode", "debug", secret, {}, "Access denied"},
      {"password from the environment",
       "release",
       "file-value",
       {{"ORVEX_DATABASE.PASSWORD", secret}},
       "Access denied"},
      // A "?" (or "&", "=", "@", ":") in the password travels to the server as written.
      {"password with ? & = @ :", "release", secret + "?x&y=1@z:w", {}, "Access denied"},
      // A "/" where the data source name can't hold one makes it fail to parse instead.
      {"database name with /", "release", secret, {}, "invalid DSN", "orvex/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig("dev", Yaml({{"mode", c.mode},
                             {"db_host", Env("ORVEX_TEST_DB_HOST")},
                             {"db_port", Env("ORVEX_TEST_DB_PORT")},
                             {"db_user", Env("ORVEX_TEST_DB_USER")},
                             {"db_password", c.password},
                             {"db_name", c.db_name},
                             {"redis_port", Env("ORVEX_TEST_REDIS_PORT")}}));
    Process p(dir_, {}, c.env);
    EXPECT_EQ(p.Wait(), 1);
    // Both streams are searched, because in debug mode or through a library something could be
    // printed outside the log.
    const std::string all = p.Stdout() + p.Stderr();
    auto lines = Messages(p.Stderr());
    ASSERT_FALSE(lines.empty()) << all;
    EXPECT_TRUE(lines.back().starts_with("初始化数据库失败: ")) << all;
    EXPECT_NE(lines.back().find(c.cause), std::string::npos) << all;
    EXPECT_EQ(all.find("S3cret"), std::string::npos) << all;
    // A data source name has the form user:password@tcp(host:port)/name. This piece of it would
    // give away that the name was printed, even with the password masked.
    EXPECT_EQ(all.find("@tcp("), std::string::npos) << all;
  }
}

TEST_F(ServingTest, StartLineThenShutdownOnSigterm) {
  struct Case {
    std::vector<std::string> args;
    std::string env_name;
  };
  // An empty -env still loads dev.yaml, but the start line shows the name as given, so nothing
  // follows the last colon.
  const Case cases[] = {{{}, "dev"}, {{"-env="}, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env_name);
    const int port = FreePort();
    WriteConfig("dev", ServiceYaml(port));
    Process p(dir_, c.args, {});
    const std::string start = "服务器启动在端口 " + std::to_string(port) + "，环境: " + c.env_name;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits for the line and the port together: the line is logged before the port is bound, so
    // neither alone shows that the server is ready. A process that ends early stops the wait at
    // once.
    while (!(HasMessage(p.Stderr(), start) && CanConnect(port)) && !p.Exited() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(p.Exited()) << p.Stderr();
    ASSERT_TRUE(CanConnect(port)) << p.Stderr();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    auto lines = Messages(p.Stderr());
    // The position of a message among the lines, or the number of lines when it is missing. A
    // missing start line therefore fails the comparison below, since no position is larger.
    auto at = [&](const std::string& m) { return std::find(lines.begin(), lines.end(), m) - lines.begin(); };
    EXPECT_LT(at(start), at("正在关闭服务器...")) << p.Stderr();
    ASSERT_LT(at("正在关闭服务器..."), long(lines.size())) << p.Stderr();
    EXPECT_EQ(at("正在关闭服务器...") + 1, at("服务器已关闭")) << p.Stderr();
  }
}

// Like CanConnect but for a chosen address, which the test of server.host needs to tell two
// loopback addresses apart.
bool CanConnectTo(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// server.host narrows the listener to one interface; the start line stays as it was.
TEST_F(ServingTest, ServerHostIsTheListenAddress) {
  const int port = FreePort();
  std::string yaml = ServiceYaml(port);
  // On Linux the whole 127 network belongs to the loopback interface, so a second address can be
  // used without setting anything up.
  yaml.replace(yaml.find("server:\n"), 8, "server:\n  host: 127.0.0.2\n");
  WriteConfig("dev", yaml);
  Process p(dir_, {}, {});
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!CanConnectTo("127.0.0.2", port) && !p.Exited() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(CanConnectTo("127.0.0.2", port)) << p.Stderr();
  // A listener on all interfaces would accept this connection as well, so the refusal is what
  // shows that the host setting was applied.
  EXPECT_FALSE(CanConnectTo("127.0.0.1", port));
  EXPECT_TRUE(HasMessage(p.Stderr(), "服务器启动在端口 " + std::to_string(port) + "，环境: dev")) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);

  // An address of no interface here: the bind fails with the host in the fatal line.
  yaml = ServiceYaml(port);
  // The first server has ended, so its port can be used again. This address comes from a range
  // reserved for documentation, which no machine should have.
  yaml.replace(yaml.find("server:\n"), 8, "server:\n  host: 192.0.2.1\n");
  WriteConfig("dev", yaml);
  Process q(dir_, {}, {});
  EXPECT_EQ(q.Wait(), 1);
  auto lines = Messages(q.Stderr());
  ASSERT_FALSE(lines.empty());
  // The reason after "bind: " is the system's own text and is left open.
  EXPECT_TRUE(lines.back().starts_with("服务器启动失败: listen tcp 192.0.2.1:" + std::to_string(port) + ": bind: "))
      << q.Stderr();
}

TEST_F(ServingTest, SigintAlsoShutsDown) {
  const int port = FreePort();
  WriteConfig("dev", ServiceYaml(port));
  Process p(dir_, {}, {});
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!CanConnect(port) && !p.Exited() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(CanConnect(port)) << p.Stderr();
  // The same orderly end as for SIGTERM: status 0 and the closing line, where the signal's default
  // action would give 130.
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_TRUE(HasMessage(p.Stderr(), "服务器已关闭")) << p.Stderr();
}

TEST_F(ServingTest, PortInUseIsFatalAfterTheStartLine) {
  // Holds the port for the whole test, so the server's bind must fail. All else in the
  // configuration is valid, which takes start-up as far as the listener.
  Listener busy;
  ASSERT_NE(busy.Port(), 0);
  WriteConfig("dev", ServiceYaml(busy.Port()));
  Process p(dir_, {}, {});
  EXPECT_EQ(p.Wait(), 1);
  auto lines = Messages(p.Stderr());
  auto start = std::find(lines.begin(), lines.end(), "服务器启动在端口 " + std::to_string(busy.Port()) + "，环境: dev");
  ASSERT_NE(start, lines.end()) << p.Stderr();
  // The search begins at the start line, so a failure logged before it would not be found and the
  // order is checked as well.
  auto fatal = std::find_if(start, lines.end(), [](const std::string& l) { return l.starts_with("服务器启动失败: "); });
  ASSERT_NE(fatal, lines.end()) << p.Stderr();
  EXPECT_EQ(fatal + 1, lines.end()) << "the fatal line is the last one";
}

// A database or Redis that accepts connections and never answers holds start-up; a signal then
// still ends the process at once, by the signal, without the shutdown lines.
TEST_F(ServingTest, SignalDuringStartupEndsTheProcessAtOnce) {
  struct Case {
    const char* name;
    bool silent_database;  // otherwise Redis
    int sig;
  };
  const Case cases[] = {
      {"database, SIGTERM", true, SIGTERM},
      {"database, SIGINT", true, SIGINT},
      {"redis, SIGTERM", false, SIGTERM},
      {"redis, SIGINT", false, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener silent;
    ASSERT_NE(silent.Port(), 0);
    const int port = FreePort();
    std::string yaml = ServiceYaml(port);
    // Swaps the port of just one service for the silent listener's. The server's own port is
    // written in quotes, so this text can't match it by accident.
    const std::string from = "port: " + Env(c.silent_database ? "ORVEX_TEST_DB_PORT" : "ORVEX_TEST_REDIS_PORT") + "\n";
    yaml.replace(yaml.find(from), from.size(), "port: " + std::to_string(silent.Port()) + "\n");
    WriteConfig("dev", yaml);
    Process p(dir_, {}, {});
    // The server's connection waits in the listen queue: start-up is waiting for an answer.
    pollfd pending{silent.Fd(), POLLIN, 0};
    // A listening socket becomes readable when a connection is waiting to be accepted. This shows
    // that start-up has reached the silent service, without accepting or answering it; the limit
    // is ten seconds.
    ASSERT_EQ(::poll(&pending, 1, 10000), 1) << p.Stderr();
    // Gives the server time to go from connecting to waiting for the reply, and to show that it
    // doesn't give up by itself.
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(p.Exited()) << p.Stderr();
    p.Signal(c.sig);
    // SIGINT gives 130 and SIGTERM 143. An orderly shutdown would give 0, and a process still
    // waiting for the service gives -1 after the five seconds.
    EXPECT_EQ(p.Wait(5s), 128 + c.sig) << p.Stderr();
    EXPECT_EQ(p.Stderr().find("服务器启动在端口"), std::string::npos) << p.Stderr();
    EXPECT_EQ(p.Stderr().find("正在关闭服务器..."), std::string::npos) << p.Stderr();
  }
}

}  // namespace
