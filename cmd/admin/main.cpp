// orvex-admin: the administrator's local tool. It reads the server's configuration the same
// way (-env, APP_ENV, ORVEX_ overrides), connects to the database only, runs one command and
// says in one line what it did. Errors go to standard error with exit status 1, command-line
// errors with status 2. Passwords come from standard input or a file, never from the command
// line, and are never printed.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/admin/commands.hpp"
#include "pkg/applog/applog.hpp"
#include "pkg/config/config.hpp"
#include "pkg/database/database.hpp"
#include "pkg/flag/flag.hpp"

namespace {

using namespace orvex;

// Far above any password the rules admit; a bigger input is refused, not read whole.
constexpr size_t kMaxPasswordInput = 64 * 1024;

constexpr std::string_view kCommands =
    "\n"
    "用法: orvex-admin [-env 环境] [-password-file 文件] 命令 参数\n"
    "\n"
    "命令:\n"
    "  bootstrap NAME        创建管理员账号 (ID 1)，仅当 ID 为 1 的账号不存在时\n"
    "  reset-password NAME   为账号 NAME 设置新密码\n"
    "  enable ID             启用账号 ID (状态 1)\n"
    "\n"
    "密码从标准输入读取 (终端上提示输入且不回显)，或从 -password-file 指定的文件读取；\n"
    "末尾的一个换行符不计入密码。配置的查找与服务器相同 (config/<环境>.yaml，ORVEX_ 环境变量覆盖)；\n"
    "只连接数据库，不需要 Redis。\n"
    "退出状态: 0 成功，1 出错，2 命令行错误。\n";

int UsageError(const std::string& line, const flag::FlagSet& flags) {
  applog::WriteAll(STDERR_FILENO, line + "\n" + flags.Usage() + std::string(kCommands));
  return 2;
}

// Reads the input up to kMaxPasswordInput bytes; false when it is longer or can't be read.
bool ReadAll(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, size_t(n));
    if (out.size() > kMaxPasswordInput) return false;
  }
}

// One line typed at a terminal, without echo; the prompt goes to standard error.
errors::Result<std::string> ReadFromTerminal() {
  applog::WriteAll(STDERR_FILENO, "密码: ");
  termios saved{};
  bool restore = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool ok = true;
  for (char ch;;) {
    ssize_t n = ::read(STDIN_FILENO, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0 || ch == '\n') break;
    line += ch;
    if (line.size() > kMaxPasswordInput) {
      ok = false;
      break;
    }
  }
  if (restore) (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  applog::WriteAll(STDERR_FILENO, "\n");
  if (!ok) return errors::Fail("读取密码失败: 标准输入");
  return line;
}

// The password from the file, else from standard input; one trailing line feed dropped.
errors::Result<std::string> ReadPassword(const std::string& file) {
  if (file.empty() && ::isatty(STDIN_FILENO)) return ReadFromTerminal();
  std::string text;
  if (file.empty()) {
    if (!ReadAll(STDIN_FILENO, text)) return errors::Fail("读取密码失败: 标准输入不可读或超过 65536 字节");
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) return errors::Fail("读取密码文件失败: " + file + ": " + std::strerror(errno));
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      text.append(buf, size_t(in.gcount()));
      if (text.size() > kMaxPasswordInput) return errors::Fail("读取密码文件失败: " + file + ": 超过 65536 字节");
    }
    if (in.bad()) return errors::Fail("读取密码文件失败: " + file);
  }
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  flag::FlagSet flags("orvex-admin");
  flags.String("env", "dev", "运行环境 (dev, stage, prod)");
  flags.String("password-file", "", "从此文件读取密码 (默认: 标准输入)");

  // Options may stand before the command, between it and its argument, or after it.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> positional;
  while (!args.empty()) {
    auto parsed = flags.Parse(args);
    if (parsed.outcome != flag::Outcome::kOk) {
      applog::WriteAll(STDERR_FILENO, parsed.output + std::string(kCommands));
      return parsed.outcome == flag::Outcome::kHelp ? 0 : 2;
    }
    std::vector<std::string> rest = flags.Rest();
    const size_t used = args.size() - rest.size();
    if (used > 0 && args[used - 1] == "--") {  // everything after "--" is an argument
      positional.insert(positional.end(), rest.begin(), rest.end());
      break;
    }
    if (rest.empty()) break;
    positional.push_back(rest.front());
    args.assign(rest.begin() + 1, rest.end());
  }
  if (positional.empty()) return UsageError("缺少命令", flags);
  const std::string command = positional[0];
  if (command != "bootstrap" && command != "reset-password" && command != "enable") {
    return UsageError("未知命令: " + flag::Quote(command), flags);
  }
  if (positional.size() != 2) return UsageError(command + ": 需要恰好一个参数", flags);
  const std::string& arg = positional[1];
  if (command == "enable" && !admin::ParseUserID(arg)) return UsageError("无效的用户ID: " + flag::Quote(arg), flags);

  std::string env = flags.Get("env");
  if (const char* app_env = std::getenv("APP_ENV"); app_env && *app_env) env = app_env;
  applog::Hold();
  auto loaded = config::LoadConfig(env);
  if (!loaded) applog::Fatal("加载配置失败: " + loaded.error().Message());
  const config::Config& cfg = **loaded;
  applog::Configure(cfg.Log.Format, cfg.Log.Level);
  for (const auto& warning : config::StartupWarnings(cfg)) applog::Warn(warning);

  std::string password;
  if (command != "enable") {
    auto read = ReadPassword(flags.Get("password-file"));
    if (!read) applog::Fatal(read.error().Message());
    password = std::move(*read);
  }

  if (auto st = database::InitDatabase(cfg); !st) applog::Fatal("初始化数据库失败: " + st.error().Message());
  // A new password ends the account's earlier tokens where the servers revoke them; that needs
  // their Redis, which no other command does.
  admin::Revoke revoke;
  if (command == "reset-password" && cfg.Auth.Revocation) {
    auto opened = admin::OpenRevocations(cfg);
    if (!opened) {
      (void)database::CloseDatabase();
      applog::Fatal("初始化Redis失败: " + opened.error().Message());
    }
    revoke = std::move(*opened);
  }
  auto done = admin::Run(database::DB(), command, arg, password, revoke);
  revoke = nullptr;
  admin::CloseRevocations();
  (void)database::CloseDatabase();
  if (!done) applog::Fatal(done.error().Message());
  applog::WriteAll(STDOUT_FILENO, *done + "\n");
  return 0;
}
