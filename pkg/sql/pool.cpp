#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include "pkg/async/blocking.hpp"
#include "pkg/sql/internal.hpp"
#include "pkg/text/ascii.hpp"

namespace orvex::sql {

namespace asio = boost::asio;
namespace chr = std::chrono;
using errors::Error;
template <class T>
using Awaitable = asio::awaitable<T>;

namespace {

// Statements kept prepared per connection; List pages make distinct texts, so the cache is bounded.
constexpr size_t kStmtCacheSize = 64;

// A failure with the driver's error number, so the pool can tell a dead connection.
struct Failure {
  unsigned code = 0;
  Error err;
};

bool BadConnection(unsigned code) {
  // Gone away, lost during a query, lost (extended), killed, closed by the server for inactivity.
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED || code == 1927 ||
         code == 4031;
}

// The connection can't be used again: it is dead, or the client refuses commands on it because
// a result was left unread (the statement was then never sent).
bool Unusable(unsigned code) { return BadConnection(code) || code == CR_COMMANDS_OUT_OF_SYNC; }

bool ClientSide(unsigned code) { return code >= 2000 && code < 3000; }

// A cluster node refusing statements: not (or no longer) part of the primary component, or
// not ready yet. The statement did not run.
constexpr unsigned kNodeRefused = 1047;
// What a cluster reports for a certification conflict or a brute-force abort.
constexpr unsigned kConflict = 1213;
constexpr unsigned kDuplicate = 1062;
constexpr unsigned kNodeConnectTimeoutSeconds = 2;

// The node behind the connection can't be used now.
bool NodeGone(unsigned code) {
  return BadConnection(code) || code == kNodeRefused || code == CR_CONN_HOST_ERROR || code == CR_CONNECTION_ERROR ||
         code == CR_UNKNOWN_HOST;
}

std::string ErrorText(unsigned code, const char* sqlstate, const char* message) {
  char buf[32];
  std::string out;
  bool haveState =
      !ClientSide(code) && sqlstate != nullptr && std::strlen(sqlstate) == 5 && std::strcmp(sqlstate, "00000") != 0;
  if (haveState) {
    std::snprintf(buf, sizeof buf, "Error %u (%s): ", code, sqlstate);
  } else {
    std::snprintf(buf, sizeof buf, "Error %u: ", code);
  }
  out = buf;
  out += message;
  return out;
}

Failure ConnFailure(MYSQL* m) {
  unsigned code = mysql_errno(m);
  return Failure{code, Error(ErrorText(code, mysql_sqlstate(m), mysql_error(m)))};
}

Failure StmtFailure(MYSQL_STMT* s) {
  unsigned code = mysql_stmt_errno(s);
  return Failure{code, Error(ErrorText(code, mysql_stmt_sqlstate(s), mysql_stmt_error(s)))};
}

// Wall-clock text of t in zone, with the fraction (microseconds, trailing zeros dropped).
std::string TimeText(const timefmt::Time& t, const timefmt::Zone& zone) {
  if (t.IsZero()) return "0000-00-00 00:00:00";
  auto local = timefmt::Time::In(t.tp, zone);
  std::string out = timefmt::DateTime(local);
  auto since = local.Local().time_since_epoch();
  auto micros = chr::duration_cast<chr::microseconds>(since - chr::floor<chr::seconds>(since)).count();
  if (micros != 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out;
}

timefmt::Time FromMysqlTime(const MYSQL_TIME& mt, const timefmt::Zone& zone) {
  if (mt.year == 0 && mt.month == 0 && mt.day == 0) return timefmt::Time{};
  auto days = std::chrono::local_days{std::chrono::year(int(mt.year)) / int(mt.month == 0 ? 1 : mt.month) /
                                      int(mt.day == 0 ? 1 : mt.day)};
  chr::local_seconds secs = days + chr::hours(mt.hour) + chr::minutes(mt.minute) + chr::seconds(mt.second);
  auto offset = zone.OffsetForLocal(secs);
  timefmt::SysNanos tp{chr::duration_cast<chr::nanoseconds>(secs.time_since_epoch() - offset) +
                       chr::microseconds(mt.second_part)};
  return timefmt::Time{tp, offset};
}

constexpr std::string_view kHostMismatch = "Validation of SSL server certificate failed";
constexpr std::string_view kNoServerTLS = "TLS/SSL error: SSL is required, but the server does not support it";

// Connector/C 3.3: MYSQL_OPT_SSL_ENFORCE turns TLS on when the server offers it; only the
// certificate check makes it mandatory, and a CA file given makes the chain checked even
// without it. So the CA goes only with the check, and skip-verify is enforced after the connect.
void SetTLSOptions(MYSQL* m, const TLS& tls) {
  if (tls.mode == TLS::Mode::kOff) return;
  my_bool on = 1;
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
  if (tls.mode != TLS::Mode::kVerify) return;
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  if (!tls.caFile.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CA, tls.caFile.c_str());
}

// The connection's socket, watched by the calling I/O thread's reactor for as long as one
// statement runs; the client library keeps owning the descriptor. When the connection is lost
// the library closes it, which also ends the reactor's watch; the reactor's letting go later
// can only name a number reused by a file that another thread made (this thread does nothing
// else meanwhile), which its own reactor does not watch.
class Borrowed {
 public:
  Borrowed(const asio::any_io_executor& ex, MYSQL* m) : fd_(mysql_get_socket(m)) {
    if (fd_ >= 0) sock_.emplace(ex, fd_);
  }
  ~Borrowed() {
    if (sock_) sock_->release();
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  // Waits for what the client library asked for and says what happened, in its own bits.
  Awaitable<int> Wait(MYSQL* m, int status) {
    const int ready = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
    boost::system::error_code ec;
    if (ready == 0) {
      // Only a time-out (none is configured today): let it pass, the library then gives up.
      asio::steady_timer timer(co_await asio::this_coro::executor, chr::milliseconds(mysql_get_timeout_value_ms(m)));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return MYSQL_WAIT_TIMEOUT;
    }
    // A socket the library closed (or replaced) is not waited on: the library's own read or
    // write then fails at once.
    if (!sock_ || mysql_get_socket(m) != fd_) co_return ready;
    auto what = (status & MYSQL_WAIT_READ)    ? asio::posix::descriptor_base::wait_read
                : (status & MYSQL_WAIT_WRITE) ? asio::posix::descriptor_base::wait_write
                                              : asio::posix::descriptor_base::wait_error;
    co_await sock_->async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
    // A failed wait hands the library the event anyway: its own read or write then fails.
    co_return ready;
  }

  // Runs one call of the client library's non-blocking interface to its end.
  template <class R, class Start, class Cont>
  Awaitable<R> Drive(MYSQL* m, Start start, Cont cont) {
    R ret{};
    int status = start(&ret);
    while (status != 0) status = cont(&ret, co_await Wait(m, status));
    co_return ret;
  }

 private:
  int fd_;
  std::optional<asio::posix::stream_descriptor> sock_;
};

// A statement's bound parameters and the storage they point into.
struct Bound {
  std::vector<MYSQL_BIND> binds;
  std::vector<std::string> texts;
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<char> tinies;
};

}  // namespace

class Conn {
 public:
  MYSQL* m = nullptr;
  chr::steady_clock::time_point created = chr::steady_clock::now();
  bool broken = false;
  int node = -1;     // index into the pool's cluster nodes; -1 without a cluster
  uint64_t gen = 0;  // the node's generation when dialled: a node that failed since bumps it

  ~Conn() {
    for (auto& c : lru_) mysql_stmt_close(c.second);
    if (m != nullptr) mysql_close(m);
  }

  // connectTimeout in seconds, 0: none.
  static std::expected<std::unique_ptr<Conn>, Failure> Dial(const DSN& dsn, const TLS& tls,
                                                            unsigned connectTimeout = 0) {
    // The client library's global set-up is not safe to race from the first connections.
    static std::once_flag libraryReady;
    std::call_once(libraryReady, [] { mysql_library_init(0, nullptr, nullptr); });
    auto c = std::make_unique<Conn>();
    c->m = mysql_init(nullptr);
    if (c->m == nullptr) return std::unexpected(Failure{CR_OUT_OF_MEMORY, Error("sql: out of memory")});
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(c->m, MYSQL_OPT_PROTOCOL, &proto);
    my_bool off = 0;
    mysql_optionsv(c->m, MYSQL_OPT_RECONNECT, &off);
    // Never hand a client file to the server (LOAD DATA LOCAL): the client library refuses only
    // by guessing from the statement text.
    unsigned no_local_files = 0;
    mysql_optionsv(c->m, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
    SetTLSOptions(c->m, tls);
    if (connectTimeout > 0) mysql_optionsv(c->m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    // Allows the non-blocking calls of the I/O threads' reads; the blocking calls work as before.
    mysql_optionsv(c->m, MYSQL_OPT_NONBLOCK, 0);
    std::string host = dsn.host.empty() ? std::string("127.0.0.1") : dsn.host;
    // Port 0 would silently mean the default port to the client library.
    if (dsn.port == 0) {
      return std::unexpected(Failure{CR_CONN_HOST_ERROR, Error("dial tcp " + dsn.Addr() + ": connection refused")});
    }
    if (mysql_real_connect(c->m, host.c_str(), dsn.user.c_str(), dsn.password.c_str(),
                           dsn.dbname.empty() ? nullptr : dsn.dbname.c_str(), unsigned(dsn.port), nullptr,
                           0) == nullptr) {
      unsigned code = mysql_errno(c->m);
      if (ClientSide(code)) {
        std::string text = "dial tcp " + dsn.Addr() + ": " + mysql_error(c->m);
        // The client library's only words for a certificate that does not name the host.
        if (code == CR_SSL_CONNECTION_ERROR && text.ends_with(kHostMismatch)) {
          text += ": the certificate does not name the host \"" + host + "\"";
        }
        return std::unexpected(Failure{code, Error(text)});
      }
      return std::unexpected(ConnFailure(c->m));
    }
    // Without the certificate check the client library falls back to plain text silently.
    if (tls.mode == TLS::Mode::kSkipVerify && mysql_get_ssl_cipher(c->m) == nullptr) {
      return std::unexpected(
          Failure{CR_SSL_CONNECTION_ERROR, Error("dial tcp " + dsn.Addr() + ": " + std::string(kNoServerTLS))});
    }
    // The first character set the server accepts wins; none accepted fails with the last error.
    std::optional<Failure> last;
    for (const auto& cs : dsn.charsets) {
      std::string stmt = "SET NAMES " + cs;
      if (mysql_real_query(c->m, stmt.data(), stmt.size()) == 0) {
        last.reset();
        break;
      }
      last = ConnFailure(c->m);
      if (BadConnection(last->code)) break;
    }
    if (last) return std::unexpected(*last);
    return c;
  }

  // Nothing is left unread on the connection, so it can take the next command. A connection
  // that is not in sync would refuse every later command with "Commands out of sync".
  bool InSync() const { return m->status == MYSQL_STATUS_READY && (m->server_status & SERVER_MORE_RESULTS_EXIST) == 0; }

  std::expected<void, Failure> Text(std::string_view stmt) {
    if (mysql_real_query(m, stmt.data(), stmt.size()) != 0) return Fail(ConnFailure(m));
    if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
    return {};
  }

  // A text query's rows, every value as text ("" for NULL).
  std::expected<std::vector<std::vector<std::string>>, Failure> TextRows(std::string_view stmt) {
    if (mysql_real_query(m, stmt.data(), stmt.size()) != 0) return Fail(ConnFailure(m));
    std::vector<std::vector<std::string>> out;
    MYSQL_RES* res = mysql_store_result(m);
    if (res == nullptr) {
      if (mysql_errno(m) != 0) return Fail(ConnFailure(m));
      return out;
    }
    const unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* len = mysql_fetch_lengths(res);
      std::vector<std::string> r(n);
      for (unsigned i = 0; i < n; ++i)
        if (row[i] != nullptr) r[i].assign(row[i], len[i]);
      out.push_back(std::move(r));
    }
    mysql_free_result(res);
    return out;
  }

  std::expected<void, Failure> Ping() {
    if (mysql_ping(m) != 0) return Fail(ConnFailure(m));
    return {};
  }

  struct Outcome {
    bool hasRows = false;
    Rows rows;
    ExecResult exec;
  };

  std::expected<Outcome, Failure> Run(std::string_view query, const Args& args, const DSN& dsn) {
    // A table altered since the statement was prepared (a column added or dropped) changes its
    // result shape, which the cached statement can't read: it is prepared again and run once
    // more. Only statements with a result set meet this, so the second run is a read.
    auto r = RunPrepared(query, args, dsn);
    if (!r && r.error().code == CR_NEW_STMT_METADATA && InSync()) r = RunPrepared(query, args, dsn);
    return r;
  }

  // Run without blocking: the calling I/O thread waits on the socket between the client
  // library's steps. The same steps, failures and cache as Run.
  Awaitable<std::expected<Outcome, Failure>> RunAsync(std::string_view query, const Args& args, const DSN& dsn) {
    Borrowed sock(co_await asio::this_coro::executor, m);
    auto r = co_await RunPreparedAsync(sock, query, args, dsn);
    if (!r && r.error().code == CR_NEW_STMT_METADATA && InSync()) r = co_await RunPreparedAsync(sock, query, args, dsn);
    co_return r;
  }

 private:
  using Entry = std::pair<std::string, MYSQL_STMT*>;
  std::list<Entry> lru_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;

  static std::unexpected<Failure> Fail(Failure f) { return std::unexpected(std::move(f)); }

  std::expected<Outcome, Failure> RunPrepared(std::string_view query, const Args& args, const DSN& dsn) {
    auto stmt = Cached(query);
    if (!stmt) stmt = Prepare(query);
    if (!stmt) return std::unexpected(stmt.error());
    MYSQL_STMT* s = *stmt;
    Bound bound;
    if (auto st = Bind(s, args, dsn, bound); !st) return std::unexpected(st.error());
    if (mysql_stmt_execute(s) != 0) {
      Failure f = StmtFailure(s);
      // The column count changed: the rows are still unread and the statement is stale.
      if (f.code == CR_NEW_STMT_METADATA) Evict(query, s);
      return Fail(std::move(f));
    }
    Outcome out;
    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    if (meta != nullptr && !CurrentColumns(meta)) {
      mysql_free_result(meta);
      Evict(query, s);
      return Fail(ChangedColumns());
    }
    if (meta == nullptr) {
      out.exec.affected = mysql_stmt_affected_rows(s);
      out.exec.lastInsertID = mysql_stmt_insert_id(s);
      return out;
    }
    out.hasRows = true;
    std::expected<void, Failure> fetched;
    if (mysql_stmt_store_result(s) != 0) {
      fetched = Fail(StmtFailure(s));
    } else {
      fetched = FetchStored(s, meta, dsn, out.rows);
    }
    mysql_free_result(meta);
    mysql_stmt_free_result(s);
    if (!fetched) return std::unexpected(fetched.error());
    return out;
  }

  Awaitable<std::expected<Outcome, Failure>> RunPreparedAsync(Borrowed& sock, std::string_view query, const Args& args,
                                                              const DSN& dsn) {
    auto stmt = Cached(query);
    if (!stmt) stmt = co_await PrepareAsync(sock, query);
    if (!stmt) co_return std::unexpected(stmt.error());
    MYSQL_STMT* s = *stmt;
    Bound bound;
    if (auto st = Bind(s, args, dsn, bound); !st) co_return std::unexpected(st.error());
    int rc = co_await sock.Drive<int>(
        m, [&](int* ret) { return mysql_stmt_execute_start(ret, s); },
        [&](int* ret, int ready) { return mysql_stmt_execute_cont(ret, s, ready); });
    if (rc != 0) {
      Failure f = StmtFailure(s);
      if (f.code == CR_NEW_STMT_METADATA) co_await EvictAsync(sock, query, s);
      co_return Fail(std::move(f));
    }
    Outcome out;
    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    if (meta != nullptr && !CurrentColumns(meta)) {
      mysql_free_result(meta);
      co_await EvictAsync(sock, query, s);
      co_return Fail(ChangedColumns());
    }
    if (meta == nullptr) {
      out.exec.affected = mysql_stmt_affected_rows(s);
      out.exec.lastInsertID = mysql_stmt_insert_id(s);
      co_return out;
    }
    out.hasRows = true;
    std::expected<void, Failure> fetched;
    rc = co_await sock.Drive<int>(
        m, [&](int* ret) { return mysql_stmt_store_result_start(ret, s); },
        [&](int* ret, int ready) { return mysql_stmt_store_result_cont(ret, s, ready); });
    if (rc != 0) {
      fetched = Fail(StmtFailure(s));
    } else {
      // The rows are in memory now: reading them does no I/O.
      fetched = FetchStored(s, meta, dsn, out.rows);
    }
    mysql_free_result(meta);
    co_await sock.Drive<my_bool>(
        m, [&](my_bool* ret) { return mysql_stmt_free_result_start(ret, s); },
        [&](my_bool* ret, int ready) { return mysql_stmt_free_result_cont(ret, s, ready); });
    if (!fetched) co_return std::unexpected(fetched.error());
    co_return out;
  }

  // Same count, other columns: the client keeps the names of the prepare, so reading by them
  // would put values into the wrong fields.
  static Failure ChangedColumns() {
    return Failure{CR_NEW_STMT_METADATA, Error("sql: the result columns changed since the statement was prepared")};
  }

  static std::expected<void, Failure> Bind(MYSQL_STMT* s, const Args& args, const DSN& dsn, Bound& b) {
    unsigned want = mysql_stmt_param_count(s);
    if (want != args.size()) {
      return std::unexpected(Failure{
          0, Error("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()))});
    }
    b.binds.resize(args.size());
    b.texts.resize(args.size());
    b.ints.resize(args.size());
    b.doubles.resize(args.size());
    b.tinies.resize(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& bind = b.binds[i];
      std::memset(&bind, 0, sizeof bind);
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
              bind.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<T, bool>) {
              b.tinies[i] = v ? 1 : 0;
              bind.buffer_type = MYSQL_TYPE_TINY;
              bind.buffer = &b.tinies[i];
            } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
              b.ints[i] = int64_t(v);
              bind.buffer_type = MYSQL_TYPE_LONGLONG;
              bind.buffer = &b.ints[i];
              bind.is_unsigned = std::is_same_v<T, uint64_t>;
            } else if constexpr (std::is_same_v<T, double>) {
              b.doubles[i] = v;
              bind.buffer_type = MYSQL_TYPE_DOUBLE;
              bind.buffer = &b.doubles[i];
            } else if constexpr (std::is_same_v<T, std::string>) {
              b.texts[i] = v;
              bind.buffer_type = MYSQL_TYPE_STRING;
              bind.buffer = b.texts[i].data();
              bind.buffer_length = b.texts[i].size();
            } else {
              // Times travel as text in the configured zone, fraction included.
              b.texts[i] = TimeText(v, dsn.loc);
              bind.buffer_type = MYSQL_TYPE_STRING;
              bind.buffer = b.texts[i].data();
              bind.buffer_length = b.texts[i].size();
            }
          },
          args[i].storage());
    }
    if (!b.binds.empty() && mysql_stmt_bind_param(s, b.binds.data()) != 0) return Fail(StmtFailure(s));
    return {};
  }

  // Whether the statement's column names are those of the result the server just announced.
  // The connection's field list is the metadata of that result (the client copies its own into
  // it when the server sent none because nothing changed).
  bool CurrentColumns(MYSQL_RES* meta) const {
    unsigned n = mysql_num_fields(meta);
    if (m->fields == nullptr) return true;
    if (m->field_count != n) return false;
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < n; ++i) {
      std::string_view was(fields[i].name, fields[i].name_length);
      std::string_view now(m->fields[i].name, m->fields[i].name_length);
      if (was != now) return false;
    }
    return true;
  }

  // Drops a stale statement from the cache: the reset reads whatever result is still pending,
  // so the connection is in sync again unless it failed.
  void Evict(std::string_view query, MYSQL_STMT* s) {
    Forget(query);
    mysql_stmt_reset(s);
    mysql_stmt_close(s);
  }

  Awaitable<void> EvictAsync(Borrowed& sock, std::string_view query, MYSQL_STMT* s) {
    Forget(query);
    co_await sock.Drive<my_bool>(
        m, [&](my_bool* ret) { return mysql_stmt_reset_start(ret, s); },
        [&](my_bool* ret, int ready) { return mysql_stmt_reset_cont(ret, s, ready); });
    co_await CloseAsync(sock, s);
  }

  Awaitable<void> CloseAsync(Borrowed& sock, MYSQL_STMT* s) {
    co_await sock.Drive<my_bool>(
        m, [&](my_bool* ret) { return mysql_stmt_close_start(ret, s); },
        [&](my_bool* ret, int ready) { return mysql_stmt_close_cont(ret, s, ready); });
  }

  void Forget(std::string_view query) {
    if (auto it = index_.find(query); it != index_.end()) {
      auto entry = it->second;
      index_.erase(it);
      lru_.erase(entry);
    }
  }

  // The statement prepared for query, made the most recently used; an empty failure (code 0,
  // no text) when the cache has none.
  std::expected<MYSQL_STMT*, Failure> Cached(std::string_view query) {
    if (auto it = index_.find(query); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
    return Fail(Failure{0, Error("")});
  }

  Awaitable<std::expected<MYSQL_STMT*, Failure>> PrepareAsync(Borrowed& sock, std::string_view query) {
    MYSQL_STMT* s = mysql_stmt_init(m);
    if (s == nullptr) co_return Fail(ConnFailure(m));
    int rc = co_await sock.Drive<int>(
        m, [&](int* ret) { return mysql_stmt_prepare_start(ret, s, query.data(), query.size()); },
        [&](int* ret, int ready) { return mysql_stmt_prepare_cont(ret, s, ready); });
    if (rc != 0) {
      Failure f = StmtFailure(s);
      co_await CloseAsync(sock, s);
      co_return Fail(std::move(f));
    }
    if (MYSQL_STMT* old = Keep(query, s)) co_await CloseAsync(sock, old);
    co_return s;
  }

  // Caches a new statement; hands back the least recently used one it pushed out, to close.
  MYSQL_STMT* Keep(std::string_view query, MYSQL_STMT* s) {
    my_bool update = 1;
    mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &update);
    MYSQL_STMT* out = nullptr;
    if (lru_.size() >= kStmtCacheSize) {
      index_.erase(lru_.back().first);
      out = lru_.back().second;
      lru_.pop_back();
    }
    lru_.emplace_front(std::string(query), s);
    index_.emplace(lru_.front().first, lru_.begin());
    return out;
  }

  std::expected<MYSQL_STMT*, Failure> Prepare(std::string_view query) {
    MYSQL_STMT* s = mysql_stmt_init(m);
    if (s == nullptr) return Fail(ConnFailure(m));
    if (mysql_stmt_prepare(s, query.data(), query.size()) != 0) {
      Failure f = StmtFailure(s);
      mysql_stmt_close(s);
      return Fail(std::move(f));
    }
    if (MYSQL_STMT* old = Keep(query, s)) mysql_stmt_close(old);
    return s;
  }

  static bool Temporal(enum_field_types t) {
    return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_NEWDATE;
  }
  static bool Integer(enum_field_types t) {
    return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_INT24 ||
           t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
  }

  // Reads a result already stored in memory.
  std::expected<void, Failure> FetchStored(MYSQL_STMT* s, MYSQL_RES* meta, const DSN& dsn, Rows& out) {
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    out.columns.clear();
    for (unsigned i = 0; i < n; ++i) out.columns.emplace_back(fields[i].name, fields[i].name_length);

    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::string> bufs(n);
    std::vector<MYSQL_TIME> times(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n), errs(n);
    for (unsigned i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      b.length = &lengths[i];
      b.is_null = &nulls[i];
      b.error = &errs[i];
      if (dsn.parseTime && Temporal(fields[i].type)) {
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
        b.buffer_length = sizeof(MYSQL_TIME);
      } else {
        bufs[i].resize(std::max<unsigned long>(fields[i].max_length, 64) + 1);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = bufs[i].data();
        b.buffer_length = bufs[i].size();
      }
    }
    if (mysql_stmt_bind_result(s, binds.data()) != 0) return Fail(StmtFailure(s));
    while (true) {
      int rc = mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return Fail(StmtFailure(s));
      std::vector<Value> row(n);
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) continue;  // stays nullptr
        if (binds[i].buffer_type == MYSQL_TYPE_DATETIME) {
          row[i] = FromMysqlTime(times[i], dsn.loc);
          continue;
        }
        std::string text;
        if (lengths[i] > binds[i].buffer_length) {
          // Longer than the buffer: read the whole column again.
          text.resize(lengths[i]);
          MYSQL_BIND big;
          std::memset(&big, 0, sizeof big);
          unsigned long len = 0;
          big.buffer_type = MYSQL_TYPE_STRING;
          big.buffer = text.data();
          big.buffer_length = text.size();
          big.length = &len;
          if (mysql_stmt_fetch_column(s, &big, i, 0) != 0) return Fail(StmtFailure(s));
        } else {
          text.assign(bufs[i].data(), lengths[i]);
        }
        if (Integer(fields[i].type)) {
          if (fields[i].flags & UNSIGNED_FLAG) {
            uint64_t u = 0;
            std::from_chars(text.data(), text.data() + text.size(), u);
            row[i] = u;
          } else {
            int64_t v = 0;
            std::from_chars(text.data(), text.data() + text.size(), v);
            row[i] = v;
          }
        } else if (fields[i].type == MYSQL_TYPE_DOUBLE || fields[i].type == MYSQL_TYPE_FLOAT) {
          double d = 0;
          std::from_chars(text.data(), text.data() + text.size(), d);
          row[i] = d;
        } else {
          row[i] = std::move(text);
        }
      }
      out.rows.push_back(std::move(row));
    }
    return {};
  }
};

class Pool {
 public:
  struct NodeSpec {
    std::string addr;
    DSN dsn;
  };

  Pool(DSN dsn, TLS tls, std::vector<NodeSpec> nodes = {}, bool causal = false)
      : dsn_(std::move(dsn)), tls_(std::move(tls)), causal_(causal) {
    for (auto& n : nodes) nodes_.push_back(Node{std::move(n.addr), std::move(n.dsn)});
    if (!nodes_.empty()) prober_ = std::thread([this] { Probe(); });
  }
  ~Pool() { Close(); }

  const DSN& dsn() const { return dsn_; }
  detail::StatementLog& log() { return log_; }
  bool Clustered() const { return !nodes_.empty(); }
  size_t NodeCount() const { return nodes_.size(); }
  const std::string& NodeAddr(size_t i) const { return nodes_[i].addr; }

  // A connection, and whether it had been idle (a stale one may be dead).
  std::expected<std::pair<std::unique_ptr<Conn>, bool>, Failure> Acquire() {
    std::vector<std::unique_ptr<Conn>> expired;
    bool waited = false;
    std::unique_lock lk(mu_);
    std::vector<bool> tried(nodes_.size(), false);
    std::optional<Failure> last;
    while (true) {
      if (closed_) {
        lk.unlock();
        return std::unexpected(Failure{0, Error(std::string(kClosedText))});
      }
      while (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        if (Expired(*c)) {
          Dropped(*c);
          expired.push_back(std::move(c));
          continue;
        }
        lk.unlock();
        expired.clear();
        return std::make_pair(std::move(c), true);
      }
      if (maxOpen_ <= 0 || open_ < maxOpen_) {
        int node = -1;
        if (Clustered()) {
          node = PickNode(tried);
          if (node < 0) {
            lk.unlock();
            return std::unexpected(*last);
          }
          tried[size_t(node)] = true;
          ++nodes_[size_t(node)].open;
          ++nodes_[size_t(node)].opened;
        }
        ++open_;
        ++opened_;
        const uint64_t gen = node < 0 ? 0 : nodes_[size_t(node)].gen;
        lk.unlock();
        expired.clear();
        auto c = node < 0 ? Conn::Dial(dsn_, tls_) : DialNode(size_t(node));
        if (!c) {
          Forget(node);
          if (node < 0) return std::unexpected(c.error());
          // Another node may answer: the statement has not run anywhere.
          MarkDown(size_t(node), gen, c.error(), true);
          last = c.error();
          lk.lock();
          continue;
        }
        (*c)->node = node;
        (*c)->gen = gen;
        return std::make_pair(std::move(*c), false);
      }
      if (!waited) ++waits_;
      waited = true;
      auto since = chr::steady_clock::now();
      ++waiting_;
      cv_.wait(lk);
      --waiting_;
      waitTime_ += chr::steady_clock::now() - since;
    }
  }

  // An idle connection if one is there now; nothing when getting one would mean dialling or
  // waiting (or failing), which Acquire does.
  std::optional<std::unique_ptr<Conn>> TryAcquire() {
    std::lock_guard lk(mu_);
    if (closed_ || idle_.empty() || Expired(*idle_.back())) return std::nullopt;
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }

  void Release(std::unique_ptr<Conn> c) {
    // A connection left with an unread result would refuse every later command: never reuse it.
    if (!c->broken && !c->InSync()) {
      c->broken = true;
      detail::DriverWarning("connection with an unread result discarded");
    }
    std::unique_lock lk(mu_);
    // A connection of a node that failed since it was dialled is closed with the others.
    const bool stale = c->node >= 0 && nodes_[size_t(c->node)].gen != c->gen;
    // A waiting caller takes the connection even when no idle one may be kept.
    bool keep = !c->broken && !stale && !closed_ && !Expired(*c) &&
                (int64_t(idle_.size()) < IdleLimit() || waiting_ > int(idle_.size()));
    if (keep) {
      idle_.push_back(std::move(c));
      cv_.notify_one();
      return;
    }
    Dropped(*c);
    cv_.notify_one();
    lk.unlock();
    c.reset();
  }

  // The node of a connection that failed with `f`: marked down when the failure says the node
  // can't be used (it went away, or refuses statements).
  void NodeFailed(const Conn& c, const Failure& f) {
    if (c.node < 0 || !NodeGone(f.code)) return;
    MarkDown(size_t(c.node), c.gen, f, false);
  }

  errors::Status NodeHealth(size_t i) const {
    std::lock_guard lk(mu_);
    if (nodes_[i].up) return {};
    return errors::Fail(nodes_[i].failure);
  }

  // Dials node i afresh, checks it and runs query on it (tests of the whole cluster, start-up).
  std::expected<std::vector<std::vector<std::string>>, Failure> AskNode(size_t i, std::string_view query) {
    auto c = DialNode(i);
    if (!c) return std::unexpected(c.error());
    return (*c)->TextRows(query);
  }

  void SetMaxIdle(int64_t n) {
    std::unique_lock lk(mu_);
    maxIdle_ = n;
    Trim(lk);
  }

  void SetMaxOpen(int64_t n) {
    std::unique_lock lk(mu_);
    maxOpen_ = n;
    if (n > 0 && n < maxIdle_) maxIdle_ = n;
    cv_.notify_all();
    Trim(lk);
  }

  void SetLifetime(chr::nanoseconds d) {
    std::unique_lock lk(mu_);
    lifetime_ = d;
    if (d > chr::nanoseconds::zero() && !cleaner_.joinable() && !closed_) {
      cleaner_ = std::thread([this] { Clean(); });
    }
    cleanCv_.notify_all();
  }

  void Close() {
    std::vector<std::unique_ptr<Conn>> idle;
    std::thread cleaner, prober;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      idle.swap(idle_);
      for (auto& c : idle) Dropped(*c);
      cleaner.swap(cleaner_);
      prober.swap(prober_);
      cv_.notify_all();
      cleanCv_.notify_all();
    }
    if (cleaner.joinable()) cleaner.join();
    if (prober.joinable()) prober.join();
    idle.clear();
  }

  Stats GetStats() const {
    std::lock_guard lk(mu_);
    Stats s{open_, int(idle_.size()), waiting_, opened_, maxOpen_, waits_, waitTime_, log_.Errors(), {}};
    for (const auto& n : nodes_) s.nodes.push_back({n.addr, n.up, n.failure, n.open, 0, n.opened, n.dialFailures});
    for (const auto& c : idle_)
      if (c->node >= 0) ++s.nodes[size_t(c->node)].idle;
    return s;
  }

 private:
  struct Node {
    std::string addr;
    DSN dsn;
    bool up = true;
    uint64_t gen = 0;
    chr::steady_clock::time_point downSince{};
    std::string failure;
    int open = 0;
    int64_t opened = 0;
    int64_t dialFailures = 0;
  };

  DSN dsn_;
  TLS tls_;
  bool causal_ = false;
  std::vector<Node> nodes_;  // fixed after construction; their fields under mu_
  detail::StatementLog log_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable cleanCv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // most recently returned last
  int open_ = 0;
  int waiting_ = 0;
  int64_t waits_ = 0;
  chr::nanoseconds waitTime_{0};
  int64_t opened_ = 0;
  int64_t maxIdle_ = 2;  // until configured
  int64_t maxOpen_ = 0;
  chr::nanoseconds lifetime_{0};
  bool closed_ = false;
  std::thread cleaner_;
  std::thread prober_;

  // Under mu_: one connection fewer.
  void Dropped(const Conn& c) {
    --open_;
    if (c.node >= 0) --nodes_[size_t(c.node)].open;
  }

  // New connections spread over the usable nodes: the one with the fewest open connections
  // (the first of equals). With none usable, every node not tried yet is dialled in turn, so
  // that a cluster that came back is found at once. -1: every node was tried.
  int PickNode(const std::vector<bool>& tried) const {
    int best = -1;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (tried[i] || !nodes_[i].up) continue;
      if (best < 0 || nodes_[i].open < nodes_[size_t(best)].open) best = int(i);
    }
    if (best >= 0) return best;
    bool anyUp = false;
    for (const auto& n : nodes_) anyUp = anyUp || n.up;
    if (anyUp) return -1;
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (!tried[i]) return int(i);
    return -1;
  }

  // A connection to node i that is usable: the node is Synced and ready, and the session reads
  // causally when asked to. A node of a plain server (no wsrep status) counts as usable.
  std::expected<std::unique_ptr<Conn>, Failure> DialNode(size_t i) {
    const std::string& addr = nodes_[i].addr;
    // A node that does not even accept within seconds is as good as down: the others serve
    // meanwhile, and the once-a-second probe never hangs on it.
    auto c = Conn::Dial(nodes_[i].dsn, tls_, kNodeConnectTimeoutSeconds);
    if (!c) return c;
    auto rows = (*c)->TextRows("SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_local_state')");
    if (!rows) return std::unexpected(rows.error());
    // A server without a cluster provider reports wsrep_ready OFF and no local state: usable.
    bool provider = false;
    for (const auto& r : *rows) provider = provider || (r.size() >= 2 && text::LowerASCII(r[0]) == "wsrep_local_state");
    for (const auto& r : *rows) {
      if (!provider || r.size() < 2) continue;
      const std::string name = text::LowerASCII(r[0]);
      if (name == "wsrep_ready" && r[1] != "ON") {
        return std::unexpected(
            Failure{kNodeRefused, Error("node " + addr + " is not ready (wsrep_ready " + r[1] + ")")});
      }
      // 4: Synced. A joiner, a donor or a desynced node may lag behind the others.
      if (name == "wsrep_local_state" && r[1] != "4") {
        return std::unexpected(
            Failure{kNodeRefused, Error("node " + addr + " is not synced (wsrep_local_state " + r[1] + ")")});
      }
    }
    if (causal_) {
      if (auto st = (*c)->Text("SET SESSION wsrep_sync_wait = 1"); !st) return std::unexpected(st.error());
    }
    return c;
  }

  // Node i as of generation gen failed: it is not dialled until a probe finds it usable, and
  // its idle connections close now, the busy ones when given back.
  void MarkDown(size_t i, uint64_t gen, const Failure& f, bool dial) {
    std::vector<std::unique_ptr<Conn>> gone;
    {
      std::lock_guard lk(mu_);
      Node& n = nodes_[i];
      if (dial) ++n.dialFailures;
      if (n.gen != gen || !n.up) return;
      n.up = false;
      ++n.gen;
      n.downSince = chr::steady_clock::now();
      n.failure = f.err.Message();
      for (auto it = idle_.begin(); it != idle_.end();) {
        if ((*it)->node == int(i)) {
          Dropped(**it);
          gone.push_back(std::move(*it));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      cv_.notify_all();
    }
    detail::DriverWarning("database node " + nodes_[i].addr +
                          " is not used until it answers again: " + f.err.Message());
  }

  // Once a second, a dial to every failed node; one that is usable again takes new connections,
  // and the idle ones of the others close, so that the next dials go to it.
  void Probe() {
    std::unique_lock lk(mu_);
    while (!closed_) {
      cleanCv_.wait_for(lk, chr::seconds(1));
      if (closed_) break;
      for (size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].up || chr::steady_clock::now() - nodes_[i].downSince < chr::seconds(1)) continue;
        lk.unlock();
        auto c = DialNode(i);
        lk.lock();
        if (closed_) break;
        if (!c) {
          ++nodes_[i].dialFailures;
          nodes_[i].failure = c.error().err.Message();
          nodes_[i].downSince = chr::steady_clock::now();
          continue;
        }
        nodes_[i].up = true;
        nodes_[i].failure.clear();
        std::vector<std::unique_ptr<Conn>> others;
        others.swap(idle_);
        for (auto& o : others) Dropped(*o);
        cv_.notify_all();
        lk.unlock();
        others.clear();
        c->reset();
        detail::DriverWarning("database node " + nodes_[i].addr + " is used again");
        lk.lock();
      }
    }
  }

  int64_t IdleLimit() const {
    if (maxIdle_ <= 0) return 0;
    return maxOpen_ > 0 ? std::min(maxIdle_, maxOpen_) : maxIdle_;
  }

  bool Expired(const Conn& c) const {
    return lifetime_ > chr::nanoseconds::zero() && chr::steady_clock::now() - c.created >= lifetime_;
  }

  // The connection is gone (dial failed).
  void Forget(int node) {
    std::lock_guard lk(mu_);
    --open_;
    if (node >= 0) --nodes_[size_t(node)].open;
    cv_.notify_one();
  }

  // Closes idle connections beyond the limit; the lock is released while they close.
  void Trim(std::unique_lock<std::mutex>& lk) {
    std::vector<std::unique_ptr<Conn>> extra;
    int64_t limit = IdleLimit();
    while (int64_t(idle_.size()) > limit) {
      Dropped(*idle_.front());
      extra.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    lk.unlock();
    extra.clear();
    lk.lock();
  }

  // Periodically closes idle connections past their lifetime.
  void Clean() {
    std::unique_lock lk(mu_);
    while (!closed_) {
      auto period = std::clamp<chr::nanoseconds>(lifetime_, chr::seconds(1), chr::seconds(60));
      cleanCv_.wait_for(lk, period);
      if (closed_) break;
      std::vector<std::unique_ptr<Conn>> old;
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (Expired(**it)) {
          Dropped(**it);
          old.push_back(std::move(*it));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      if (!old.empty()) cv_.notify_all();
      lk.unlock();
      old.clear();
      lk.lock();
    }
  }
};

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

// RunPooled on the calling I/O thread: an idle connection is used right there; only getting
// one otherwise (dialling, waiting for one to be given back) runs on the blocking pool. Retries
// and warnings as RetryStaleOnce's.
Awaitable<std::expected<Conn::Outcome, Failure>> RunPooledAsync(Pool& pool, std::string_view query, const Args& args) {
  for (int attempt = 0;; ++attempt) {
    std::expected<std::pair<std::unique_ptr<Conn>, bool>, Failure> got;
    if (auto idle = pool.TryAcquire()) {
      got = std::make_pair(std::move(*idle), true);
    } else {
      co_await async::RunBlocking([&] { got = pool.Acquire(); });
    }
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

int Rows::Column(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return int(i);
  }
  return -1;
}

errors::Status Scan(const Value& v, int64_t& out) {
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out = 0;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    out = *i;
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    if (*u > uint64_t(INT64_MAX)) return errors::Fail("value " + std::to_string(*u) + " overflows a signed integer");
    out = int64_t(*u);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    int64_t x = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), x);
    if (ec != std::errc{} || p != s->data() + s->size()) return errors::Fail("cannot read text as an integer");
    out = x;
  } else {
    return errors::Fail("cannot read this value as an integer");
  }
  return {};
}

errors::Status Scan(const Value& v, uint64_t& out) {
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out = 0;
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    out = *u;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    if (*i < 0) return errors::Fail("value " + std::to_string(*i) + " is negative");
    out = uint64_t(*i);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    uint64_t x = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), x);
    if (ec != std::errc{} || p != s->data() + s->size()) return errors::Fail("cannot read text as an integer");
    out = x;
  } else {
    return errors::Fail("cannot read this value as an integer");
  }
  return {};
}

errors::Status Scan(const Value& v, std::string& out) {
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out.clear();
  } else if (auto* s = std::get_if<std::string>(&v)) {
    out = *s;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    out = std::to_string(*i);
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    out = std::to_string(*u);
  } else if (auto* t = std::get_if<timefmt::Time>(&v)) {
    out = timefmt::RFC3339(*t);
  } else {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, std::get<double>(v));
    out.assign(buf, p);
  }
  return {};
}

errors::Status Scan(const Value& v, timefmt::Time& out) {
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out = timefmt::Time{};
  } else if (auto* t = std::get_if<timefmt::Time>(&v)) {
    out = *t;
  } else if (std::holds_alternative<std::string>(v)) {
    // Without parseTime the driver hands date-times over as text.
    return errors::Fail("unsupported conversion from text to a time value (is parseTime enabled?)");
  } else {
    return errors::Fail("unsupported conversion to a time value");
  }
  return {};
}

}  // namespace orvex::sql
