#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <coroutine>
#include <cstdio>
#include <cstring>
#include <exception>
#include <type_traits>

#include "pkg/sql/internal.hpp"

namespace orvex::sql {

namespace asio = boost::asio;
namespace chr = std::chrono;
using detail::Failure;
using errors::Error;
template <class T>
using Awaitable = asio::awaitable<T>;

namespace {

std::string ErrorText(unsigned code, const char* sqlstate, const char* message) {
  char buf[32];
  std::string out;
  bool haveState = !detail::ClientSide(code) && sqlstate != nullptr && std::strlen(sqlstate) == 5 &&
                   std::strcmp(sqlstate, "00000") != 0;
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

std::unexpected<Failure> Fail(Failure f) { return std::unexpected(std::move(f)); }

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

}  // namespace

// The types the statement steps are instantiated with: named, not anonymous, as Conn's member
// templates (declared for every file of the package) take them.
namespace detail {

// One statement call of the client library that may do I/O: its blocking form, and the start
// and continuation of its non-blocking form.
template <auto Block, auto Start, auto Cont>
struct Call {};
using StmtPrepare = Call<mysql_stmt_prepare, mysql_stmt_prepare_start, mysql_stmt_prepare_cont>;
using StmtExecute = Call<mysql_stmt_execute, mysql_stmt_execute_start, mysql_stmt_execute_cont>;
using StmtStore = Call<mysql_stmt_store_result, mysql_stmt_store_result_start, mysql_stmt_store_result_cont>;
using StmtFree = Call<mysql_stmt_free_result, mysql_stmt_free_result_start, mysql_stmt_free_result_cont>;
using StmtReset = Call<mysql_stmt_reset, mysql_stmt_reset_start, mysql_stmt_reset_cont>;
using StmtClose = Call<mysql_stmt_close, mysql_stmt_close_start, mysql_stmt_close_cont>;

// The coroutine type of the blocking steps: it runs to its end when called, as nothing it awaits
// ever suspends, and hands its value over to whoever awaits it (or to Get).
template <class T>
class Now {
  template <class P>
  struct Returns {
    std::optional<P> value;
    void return_value(P v) { value.emplace(std::move(v)); }
    P Take() { return std::move(*value); }
  };
  struct ReturnsVoid {
    void return_void() {}
    void Take() {}
  };

 public:
  struct promise_type : std::conditional_t<std::is_void_v<T>, ReturnsVoid, Returns<T>> {
    std::exception_ptr error;
    Now get_return_object() { return Now(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() { error = std::current_exception(); }
  };

  Now(Now&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Now(const Now&) = delete;
  Now& operator=(const Now&) = delete;
  Now& operator=(Now&&) = delete;
  ~Now() {
    if (h_) h_.destroy();
  }

  T Get() {
    if (h_.promise().error) std::rethrow_exception(h_.promise().error);
    return h_.promise().Take();
  }

  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  T await_resume() { return Get(); }

 private:
  explicit Now(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// A value already at hand, to await.
template <class R>
struct Ready {
  R value;
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  R await_resume() { return value; }
};

// The client library's calls block the calling thread (the blocking pool's).
struct InThread {
  template <class T>
  using Task = Now<T>;

  template <auto Block, auto Start, auto Cont, class... A>
  auto Do(Call<Block, Start, Cont>, MYSQL_STMT* s, A... a) {
    return Ready<decltype(Block(s, a...))>{Block(s, a...)};
  }
};

// The connection's socket, watched by the calling I/O thread's reactor for as long as one
// statement runs; the client library keeps owning the descriptor. When the connection is lost
// the library closes it, which also ends the reactor's watch; the reactor's letting go later
// can only name a number reused by a file that another thread made (this thread does nothing
// else meanwhile), which its own reactor does not watch.
class OnSocket {
 public:
  template <class T>
  using Task = Awaitable<T>;

  OnSocket(const asio::any_io_executor& ex, MYSQL* m) : m_(m), fd_(mysql_get_socket(m)) {
    if (fd_ >= 0) sock_.emplace(ex, fd_);
  }
  ~OnSocket() {
    if (sock_) sock_->release();
  }
  OnSocket(const OnSocket&) = delete;
  OnSocket& operator=(const OnSocket&) = delete;

  // Runs one call of the client library's non-blocking interface to its end.
  template <auto Block, auto Start, auto Cont, class... A>
  Awaitable<decltype(Block(std::declval<MYSQL_STMT*>(), std::declval<A>()...))> Do(Call<Block, Start, Cont>,
                                                                                   MYSQL_STMT* s, A... a) {
    decltype(Block(s, a...)) ret{};
    int status = Start(&ret, s, a...);
    while (status != 0) status = Cont(&ret, s, co_await Wait(status));
    co_return ret;
  }

 private:
  MYSQL* m_;
  int fd_;
  std::optional<asio::posix::stream_descriptor> sock_;

  // Waits for what the client library asked for and says what happened, in its own bits.
  Awaitable<int> Wait(int status) {
    const int ready = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
    boost::system::error_code ec;
    if (ready == 0) {
      // Only a time-out (none is configured today): let it pass, the library then gives up.
      asio::steady_timer timer(co_await asio::this_coro::executor, chr::milliseconds(mysql_get_timeout_value_ms(m_)));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return MYSQL_WAIT_TIMEOUT;
    }
    // A socket the library closed (or replaced) is not waited on: the library's own read or
    // write then fails at once.
    if (!sock_ || mysql_get_socket(m_) != fd_) co_return ready;
    auto what = (status & MYSQL_WAIT_READ)    ? asio::posix::descriptor_base::wait_read
                : (status & MYSQL_WAIT_WRITE) ? asio::posix::descriptor_base::wait_write
                                              : asio::posix::descriptor_base::wait_error;
    co_await sock_->async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
    // A failed wait hands the library the event anyway: its own read or write then fails.
    co_return ready;
  }
};

// A statement's bound parameters and the storage they point into.
struct Bound {
  std::vector<MYSQL_BIND> binds;
  std::vector<std::string> texts;
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<char> tinies;
};

}  // namespace detail

namespace {

using detail::Bound;

std::expected<void, Failure> Bind(MYSQL_STMT* s, const Args& args, const DSN& dsn, Bound& b) {
  unsigned want = mysql_stmt_param_count(s);
  if (want != args.size()) {
    return std::unexpected(
        Failure{0, Error("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()))});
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

// Same count, other columns: the client keeps the names of the prepare, so reading by them
// would put values into the wrong fields.
Failure ChangedColumns() {
  return Failure{CR_NEW_STMT_METADATA, Error("sql: the result columns changed since the statement was prepared")};
}

bool Temporal(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_NEWDATE;
}
bool Integer(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_INT24 ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

// Reads a result already stored in memory: no I/O.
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

}  // namespace

Conn::~Conn() {
  cache_.CloseAll();
  if (m != nullptr) mysql_close(m);
}

std::expected<std::unique_ptr<Conn>, Failure> Conn::Dial(const DSN& dsn, const TLS& tls, unsigned connectTimeout) {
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
    if (detail::ClientSide(code)) {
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
    if (detail::BadConnection(last->code)) break;
  }
  if (last) return std::unexpected(*last);
  return c;
}

std::expected<void, Failure> Conn::Text(std::string_view stmt) {
  if (mysql_real_query(m, stmt.data(), stmt.size()) != 0) return Fail(ConnFailure(m));
  if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
  return {};
}

std::expected<std::vector<std::vector<std::string>>, Failure> Conn::TextRows(std::string_view stmt) {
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

std::expected<void, Failure> Conn::Ping() {
  if (mysql_ping(m) != 0) return Fail(ConnFailure(m));
  return {};
}

// A table altered since the statement was prepared (a column added or dropped) changes its
// result shape, which the cached statement can't read: it is prepared again and run once more.
// Only statements with a result set meet this, so the second run is a read.
bool Conn::Reprepare(const std::expected<Outcome, Failure>& r) const {
  return !r && r.error().code == CR_NEW_STMT_METADATA && InSync();
}

std::expected<Conn::Outcome, Failure> Conn::Run(std::string_view query, const Args& args, const DSN& dsn) {
  detail::InThread io;
  auto r = RunPrepared(io, query, args, dsn).Get();
  if (Reprepare(r)) r = RunPrepared(io, query, args, dsn).Get();
  return r;
}

Awaitable<std::expected<Conn::Outcome, Failure>> Conn::RunAsync(std::string_view query, const Args& args,
                                                                const DSN& dsn) {
  detail::OnSocket io(co_await asio::this_coro::executor, m);
  auto r = co_await RunPrepared(io, query, args, dsn);
  if (Reprepare(r)) r = co_await RunPrepared(io, query, args, dsn);
  co_return r;
}

template <class Io>
typename Io::template Task<std::expected<Conn::Outcome, Failure>> Conn::RunPrepared(Io& io, std::string_view query,
                                                                                    const Args& args, const DSN& dsn) {
  std::expected<MYSQL_STMT*, Failure> stmt = cache_.Find(query);
  if (*stmt == nullptr) stmt = co_await Prepare(io, query);
  if (!stmt) co_return std::unexpected(stmt.error());
  MYSQL_STMT* s = *stmt;
  detail::Bound bound;
  if (auto st = Bind(s, args, dsn, bound); !st) co_return std::unexpected(st.error());
  int rc = co_await io.Do(detail::StmtExecute{}, s);
  if (rc != 0) {
    Failure f = StmtFailure(s);
    // The column count changed: the rows are still unread and the statement is stale.
    if (f.code == CR_NEW_STMT_METADATA) co_await Evict(io, query, s);
    co_return Fail(std::move(f));
  }
  Outcome out;
  MYSQL_RES* meta = mysql_stmt_result_metadata(s);
  if (meta != nullptr && !CurrentColumns(meta)) {
    mysql_free_result(meta);
    co_await Evict(io, query, s);
    co_return Fail(ChangedColumns());
  }
  if (meta == nullptr) {
    out.exec.affected = mysql_stmt_affected_rows(s);
    out.exec.lastInsertID = mysql_stmt_insert_id(s);
    co_return out;
  }
  out.hasRows = true;
  std::expected<void, Failure> fetched;
  rc = co_await io.Do(detail::StmtStore{}, s);
  if (rc != 0) {
    fetched = Fail(StmtFailure(s));
  } else {
    fetched = FetchStored(s, meta, dsn, out.rows);
  }
  mysql_free_result(meta);
  co_await io.Do(detail::StmtFree{}, s);
  if (!fetched) co_return std::unexpected(fetched.error());
  co_return out;
}

template <class Io>
typename Io::template Task<std::expected<MYSQL_STMT*, Failure>> Conn::Prepare(Io& io, std::string_view query) {
  MYSQL_STMT* s = mysql_stmt_init(m);
  if (s == nullptr) co_return Fail(ConnFailure(m));
  int rc = co_await io.Do(detail::StmtPrepare{}, s, query.data(), static_cast<unsigned long>(query.size()));
  if (rc != 0) {
    Failure f = StmtFailure(s);
    co_await io.Do(detail::StmtClose{}, s);
    co_return Fail(std::move(f));
  }
  my_bool update = 1;
  mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &update);
  if (MYSQL_STMT* old = cache_.Keep(query, s)) co_await io.Do(detail::StmtClose{}, old);
  co_return s;
}

// Drops a stale statement from the cache: the reset reads whatever result is still pending,
// so the connection is in sync again unless it failed.
template <class Io>
typename Io::template Task<void> Conn::Evict(Io& io, std::string_view query, MYSQL_STMT* s) {
  cache_.Forget(query);
  co_await io.Do(detail::StmtReset{}, s);
  co_await io.Do(detail::StmtClose{}, s);
}

// Whether the statement's column names are those of the result the server just announced.
// The connection's field list is the metadata of that result (the client copies its own into
// it when the server sent none because nothing changed).
bool Conn::CurrentColumns(MYSQL_RES* meta) const {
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

}  // namespace orvex::sql
