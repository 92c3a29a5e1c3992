#pragma once
// Pieces shared by the connection, the statement cache, the pool, the public handle and the
// statement log; not for users of pkg/sql.
#include <errmsg.h>
#include <mysql.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/errors/errors.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/sql/sql.hpp"

namespace orvex::sql::detail {

// The statement log on standard output: failures always, every statement in debug mode.
class StatementLog {
 public:
  void SetDebug(bool on) { debug_.store(on, std::memory_order_relaxed); }
  bool Debug() const { return debug_.load(std::memory_order_relaxed); }

  // One statement that ran (err == nullptr) or failed.
  void Trace(const std::source_location& where, std::chrono::nanoseconds elapsed, std::string_view query,
             const Args& args, const timefmt::Zone& zone, int64_t rows, const errors::Error* err) const;
  // A failure that belongs to no statement text of the caller (transaction control).
  void Failure(const std::source_location& where, const errors::Error& err) const;
  // Failures logged so far.
  uint64_t Errors() const { return errors_.Value(); }

 private:
  std::atomic<bool> debug_{false};
  metrics::Counter errors_;  // per thread: the failing statements' own threads count
};

// "[mysql] 2006/01/02 15:04:05 message" on standard error.
void DriverWarning(std::string_view message);

std::string ExplainSQL(std::string_view query, const Args& args, const timefmt::Zone& zone);

// base with the host and port of a cluster node's "host:port".
errors::Result<DSN> NodeDSN(const DSN& base, std::string_view addr);

// A failure with the driver's error number, so the pool can tell a dead connection.
struct Failure {
  unsigned code = 0;
  errors::Error err;
};

// A cluster node refusing statements: not (or no longer) part of the primary component, or
// not ready yet. The statement did not run.
inline constexpr unsigned kNodeRefused = 1047;
// What a cluster reports for a certification conflict or a brute-force abort.
inline constexpr unsigned kConflict = 1213;
inline constexpr unsigned kDuplicate = 1062;
inline constexpr unsigned kNodeConnectTimeoutSeconds = 2;

inline bool BadConnection(unsigned code) {
  // Gone away, lost during a query, lost (extended), killed, closed by the server for inactivity.
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED || code == 1927 ||
         code == 4031;
}

// The connection can't be used again: it is dead, or the client refuses commands on it because
// a result was left unread (the statement was then never sent).
inline bool Unusable(unsigned code) { return BadConnection(code) || code == CR_COMMANDS_OUT_OF_SYNC; }

inline bool ClientSide(unsigned code) { return code >= 2000 && code < 3000; }

// The node behind the connection can't be used now.
inline bool NodeGone(unsigned code) {
  return BadConnection(code) || code == kNodeRefused || code == CR_CONN_HOST_ERROR || code == CR_CONNECTION_ERROR ||
         code == CR_UNKNOWN_HOST;
}

// The statements prepared on one connection, most recently used first. List pages make
// distinct texts, so the cache is bounded. It only keeps the handles: preparing and closing them
// is the connection's.
class StmtCache {
 public:
  static constexpr size_t kSize = 64;

  // The statement prepared for query, made the most recently used; nullptr when none is.
  MYSQL_STMT* Find(std::string_view query);
  // Caches a new statement; hands back the least recently used one it pushed out, to close.
  MYSQL_STMT* Keep(std::string_view query, MYSQL_STMT* s);
  void Forget(std::string_view query);
  // Closes every statement (before its connection closes).
  void CloseAll();

 private:
  using Entry = std::pair<std::string, MYSQL_STMT*>;
  std::list<Entry> lru_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace orvex::sql::detail

namespace orvex::sql {

// One client connection with its statement cache. Run blocks the calling thread; RunAsync does
// the same steps with the client library's non-blocking calls, waiting on the socket from the
// calling I/O thread.
class Conn {
 public:
  MYSQL* m = nullptr;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  bool broken = false;
  int node = -1;     // index into the pool's cluster nodes; -1 without a cluster
  uint64_t gen = 0;  // the node's generation when dialled: a node that failed since bumps it
  std::chrono::steady_clock::time_point leased{};  // when the pool last handed it out

  ~Conn();

  // connectTimeout in seconds, 0: none.
  static std::expected<std::unique_ptr<Conn>, detail::Failure> Dial(const DSN& dsn, const TLS& tls,
                                                                    unsigned connectTimeout = 0);

  // Nothing is left unread on the connection, so it can take the next command. A connection
  // that is not in sync would refuse every later command with "Commands out of sync".
  bool InSync() const { return m->status == MYSQL_STATUS_READY && (m->server_status & SERVER_MORE_RESULTS_EXIST) == 0; }

  std::expected<void, detail::Failure> Text(std::string_view stmt);
  // A text query's rows, every value as text ("" for NULL).
  std::expected<std::vector<std::vector<std::string>>, detail::Failure> TextRows(std::string_view stmt);
  std::expected<void, detail::Failure> Ping();

  struct Outcome {
    bool hasRows = false;
    Rows rows;
    ExecResult exec;
  };

  std::expected<Outcome, detail::Failure> Run(std::string_view query, const Args& args, const DSN& dsn);
  boost::asio::awaitable<std::expected<Outcome, detail::Failure>> RunAsync(std::string_view query, const Args& args,
                                                                           const DSN& dsn);

 private:
  detail::StmtCache cache_;

  // Whether a run that failed so runs once more, prepared again.
  bool Reprepare(const std::expected<Outcome, detail::Failure>& r) const;
  // The steps of a statement, written once over how the calls of the client library wait (Io):
  // in the calling thread, or on the socket from an I/O thread.
  template <class Io>
  typename Io::template Task<std::expected<Outcome, detail::Failure>> RunPrepared(Io& io, std::string_view query,
                                                                                  const Args& args, const DSN& dsn);
  template <class Io>
  typename Io::template Task<std::expected<MYSQL_STMT*, detail::Failure>> Prepare(Io& io, std::string_view query);
  template <class Io>
  typename Io::template Task<void> Evict(Io& io, std::string_view query, MYSQL_STMT* s);

  bool CurrentColumns(MYSQL_RES* meta) const;
};

class Pool {
 public:
  struct NodeSpec {
    std::string addr;
    DSN dsn;
  };

  Pool(DSN dsn, TLS tls, std::vector<NodeSpec> nodes = {}, bool causal = false);
  ~Pool();

  const DSN& dsn() const { return dsn_; }
  detail::StatementLog& log() { return log_; }
  bool Clustered() const { return !nodes_.empty(); }
  size_t NodeCount() const { return nodes_.size(); }
  const std::string& NodeAddr(size_t i) const { return nodes_[i].addr; }

  // A connection, and whether it had been idle (a stale one may be dead). Blocks the thread.
  std::expected<std::pair<std::unique_ptr<Conn>, bool>, detail::Failure> Acquire();
  // Acquire for a coroutine on an I/O thread: an idle connection is taken right there, a
  // waiting caller is suspended, not a thread; only a dial runs on the blocking pool.
  boost::asio::awaitable<std::expected<std::pair<std::unique_ptr<Conn>, bool>, detail::Failure>> AcquireAsync();
  // Gives a connection back: straight to the first waiting caller when there is one (one on
  // the releasing thread first), else idle up to the limit, else closed.
  void Release(std::unique_ptr<Conn> c);

  // The node of a connection that failed with `f`: marked down when the failure says the node
  // can't be used (it went away, or refuses statements).
  void NodeFailed(const Conn& c, const detail::Failure& f);
  errors::Status NodeHealth(size_t i) const;
  // Dials node i afresh, checks it and runs query on it (tests of the whole cluster, start-up).
  std::expected<std::vector<std::vector<std::string>>, detail::Failure> AskNode(size_t i, std::string_view query);

  void SetMaxIdle(int64_t n);
  void SetMaxOpen(int64_t n);
  void SetLifetime(std::chrono::nanoseconds d);
  void Close();
  Stats GetStats() const;

 private:
  struct Node {
    std::string addr;
    DSN dsn;
    bool up = true;
    uint64_t gen = 0;
    std::chrono::steady_clock::time_point downSince{};
    std::string failure;
    int open = 0;
    int64_t opened = 0;
    int64_t dialFailures = 0;
  };

  // What a caller that needs a connection does next.
  struct Step {
    enum Kind { kTake, kDial, kWait, kFail } kind = kWait;
    std::unique_ptr<Conn> conn;  // kTake
    int node = -1;               // kDial: the node to dial (-1 without a cluster), counted open
    uint64_t gen = 0;
    std::optional<detail::Failure> failure;  // kFail
  };
  // A caller waiting for a connection; hand is called without mu_, with a connection or with
  // nullptr (look again: room to dial, or the pool closed).
  struct Waiter {
    std::thread::id thread;
    std::move_only_function<void(std::unique_ptr<Conn>)> hand;
  };

  DSN dsn_;
  TLS tls_;
  bool causal_ = false;
  std::vector<Node> nodes_;  // fixed after construction; their fields under mu_
  detail::StatementLog log_;
  mutable std::mutex mu_;
  std::condition_variable cleanCv_;
  std::deque<Waiter> waiters_;
  std::vector<std::unique_ptr<Conn>> idle_;  // most recently returned last
  int open_ = 0;
  int64_t waits_ = 0;
  std::chrono::nanoseconds waitTime_{0};
  int64_t opened_ = 0;
  int64_t maxIdle_ = 2;  // until configured
  int64_t maxOpen_ = 0;
  std::chrono::nanoseconds lifetime_{0};
  bool closed_ = false;
  // After a failed dial no new one starts until this time; callers meanwhile wait for a
  // connection in use, or, with none open, fail as the dial did.
  std::chrono::steady_clock::time_point dialAfter_{};
  std::chrono::nanoseconds dialBackoff_{0};
  std::optional<detail::Failure> dialFailure_;
  int64_t dialFailures_ = 0;
  int dialing_ = 0;  // of open_: dials under way
  std::condition_variable dialCv_;
  std::thread dialer_;
  metrics::Histogram hold_;
  std::thread cleaner_;
  std::thread prober_;

  // What one caller's attempts at a connection have found so far.
  struct Attempt {
    explicit Attempt(size_t nodes) : tried(nodes, false) {}
    std::vector<std::unique_ptr<Conn>> expired;  // idle ones past their lifetime, closed unlocked
    std::vector<bool> tried;                     // the cluster nodes dialled
    std::optional<detail::Failure> last;         // the last node's refusal
    bool waited = false;
  };
  Step Next(std::unique_lock<std::mutex>& lk, Attempt& a);
  Step Reserve(int node);
  // After the dial of s failed with f: the failure to hand out, or nothing when another node
  // may be dialled.
  std::optional<detail::Failure> Refused(const Step& s, const detail::Failure& f, Attempt& a);
  // Under mu_: counts the caller's first wait.
  void Waits(Attempt& a);
  bool MustWait() const;
  // Dials for a kDial step; a failure is accounted (and the node marked down) here.
  std::expected<std::unique_ptr<Conn>, detail::Failure> DialFor(const Step& s);
  void DialFailed(const detail::Failure& f);
  // Under mu_: hands c (or nullptr) to a waiter, if any; the call happens after unlocking.
  bool HandToWaiter(std::unique_lock<std::mutex>& lk, std::unique_ptr<Conn>& c);
  void WakeAll(std::unique_lock<std::mutex>& lk);
  void Leased(Conn& c) const { c.leased = std::chrono::steady_clock::now(); }
  void Dropped(const Conn& c);
  int PickNode(const std::vector<bool>& tried) const;
  std::expected<std::unique_ptr<Conn>, detail::Failure> DialNode(size_t i);
  void MarkDown(size_t i, uint64_t gen, const detail::Failure& f, bool dial);
  void Probe();
  int64_t IdleLimit() const;
  bool Expired(const Conn& c) const;
  void Forget(int node);
  void Trim(std::unique_lock<std::mutex>& lk);
  void Clean();
  void Dialer();
  // Under mu_ (which it may release): hands a usable connection to a waiter, keeps it idle or
  // closes it.
  void Give(std::unique_lock<std::mutex>& lk, std::unique_ptr<Conn> c);
  void Enqueue(std::move_only_function<void(std::unique_ptr<Conn>)> hand);
};

}  // namespace orvex::sql
