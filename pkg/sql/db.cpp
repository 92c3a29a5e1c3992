#include <random>
#include <thread>

#include "pkg/async/blocking.hpp"
#include "pkg/sql/internal.hpp"

namespace orvex::sql {

namespace asio = boost::asio;
namespace chr = std::chrono;
using detail::Failure;
using detail::kConflict;
using detail::kDuplicate;
using detail::kNodeRefused;
using detail::NodeGone;
using detail::Unusable;
using errors::Error;
template <class T>
using Awaitable = asio::awaitable<T>;

namespace {

void Warn(const Failure& f) { detail::DriverWarning("broken connection discarded: " + f.err.Message()); }

}  // namespace

DB::DB(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
DB::~DB() { pool_->Close(); }

errors::Result<std::unique_ptr<DB>> DB::Open(std::string_view dsn, TLS tls, Cluster cluster) {
  auto parsed = ParseDSN(dsn);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<Pool::NodeSpec> nodes;
  for (const auto& addr : cluster.addrs) {
    auto node = detail::NodeDSN(*parsed, addr);
    if (!node) return std::unexpected(node.error());
    nodes.push_back({node->Addr(), std::move(*node)});
  }
  std::unique_ptr<DB> db(new DB(std::make_shared<Pool>(std::move(*parsed), std::move(tls), std::move(nodes),
                                                       !cluster.addrs.empty() && cluster.causalReads)));
  if (auto st = db->Ping(); !st) {
    db->Close();
    return std::unexpected(st.error());
  }
  return db;
}

void DB::SetMaxIdleConns(int64_t n) { pool_->SetMaxIdle(n); }
void DB::SetMaxOpenConns(int64_t n) { pool_->SetMaxOpen(n); }
void DB::SetConnMaxLifetime(chr::nanoseconds d) { pool_->SetLifetime(d); }
void DB::SetDebug(bool on) { pool_->log().SetDebug(on); }
bool DB::Debug() const { return pool_->log().Debug(); }
const DSN& DB::Config() const { return pool_->dsn(); }
Stats DB::GetStats() const { return pool_->GetStats(); }

errors::Status DB::Close() {
  pool_->Close();
  return {};
}

namespace {

// Which unusable connections are reported with Warn.
enum class WarnOn { kRetry, kEvery };

// After a run: gives conn back (marked broken when r shows it unusable), warns, and says whether
// the work runs once more.
template <class T>
bool Settle(Pool& pool, WarnOn warn, std::unique_ptr<Conn> conn, bool reused, int attempt, bool read,
            const std::expected<T, Failure>& r) {
  const bool bad = !r && Unusable(r.error().code);
  // On a cluster the connection's node may be what failed: it is taken out of use, and work
  // that surely did not run there (refused by the node, or a read) runs once on another node.
  bool moved = false;
  if (!r && conn && pool.Clustered() && NodeGone(r.error().code)) {
    pool.NodeFailed(*conn, r.error());
    moved = attempt == 0 && (read || r.error().code == kNodeRefused);
  }
  if (bad && conn) conn->broken = true;
  if (conn) pool.Release(std::move(conn));
  const bool retry = (bad && reused && attempt == 0) || moved;
  if (bad && (retry || warn == WarnOn::kEvery)) Warn(r.error());
  return retry;
}

// Runs work on a pooled connection. One that turns out unusable is marked broken and given back
// (the pool then closes it); when it had been idle in the pool, where the server may have closed
// it meanwhile, and this was the first attempt, the work runs once more on another connection.
// `work` may keep the connection (move it out) when it succeeds.
template <class T, class Work>
std::expected<T, Failure> RetryStaleOnce(Pool& pool, WarnOn warn, bool read, Work work) {
  for (int attempt = 0;; ++attempt) {
    auto got = pool.Acquire();
    if (!got) return std::unexpected(got.error());
    auto [conn, reused] = std::move(*got);
    std::expected<T, Failure> r = work(conn);
    if (!Settle(pool, warn, std::move(conn), reused, attempt, read, r)) return r;
  }
}

// Runs one statement on a pooled connection; `read` when running it twice does no harm.
std::expected<Conn::Outcome, Failure> RunPooled(Pool& pool, std::string_view query, const Args& args, bool read) {
  return RetryStaleOnce<Conn::Outcome>(pool, WarnOn::kEvery, read,
                                       [&](std::unique_ptr<Conn>& conn) { return conn->Run(query, args, pool.dsn()); });
}

// Gives a connection back to the pool also when the statement running on it never ends (its
// coroutine is destroyed): the connection is then in an unknown state and is closed.
class Lease {
 public:
  Lease(Pool& pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  ~Lease() {
    if (!conn_) return;
    conn_->broken = true;
    pool_.Release(std::move(conn_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Conn& operator*() const { return *conn_; }
  std::unique_ptr<Conn> Take() { return std::move(conn_); }

 private:
  Pool& pool_;
  std::unique_ptr<Conn> conn_;
};

// RunPooled on the calling I/O thread: an idle connection is used right there, a waiting
// caller is suspended, and only a dial runs on the blocking pool. Retries and warnings as
// RetryStaleOnce's.
Awaitable<std::expected<Conn::Outcome, Failure>> RunPooledAsync(Pool& pool, std::string_view query, const Args& args) {
  for (int attempt = 0;; ++attempt) {
    std::expected<std::pair<std::unique_ptr<Conn>, bool>, Failure> got = co_await pool.AcquireAsync();
    if (!got) co_return std::unexpected(got.error());
    bool reused = got->second;
    Lease conn(pool, std::move(got->first));
    std::expected<Conn::Outcome, Failure> r = co_await (*conn).RunAsync(query, args, pool.dsn());
    if (!Settle(pool, WarnOn::kEvery, conn.Take(), reused, attempt, true, r)) co_return r;
  }
}

}  // namespace

errors::Status DB::Ping() {
  auto r = RetryStaleOnce<void>(*pool_, WarnOn::kRetry, true, [](std::unique_ptr<Conn>& conn) { return conn->Ping(); });
  if (!r) return std::unexpected(r.error().err);
  return {};
}

namespace {

// Writes a statement's statement-log entry and hands out what the caller asked for.
template <class Out>
errors::Result<Out> Logged(Pool& pool, const std::source_location& where, std::string_view query, const Args& args,
                           chr::steady_clock::time_point start, std::expected<Conn::Outcome, Failure>& r) {
  auto elapsed = chr::steady_clock::now() - start;
  if (!r) {
    pool.log().Trace(where, elapsed, query, args, pool.dsn().loc, 0, &r.error().err);
    return std::unexpected(r.error().err);
  }
  int64_t rows = r->hasRows ? int64_t(r->rows.rows.size()) : int64_t(r->exec.affected);
  pool.log().Trace(where, elapsed, query, args, pool.dsn().loc, rows, nullptr);
  if constexpr (std::is_same_v<Out, Rows>) {
    return std::move(r->rows);
  } else {
    return r->exec;
  }
}

// Runs one statement, writes its statement-log entry and hands out what the caller asked for.
template <class Out, class Run>
errors::Result<Out> Traced(Pool& pool, const std::source_location& where, std::string_view query, const Args& args,
                           Run run) {
  auto start = chr::steady_clock::now();
  std::expected<Conn::Outcome, Failure> r = run();
  return Logged<Out>(pool, where, query, args, start, r);
}

}  // namespace

errors::Result<ExecResult> DB::Exec(std::string_view query, const Args& args, std::source_location where) {
  return Traced<ExecResult>(*pool_, where, query, args, [&] { return RunPooled(*pool_, query, args, false); });
}

errors::Result<Rows> DB::Query(std::string_view query, const Args& args, std::source_location where) {
  return Traced<Rows>(*pool_, where, query, args, [&] { return RunPooled(*pool_, query, args, true); });
}

Awaitable<errors::Result<Rows>> DB::QueryAsync(std::string_view query, Args args, std::source_location where) {
  std::shared_ptr<Pool> pool = pool_;  // the statement may outlive the handle
  auto start = chr::steady_clock::now();
  std::expected<Conn::Outcome, Failure> r = co_await RunPooledAsync(*pool, query, args);
  co_return Logged<Rows>(*pool, where, query, args, start, r);
}

namespace {

// START TRANSACTION runs nothing yet: on a cluster it may move to another node.
std::expected<std::unique_ptr<Conn>, Failure> StartTransaction(Pool& pool) {
  return RetryStaleOnce<std::unique_ptr<Conn>>(
      pool, WarnOn::kEvery, true, [&](std::unique_ptr<Conn>& conn) -> std::expected<std::unique_ptr<Conn>, Failure> {
        auto st = conn->Text("START TRANSACTION");
        if (!st) return std::unexpected(st.error());
        return std::move(conn);
      });
}

// Runs of a transaction after the first on a cluster.
constexpr int kTransactionReruns = 3;

}  // namespace

errors::Result<std::unique_ptr<Tx>> DB::Begin(std::source_location where) {
  auto r = StartTransaction(*pool_);
  if (!r) {
    pool_->log().Failure(where, r.error().err);
    return std::unexpected(r.error().err);
  }
  return std::unique_ptr<Tx>(new Tx(pool_, std::move(*r)));
}

errors::Status DB::Transaction(const std::function<errors::Status(Tx&)>& body, std::source_location where) {
  for (int run = 0;; ++run) {
    const bool last = !pool_->Clustered() || run == kTransactionReruns;
    auto conn = StartTransaction(*pool_);
    if (!conn) {
      pool_->log().Failure(where, conn.error().err);
      if (!last && NodeGone(conn.error().code)) continue;
      return std::unexpected(conn.error().err);
    }
    std::unique_ptr<Tx> tx(new Tx(pool_, std::move(*conn)));
    errors::Status st = body(*tx);
    if (st || last) return st;
    // The loser of a certification conflict committed nothing; a node that went away before
    // COMMIT was sent (or refused it) committed nothing either. A COMMIT whose answer was lost
    // may have committed: never run twice.
    const unsigned code = tx->stepCode_ != 0 ? tx->stepCode_ : tx->commitCode_;
    const bool unknown = tx->stepCode_ == 0 && tx->commitSent_ && code != kConflict && code != kNodeRefused;
    // Without Galera's auto-increment control a node may hand out a generated key that a write
    // from another node took a moment ago: the insert never sends a key of its own, so a taken
    // primary key is that race, and the next run gets a new key.
    const bool keyTaken = code == kDuplicate && tx->stepText_.find("for key 'PRIMARY'") != std::string::npos;
    if (code == kConflict || keyTaken || (NodeGone(code) && !unknown)) {
      // A short pause, longer each time and different per caller, lets the winner's write reach
      // this node before the next run, instead of meeting it again.
      thread_local std::minstd_rand jitter(std::random_device{}());
      const unsigned base = 5u << run;
      std::this_thread::sleep_for(chr::milliseconds(base + jitter() % base));
      continue;
    }
    return st;
  }
}

std::vector<std::pair<std::string, errors::Result<std::vector<std::string>>>> DB::AskNodes(std::string_view query) {
  std::vector<std::pair<std::string, errors::Result<std::vector<std::string>>>> out;
  for (size_t i = 0; i < pool_->NodeCount(); ++i) {
    auto rows = pool_->AskNode(i, query);
    if (!rows) {
      out.emplace_back(pool_->NodeAddr(i), std::unexpected(rows.error().err));
    } else {
      out.emplace_back(pool_->NodeAddr(i), rows->empty() ? std::vector<std::string>{} : std::move(rows->front()));
    }
  }
  return out;
}

errors::Status DB::NodeHealth(size_t i) const { return pool_->NodeHealth(i); }
bool DB::Clustered() const { return pool_->Clustered(); }

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}

Tx::~Tx() {
  if (conn_) (void)Finish("ROLLBACK", std::source_location::current());
}

namespace {

template <class Out>
errors::Result<Out> RunInTx(Pool& pool, Conn* conn, std::string_view query, const Args& args,
                            const std::source_location& where, unsigned& stepCode, std::string& stepText) {
  if (conn == nullptr) return errors::Fail("sql: transaction has already been committed or rolled back");
  return Traced<Out>(pool, where, query, args, [&] {
    auto r = conn->Run(query, args, pool.dsn());
    if (!r) {
      if (stepCode == 0) {
        stepCode = r.error().code;
        stepText = r.error().err.Message();
      }
      pool.NodeFailed(*conn, r.error());
    }
    if (!r && Unusable(r.error().code)) {
      conn->broken = true;
      Warn(r.error());
    }
    return r;
  });
}

}  // namespace

errors::Result<ExecResult> Tx::Exec(std::string_view query, const Args& args, std::source_location where) {
  return RunInTx<ExecResult>(*pool_, conn_.get(), query, args, where, stepCode_, stepText_);
}

errors::Result<Rows> Tx::Query(std::string_view query, const Args& args, std::source_location where) {
  return RunInTx<Rows>(*pool_, conn_.get(), query, args, where, stepCode_, stepText_);
}

errors::Status Tx::Commit(std::source_location where) { return Finish("COMMIT", where); }
errors::Status Tx::Rollback(std::source_location where) { return Finish("ROLLBACK", where); }

errors::Status Tx::Finish(std::string_view stmt, std::source_location where) {
  if (!conn_) return errors::Fail("sql: transaction has already been committed or rolled back");
  // A connection that already died inside the transaction can't finish it.
  const bool commit = stmt == "COMMIT";
  if (commit && !conn_->broken) commitSent_ = true;
  std::expected<void, Failure> r =
      conn_->broken ? std::unexpected(Failure{CR_SERVER_LOST, Error("sql: bad connection")}) : conn_->Text(stmt);
  if (!r) {
    if (commit) commitCode_ = r.error().code;
    pool_->NodeFailed(*conn_, r.error());
  }
  if (!r && Unusable(r.error().code)) conn_->broken = true;
  pool_->Release(std::move(conn_));
  if (!r) {
    pool_->log().Failure(where, r.error().err);
    return std::unexpected(r.error().err);
  }
  return {};
}

}  // namespace orvex::sql
