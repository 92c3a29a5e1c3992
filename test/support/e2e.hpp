#pragma once
// Black-box test support: the real server binary in a scratch directory, a plain HTTP/1.1
// client, and the shared local MariaDB/Redis reached through their command-line clients.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "test/support/net.hpp"

namespace orvex::testing {

// Environment helpers; Env("X") is "" when unset.
std::string Env(const char* name);
// True when the test run exported the local MariaDB and Redis coordinates.
bool HaveServices();
// True when ORVEX_TEST_LOG_FORMAT is "json": ConfigYaml's servers then write JSON logs, and the
// end-to-end suites run a second time in that setting.
bool JsonLogs();
// The jwt.secret of ConfigYaml's servers: 64 hex digits drawn once per test process, long
// enough for auth.strict and published nowhere.
const std::string& TestJWTSecret();
// True when ORVEX_E2E_PROD_SECURITY is "1": ConfigYaml's servers then take the security settings
// of the shipped config/prod.yaml (its `auth` section and `log.audit`).
bool ProdSecurity();
// The admin section of a ConfigYaml whose operations listener is on 127.0.0.1:port.
std::string AdminSection(int port);
// The orvex-api binary (ORVEX_BINARY or the build tree's).
std::string ServerBinary();
std::string SourceDir();

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  // First value of a header, case-insensitive; "" when absent.
  std::string Header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> Headers(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// A loopback TCP connection to port with a read time-out; -1 when refused.
int Connect(int port, int read_timeout_seconds = 10);

// One request per connection ("Connection: close" is added). Returns status 0 when the
// connection failed.
HttpResponse Http(int port, const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "");

// Runs a shell command, returns its standard output; *status gets the exit status.
std::string Shell(const std::string& cmd, int* status = nullptr);

// The value of the first "key":"text" or "key":number in a JSON text (quotes removed); "" when
// absent. Enough for the flat answers the suites read.
std::string Field(const std::string& json, const std::string& key);
// Application-log lines ("YYYY/MM/DD hh:mm:ss message") with the time stamp removed; other
// lines unchanged.
std::vector<std::string> Messages(const std::string& text);

// A scratch database on the shared test MariaDB, created with db/schema.sql and dropped on
// destruction.
class TestDatabase {
 public:
  explicit TestDatabase(const std::string& suffix);
  ~TestDatabase();
  const std::string& Name() const { return name_; }
  // Runs SQL, returns tab-separated rows without headers.
  std::string Query(const std::string& sql) const;

 private:
  std::string name_;
};

// A mariadb client session on the shared test MariaDB that stays open between statements, to
// hold a lock (LOCK TABLES) while the server works. Destroying it ends the session.
class SqlSession {
 public:
  explicit SqlSession(const std::string& db);
  ~SqlSession();
  SqlSession(const SqlSession&) = delete;
  SqlSession& operator=(const SqlSession&) = delete;
  // Runs one statement (no ";") and returns once the server has finished it; false when the
  // client failed or 30 s passed.
  bool Run(const std::string& sql);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// Runs redis-cli against the shared test Redis (logical database db).
std::string RedisCli(int db, const std::string& args);

// The server in a scratch working directory with config/<env>.yaml holding `yaml`.
class ServerProcess {
 public:
  // Base dev-like YAML for the shared services: the given database name, Redis db, and
  // `extra` appended (later keys of the same section override nothing, so pass whole
  // sections you want to differ via `sections`; sections beyond the base ones are added).
  static std::string ConfigYaml(int port, const std::string& db_name, int redis_db,
                                const std::map<std::string, std::string>& sections = {});

  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Writes the config, starts the binary with args and extra environment, and (when
  // wait_port > 0) waits until the port accepts connections or the process exits.
  bool Start(const std::string& yaml, const std::vector<std::string>& args = {"-env", "dev"},
             const std::vector<std::pair<std::string, std::string>>& env = {}, int wait_port = 0,
             const std::string& env_name = "dev");
  // Sends a signal and waits for the exit; returns the exit status (or 128+signal).
  int Stop(int sig = 15);
  // Waits for the process to exit by itself (bounded), returns the status or -1 on time-out.
  int Wait(std::chrono::milliseconds limit);
  bool Running() const;
  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& Dir() const { return dir_; }
  pid_t Pid() const { return pid_; }
  // Before Start: send standard output (the access log) to /dev/null, for long runs.
  void DiscardStdout(bool on = true) { discard_stdout_ = on; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool discard_stdout_ = false;
  int status_ = -1;
};

// A private MariaDB for fault tests: its own data directory under /tmp and a free loopback
// port, so it can be stopped and restarted without touching the shared test server. It holds
// the same user and password as the shared one. Started by PID, stopped by PID.
class PrivateMariaDB {
 public:
  PrivateMariaDB();  // installs and starts; Ok() tells whether it came up
  // With extra mariadbd options (TLS material, --require-secure-transport=ON, ...).
  explicit PrivateMariaDB(std::vector<std::string> server_args);
  // Options for the next Start (a restart with another certificate).
  void SetServerArgs(std::vector<std::string> server_args) { args_ = std::move(server_args); }
  ~PrivateMariaDB();
  PrivateMariaDB(const PrivateMariaDB&) = delete;
  PrivateMariaDB& operator=(const PrivateMariaDB&) = delete;

  bool Ok() const { return ok_; }
  // Starts the server again on the same port and data; true once it answers.
  bool Start();
  // Sends sig (SIGTERM: clean shutdown, SIGKILL: crash) and waits for the exit.
  void Stop(int sig = 15);
  // SIGSTOP / SIGCONT: a server that holds its connections but answers nothing.
  void Freeze(bool on);
  bool Running() const;
  int Port() const { return port_; }
  // Creates a database with db/schema.sql applied.
  bool CreateDatabase(const std::string& name) const;
  // Runs SQL as root over the socket; tab-separated rows without headers.
  std::string Query(const std::string& db, const std::string& sql) const;
  // The `database` section of ServerProcess::ConfigYaml for this server.
  std::string DatabaseYaml(const std::string& db_name, int max_open = 50) const;
  const std::string& LastError() const { return error_; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
  std::string error_;
  std::vector<std::string> args_;
};

// A private Redis on a free loopback port (no persistence), stopped and started by PID.
class PrivateRedis {
 public:
  // TLS material of a server that speaks TLS only (--port 0, --tls-port); clients need no
  // certificate of their own.
  struct TLSFiles {
    std::string cert, key, ca;
  };
  PrivateRedis();
  // A TLS-only server; Cli() then speaks TLS too, trusting `tls.ca`.
  explicit PrivateRedis(TLSFiles tls);
  ~PrivateRedis();
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  bool Ok() const { return ok_; }
  bool Start();
  void Stop(int sig = 15);
  // SIGSTOP / SIGCONT: a server that holds its connections but answers nothing.
  void Freeze(bool on);
  int Port() const { return port_; }
  std::string Cli(const std::string& args) const;
  // The `redis` section of ServerProcess::ConfigYaml for this server.
  std::string RedisYaml(int db = 0) const;

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
  TLSFiles tls_;
};

// Throw-away TLS material made by scripts/certs.sh in a scratch directory, removed on
// destruction: ca.pem, server.pem/.key (127.0.0.1 and localhost), wronghost.pem/.key (another
// name only, same CA), other-ca.pem (an unrelated CA).
class TestCerts {
 public:
  TestCerts();
  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;
  bool Ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// Entries in /proc/PID/fd, or -1.
int OpenDescriptors(pid_t pid);
// VmRSS of /proc/PID/status in KiB, or -1.
long ResidentKiB(pid_t pid);
// Raises this process's descriptor limit to the hard limit (children inherit it); returns it.
long RaiseDescriptorLimit();

}  // namespace orvex::testing
