#pragma once
// A pool of MariaDB/MySQL connections with prepared statements, transactions and a statement log.
// Every call but QueryAsync blocks: run it off the I/O threads. DB is safe for concurrent use;
// a Tx belongs to one caller at a time.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/errors.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace orvex::sql {

// What the data source name user[:password]@tcp(host:port)/dbname?options says.
struct DSN {
  std::string user;
  std::string password;
  std::string host;  // empty host means 127.0.0.1
  int port = 3306;
  std::string dbname;
  std::vector<std::string> charsets;  // SET NAMES candidates, in order
  bool parseTime = false;
  std::string locName;  // percent-decoded
  timefmt::Zone loc = timefmt::Zone::UTC();

  std::string Addr() const;  // "host:port"
};

errors::Result<DSN> ParseDSN(std::string_view text);

// Transport security of the pool's connections, kept apart from the DSN: a CA file's path holds
// slashes, which the DSN's text can't carry unescaped.
struct TLS {
  enum class Mode {
    kOff,         // plain TCP
    kVerify,      // TLS required; the certificate chain and the host name are checked
    kSkipVerify,  // TLS required; the certificate is not checked
    kPreferred,   // TLS when the server offers it, plain otherwise; not checked
  };
  Mode mode = Mode::kOff;
  std::string caFile;  // PEM; empty means the system's store. kVerify only
};

// The nodes of one multi-primary cluster (MariaDB Galera) in place of the DSN's one address.
// Each node's health is kept: a node that fails a dial, refuses statements (1047) or is not
// Synced is not dialled again until a probe (once a second) finds it usable, and its
// connections are closed.
struct Cluster {
  std::vector<std::string> addrs;  // "host:port"; empty: the DSN's address alone, no health kept
  bool causalReads = true;         // sessions run with wsrep_sync_wait = 1
};

// A bound value. Integers keep their signedness; texts that are not printable UTF-8 show as
// '<binary>' in the log; a secret shows as '***'.
class Arg {
 public:
  using Storage = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, timefmt::Time>;

  Arg(std::nullptr_t) : v_(nullptr) {}
  Arg(bool b) : v_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Arg(I i) {
    if constexpr (std::is_signed_v<I>) {
      v_ = int64_t(i);
    } else {
      v_ = uint64_t(i);
    }
  }
  Arg(double d) : v_(d) {}
  Arg(std::string s) : v_(std::move(s)) {}
  Arg(std::string_view s) : v_(std::string(s)) {}
  Arg(const char* s) : v_(std::string(s)) {}
  Arg(timefmt::Time t) : v_(t) {}

  // A value the statement log must never show (a password hash).
  static Arg Secret(std::string s) {
    Arg a(std::move(s));
    a.secret_ = true;
    return a;
  }

  const Storage& storage() const { return v_; }
  bool secret() const { return secret_; }

 private:
  Storage v_;
  bool secret_ = false;
};

using Args = std::vector<Arg>;

// A column value as read. DATE/DATETIME/TIMESTAMP are Time with parseTime, text without it.
using Value = std::variant<std::nullptr_t, int64_t, uint64_t, double, std::string, timefmt::Time>;

struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;

  // Index of a column by name, or -1.
  int Column(std::string_view name) const;
};

struct ExecResult {
  uint64_t affected = 0;
  uint64_t lastInsertID = 0;
};

// Reading one column value into a field; NULL gives the zero value.
errors::Status Scan(const Value& v, int64_t& out);
errors::Status Scan(const Value& v, uint64_t& out);
errors::Status Scan(const Value& v, std::string& out);
errors::Status Scan(const Value& v, timefmt::Time& out);

struct Stats {
  int open = 0;                           // connections open (in use + idle)
  int idle = 0;                           // idle connections
  int waiting = 0;                        // callers blocked waiting for a connection
  int64_t opened = 0;                     // connections dialled since the pool was made
  int64_t max_open = 0;                   // the limit on open connections; 0 or less: none
  int64_t waits = 0;                      // times a caller had to wait for a connection
  std::chrono::nanoseconds wait_time{0};  // their waiting, summed
  uint64_t statement_errors = 0;          // statements (and transaction steps) that failed
  int64_t dial_failures = 0;              // dials that failed (each starts or lengthens a back-off)
  // How long callers held a connection, from being handed it to giving it back: a histogram
  // (per-bucket counts, +Inf last, over hold_bounds in seconds).
  std::vector<double> hold_bounds;
  std::vector<uint64_t> hold_buckets;
  uint64_t hold_count = 0;
  double hold_sum = 0;

  struct Node {
    std::string addr;
    bool up = true;
    std::string failure;  // why it is down; "" while up
    int open = 0;
    int idle = 0;
    int64_t opened = 0;
    int64_t dial_failures = 0;
  };
  std::vector<Node> nodes;  // with a Cluster only
};

class Conn;
class Pool;
class Tx;

class DB {
 public:
  // Parses the DSN and pings once (dialling the first connection); on failure nothing stays open.
  static errors::Result<std::unique_ptr<DB>> Open(std::string_view dsn, TLS tls = {}, Cluster cluster = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // 0 or less: no idle connection is kept.
  void SetMaxIdleConns(int64_t n);
  // 0 or less: no limit. A positive limit below the idle limit lowers the idle limit.
  void SetMaxOpenConns(int64_t n);
  // A connection older than this is closed instead of reused; 0 or less: no limit.
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  // Detailed statement log (every statement) instead of failures only.
  void SetDebug(bool on);
  // Whether every statement is logged (SetDebug).
  bool Debug() const;

  errors::Status Ping();
  // Idle connections close now, busy ones when given back; later calls fail.
  errors::Status Close();

  errors::Result<ExecResult> Exec(std::string_view query, const Args& args = {},
                                  std::source_location where = std::source_location::current());
  errors::Result<Rows> Query(std::string_view query, const Args& args = {},
                             std::source_location where = std::source_location::current());
  // Query without blocking the calling thread, for a coroutine on an I/O thread: the statement
  // runs there when an idle connection is at hand; dialling or waiting for a connection is done
  // on the blocking pool. Limits, retries, failures and the log are those of Query.
  boost::asio::awaitable<errors::Result<Rows>> QueryAsync(std::string_view query, Args args,
                                                          std::source_location where = std::source_location::current());
  // START TRANSACTION on one pooled connection.
  errors::Result<std::unique_ptr<Tx>> Begin(std::source_location where = std::source_location::current());
  // Begin, then `body`, which runs the statements and ends with Commit (or a Rollback and the
  // failure). On a cluster a run whose statement or COMMIT lost a certification conflict (1213),
  // whose generated primary key another node had just taken (1062 on PRIMARY), or whose node went
  // away before COMMIT was sent, runs again whole on a new transaction, up to 3 times; with one
  // address it runs once, exactly as Begin and body.
  errors::Status Transaction(const std::function<errors::Status(Tx&)>& body,
                             std::source_location where = std::source_location::current());
  // Every node's answer to a text query (its first row), each on a fresh connection of its own;
  // empty without a Cluster.
  std::vector<std::pair<std::string, errors::Result<std::vector<std::string>>>> AskNodes(std::string_view query);
  // "ok" or why node i is not used now.
  errors::Status NodeHealth(size_t i) const;
  bool Clustered() const;

  const DSN& Config() const;
  Stats GetStats() const;

 private:
  explicit DB(std::shared_ptr<Pool> pool);
  std::shared_ptr<Pool> pool_;
  friend class Tx;
};

class Tx {
 public:
  ~Tx();  // rolls back when neither Commit nor Rollback ran
  errors::Result<ExecResult> Exec(std::string_view query, const Args& args = {},
                                  std::source_location where = std::source_location::current());
  errors::Result<Rows> Query(std::string_view query, const Args& args = {},
                             std::source_location where = std::source_location::current());
  errors::Status Commit(std::source_location where = std::source_location::current());
  errors::Status Rollback(std::source_location where = std::source_location::current());

 private:
  friend class DB;
  Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  errors::Status Finish(std::string_view stmt, std::source_location where);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  // What a re-run of the whole transaction needs to know: the first failing step's error
  // number, and whether COMMIT was sent and how it failed.
  unsigned stepCode_ = 0;
  std::string stepText_;
  bool commitSent_ = false;
  unsigned commitCode_ = 0;
};

// The text of the pool's closed-database error.
inline constexpr std::string_view kClosedText = "sql: database is closed";

// How the statement log renders a statement with its bound values (exposed for tests).
std::string ExplainSQL(std::string_view query, const Args& args);

}  // namespace orvex::sql
