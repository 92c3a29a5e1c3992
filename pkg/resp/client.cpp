#include "pkg/resp/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cmath>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>

#include "pkg/applog/applog.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace orvex::resp {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Socket = asio::generic::stream_protocol::socket;

const errors::Error& ErrNil() {
  static const errors::Error e("redis: nil");
  return e;
}
const errors::Error& ErrClosed() {
  static const errors::Error e("redis: client is closed");
  return e;
}
const errors::Error& ErrPoolTimeout() {
  static const errors::Error e("redis: connection pool timeout");
  return e;
}

std::chrono::nanoseconds RetryPause(const Options& opt, int retry, double u) {
  using std::chrono::nanoseconds;
  nanoseconds span = opt.min_backoff * (int64_t(1) << std::clamp(retry, 0, 30));
  if (span > opt.max_backoff) span = opt.max_backoff;
  u = std::clamp(u, 0.0, std::nextafter(1.0, 0.0));
  nanoseconds d = opt.min_backoff + nanoseconds(int64_t(double(span.count()) * u));
  return std::min<nanoseconds>(d, opt.max_backoff);
}

void Warn(std::string_view message, std::source_location loc) {
  std::string_view file = loc.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string located(file);
  located += ':';
  located += std::to_string(loc.line());
  located += ": ";
  located += message;
  std::string line = "redis: " + timefmt::LocalStamp(timefmt::NowNanos(), '/') + " " + located + "\n";
  applog::Line(STDERR_FILENO, applog::Level::kWarn, "redis", line, located);
}

namespace {

// What went wrong in one attempt; decides retrying and dropping the connection.
enum class Kind {
  kOk,
  kNetwork,  // includes the server closing the connection, and dial errors
  kTimeout,
  kServer,    // an error reply
  kProtocol,  // an unparsable reply
  kPool,      // pool wait time-out
  kClosed,
  kStopped,  // no dial: the breaker is open
};

struct Outcome {
  Kind kind = Kind::kOk;
  Reply reply;
  std::optional<errors::Error> err;
  // The command may have reached the server, and no reply tells whether it ran.
  bool maybe_run = false;
};

Outcome Failure(Kind k, errors::Error e) { return Outcome{k, {}, std::move(e)}; }

bool RetryableServerError(std::string_view msg) {
  for (std::string_view p : {"LOADING ", "READONLY ", "CLUSTERDOWN ", "TRYAGAIN "})
    if (msg.starts_with(p)) return true;
  return msg == "ERR max number of clients reached";
}

bool Retryable(const Outcome& o, Retry retry) {
  if (retry == Retry::kOnlyIfNotRun && o.maybe_run) return false;
  switch (o.kind) {
    case Kind::kNetwork:
    case Kind::kTimeout:
      return true;
    case Kind::kServer:
      return RetryableServerError(o.err->Message());
    default:
      return false;
  }
}

// The retry loop of a command: attempts until one succeeds, a failure may not be retried, or
// max_retries retries are spent, with a RetryPause before each retry. `closed()` is checked
// before each attempt; `attempt()` makes one.
template <class Closed, class Attempt>
asio::awaitable<errors::Result<Reply>> WithRetries(asio::any_io_executor ex, const Options& opt, std::mt19937_64& rng,
                                                   Retry retry, Closed closed, Attempt attempt) {
  try {
    for (int n = 0;; ++n) {
      if (n > 0) {
        asio::steady_timer pause(ex);
        pause.expires_after(RetryPause(opt, n, std::uniform_real_distribution<double>(0.0, 1.0)(rng)));
        error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (closed()) co_return errors::Fail(ErrClosed());
      Outcome o = co_await attempt();
      if (o.kind == Kind::kOk) co_return std::move(o.reply);
      if (!Retryable(o, retry) || n >= opt.max_retries) co_return errors::Fail(*o.err);
    }
  } catch (const std::exception& e) {
    co_return errors::Fail(std::string("redis: ") + e.what());
  }
}

// The TLS settings of one client, shared by all its connections (pooled and pipelined, on any
// thread: OpenSSL makes sessions from one context concurrently).
struct TLSSetup {
  TLSSetup() : ctx(asio::ssl::context::tls_client) {}
  asio::ssl::context ctx;
};

errors::Result<std::shared_ptr<TLSSetup>> MakeTLS(const Options& opt) {
  if (opt.tls == TLSMode::kOff) return std::shared_ptr<TLSSetup>();
  if (opt.addr.starts_with("/")) return errors::Fail("redis: TLS needs a TCP address, not " + opt.addr);
  auto t = std::make_shared<TLSSetup>();
  ::SSL_CTX_set_min_proto_version(t->ctx.native_handle(), TLS1_2_VERSION);
  error_code ec;
  if (opt.tls == TLSMode::kSkipVerify) {
    t->ctx.set_verify_mode(asio::ssl::verify_none, ec);
  } else {
    t->ctx.set_verify_mode(asio::ssl::verify_peer, ec);
    if (!ec && !opt.tls_ca.empty()) {
      t->ctx.load_verify_file(opt.tls_ca, ec);
      if (ec) return errors::Fail("redis: tls: CA file " + opt.tls_ca + ": " + ec.message());
    } else if (!ec) {
      t->ctx.set_default_verify_paths(ec);
    }
  }
  if (ec) return errors::Fail("redis: tls: " + ec.message());
  return t;
}

struct Conn {
  explicit Conn(const asio::any_io_executor& ex) : sock(ex) {}
  Socket sock;
  // Over sock once the handshake is done; sock's own deadline cancel and close still apply.
  std::unique_ptr<asio::ssl::stream<Socket&>> tls;
  std::string rbuf;
  bool inited = false;
  Clock::time_point used_at = Clock::now();

  // Runs op on the stream the bytes go through.
  template <class Op>
  auto OnStream(Op op) {
    return tls ? op(*tls) : op(sock);
  }
};

// Shared between an operation and its deadline timer, so the timer never touches a finished
// coroutine's frame.
struct Deadline {
  bool done = false;
  bool fired = false;
};

// Arms a timer that cancels the socket's pending operations when it fires first.
std::shared_ptr<Deadline> Arm(asio::steady_timer& t, Conn& c, std::chrono::milliseconds d,
                              asio::ip::tcp::resolver* resolver = nullptr) {
  auto dl = std::make_shared<Deadline>();
  t.expires_after(d);
  t.async_wait([dl, &c, resolver](error_code ec) {
    if (ec || dl->done) return;
    dl->fired = true;
    error_code ignore;
    c.sock.cancel(ignore);
    if (resolver) resolver->cancel();
  });
  return dl;
}

errors::Error NetError(std::string_view what, const error_code& ec) {
  if (ec == asio::error::eof) return errors::Error("redis: " + std::string(what) + ": server closed the connection");
  return errors::Error("redis: " + std::string(what) + ": " + ec.message());
}

void SetKeepAlive(Conn& c, std::chrono::seconds period) {
  int fd = c.sock.native_handle();
  int on = 1;
  int secs = int(period.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The handshake over a connected socket; the certificate's chain and the host name are checked
// unless the client skips the check.
asio::awaitable<std::optional<errors::Error>> Handshake(TLSSetup& tls, const std::string& host, Conn& c) {
  c.tls = std::make_unique<asio::ssl::stream<Socket&>>(c.sock, tls.ctx);
  SSL* ssl = c.tls->native_handle();
  error_code ec;
  asio::ip::make_address(host, ec);
  const bool is_ip = !ec;
  // Managed services route by the name a client asks for; an address is never sent as one.
  if (!is_ip) ::SSL_set_tlsext_host_name(ssl, host.c_str());
  if (::SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) {
    X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl);
    if (is_ip) {
      ::X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ::X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
  }
  ec = {};
  co_await c.tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return std::nullopt;
  long verified = ::SSL_get_verify_result(ssl);
  if (verified != X509_V_OK)
    co_return errors::Error(std::string("tls: certificate verify failed: ") +
                            ::X509_verify_cert_error_string(verified));
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    co_return errors::Error("tls: server closed the connection");
  co_return errors::Error("tls: " + ec.message());
}

asio::awaitable<Outcome> Dial(const Options& opt, TLSSetup* tls, Conn& c) {
  asio::steady_timer t(c.sock.get_executor());
  error_code ec;
  const std::string& addr = opt.addr;
  if (addr.starts_with("/")) {
    auto dl = Arm(t, c, opt.dial_timeout);
    asio::local::stream_protocol::endpoint ep(addr);
    c.sock.open(asio::generic::stream_protocol(asio::local::stream_protocol()), ec);
    if (!ec) co_await c.sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    dl->done = true;
    t.cancel();
    if (dl->fired) co_return Failure(Kind::kTimeout, errors::Error("redis: dial unix " + addr + ": i/o timeout"));
    if (ec) co_return Failure(Kind::kNetwork, NetError("dial unix " + addr, ec));
    co_return Outcome{};
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    co_return Failure(Kind::kNetwork, errors::Error("redis: dial tcp " + addr + ": missing port in address"));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "localhost";
  asio::ip::tcp::resolver resolver(c.sock.get_executor());
  auto dl = Arm(t, c, opt.dial_timeout, &resolver);
  auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && !dl->fired) {
    ec = asio::error::host_not_found;
    for (const auto& entry : results) {
      error_code cec;
      asio::ip::tcp::endpoint ep = entry.endpoint();
      if (c.sock.is_open()) c.sock.close(cec);
      c.sock.open(asio::generic::stream_protocol(ep.protocol()), cec);
      if (!cec) co_await c.sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, cec));
      ec = cec;
      if (!ec || dl->fired) break;
    }
  }
  std::optional<errors::Error> tls_error;
  bool handshaking = false;
  if (!ec && !dl->fired) {
    SetKeepAlive(c, opt.keepalive);
    handshaking = tls != nullptr;
    if (tls) tls_error = co_await Handshake(*tls, host, c);
  }
  dl->done = true;
  t.cancel();
  // A plain server takes the client's hello for a command and waits for its end.
  if (dl->fired && handshaking)
    co_return Failure(Kind::kTimeout, errors::Error("redis: dial tcp " + addr + ": tls: handshake: i/o timeout"));
  if (dl->fired) co_return Failure(Kind::kTimeout, errors::Error("redis: dial tcp " + addr + ": i/o timeout"));
  if (ec) co_return Failure(Kind::kNetwork, NetError("dial tcp " + addr, ec));
  if (tls_error)
    co_return Failure(Kind::kNetwork, errors::Error("redis: dial tcp " + addr + ": " + tls_error->Message()));
  co_return Outcome{};
}

// *written gets the bytes handed to the socket, also when the write fails. Over TLS a failed
// write of one record counts 0: that record never arrived whole, so the server read none of it.
asio::awaitable<Outcome> Write(const Options& opt, Conn& c, const std::string& bytes, size_t* written = nullptr) {
  asio::steady_timer t(c.sock.get_executor());
  auto dl = Arm(t, c, opt.write_timeout);
  error_code ec;
  size_t n = co_await c.OnStream([&](auto& s) {
    return asio::async_write(s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  });
  if (written) *written = n;
  dl->done = true;
  t.cancel();
  if (dl->fired) co_return Failure(Kind::kTimeout, errors::Error("redis: write: i/o timeout"));
  if (ec) co_return Failure(Kind::kNetwork, NetError("write", ec));
  co_return Outcome{};
}

// Reads one reply; an error reply comes back as kServer with the server's message.
asio::awaitable<Outcome> Read(const Options& opt, Conn& c) {
  asio::steady_timer t(c.sock.get_executor());
  std::shared_ptr<Deadline> dl;
  Outcome out;
  for (;;) {
    if (!c.rbuf.empty()) {
      ParseResult r = ParseReply(c.rbuf, out.reply);
      if (r.status == ParseStatus::kOk) {
        c.rbuf.erase(0, r.consumed);
        break;
      }
      if (r.status == ParseStatus::kProtocolError) {
        out = Failure(Kind::kProtocol, errors::Error(r.error));
        break;
      }
    }
    if (!dl) dl = Arm(t, c, opt.read_timeout);
    char chunk[16 * 1024];
    error_code ec;
    size_t n = co_await c.OnStream(
        [&](auto& s) { return s.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec)); });
    if (dl->fired) {
      out = Failure(Kind::kTimeout, errors::Error("redis: read: i/o timeout"));
      break;
    }
    if (ec) {
      out = Failure(Kind::kNetwork, NetError("read", ec));
      break;
    }
    c.rbuf.append(chunk, n);
  }
  if (dl) {
    dl->done = true;
    t.cancel();
  }
  if (out.kind == Kind::kOk && out.reply.type == Type::kError) {
    std::string msg = std::move(out.reply.str);
    out = Failure(Kind::kServer, errors::Error(std::move(msg)));
  }
  co_return out;
}

// AUTH and SELECT, written together and answered in one round trip.
asio::awaitable<Outcome> Init(const Options& opt, Conn& c) {
  std::string bytes;
  int replies = 0;
  if (!opt.username.empty()) {
    AppendCommand(bytes, {"auth", opt.username, opt.password});
    ++replies;
  } else if (!opt.password.empty()) {
    AppendCommand(bytes, {"auth", opt.password});
    ++replies;
  }
  if (opt.db > 0) {
    AppendCommand(bytes, {"select", std::to_string(opt.db)});
    ++replies;
  }
  if (replies > 0) {
    if (Outcome w = co_await Write(opt, c, bytes); w.kind != Kind::kOk) co_return w;
    std::optional<Outcome> first_error;
    for (int i = 0; i < replies; ++i) {
      Outcome r = co_await Read(opt, c);
      if (r.kind == Kind::kServer) {
        if (!first_error) first_error = std::move(r);
        continue;  // read the other reply too, the connection is discarded anyway
      }
      if (r.kind != Kind::kOk) co_return r;
    }
    if (first_error) co_return std::move(*first_error);
  }
  c.inited = true;
  co_return Outcome{};
}

// Open and unread-quiet: the server has not closed it or sent anything unasked.
bool Healthy(Conn& c) {
  char b;
  ssize_t n = ::recv(c.sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The command's bytes, after ASKING when asked: a cluster node's one-command permission, so both
// go out together on one connection.
std::string Encode(const std::vector<std::string>& args, bool asking) {
  std::string bytes;
  if (asking) AppendCommand(bytes, {"asking"});
  AppendCommand(bytes, args);
  return bytes;
}

// Consecutive failed dials of the whole client, its pooled and its shared connections alike:
// once there are as many as the pool size, nothing dials on demand and commands fail at once
// with the last dial error, until the redial task gets through. Taken only around dials and by
// commands that find no connection to use.
class Breaker {
 public:
  explicit Breaker(int64_t limit) : limit_(limit) {}

  // While open: the error to fail with.
  std::optional<errors::Error> Refusal() {
    std::lock_guard lock(mu_);
    if (failures_ < limit_ || !last_) return std::nullopt;
    return last_;
  }
  // n more failed dials; true when the breaker is open and no redial task runs yet, so the
  // caller must start one.
  bool Failed(const errors::Error& e, int64_t n) {
    std::lock_guard lock(mu_);
    failures_ = std::min(limit_, failures_ + n);
    last_ = e;
    if (failures_ < limit_ || redialing_) return false;
    redialing_ = true;
    return true;
  }
  void Succeeded() {
    std::lock_guard lock(mu_);
    failures_ = 0;
  }
  void ProbeFailed(const errors::Error& e) {
    std::lock_guard lock(mu_);
    last_ = e;
  }
  bool Open() {
    std::lock_guard lock(mu_);
    return failures_ >= limit_ && last_;
  }
  // Asked by the redial task before each probe: false, once a dial got through, ends the task.
  bool KeepRedialing() {
    std::lock_guard lock(mu_);
    redialing_ = failures_ >= limit_;
    return redialing_;
  }

 private:
  std::mutex mu_;
  const int64_t limit_;
  int64_t failures_ = 0;
  std::optional<errors::Error> last_;
  bool redialing_ = false;
};

// ---- shared (pipelined) connections, one per calling context

class PipeService;

// What the shared connections need of their client; they keep it alive.
struct Shared {
  Shared(Options o, std::shared_ptr<TLSSetup> t) : opt(std::move(o)), tls(std::move(t)), breaker(opt.pool_size) {}
  Options opt;
  std::shared_ptr<TLSSetup> tls;  // null: plain
  Breaker breaker;
  std::atomic<bool> closed{false};
  // The contexts holding a connection of this client, for Close. Taken only when a context
  // first uses the client, when a context ends, at close, and when the breaker opens.
  std::mutex mu;
  std::vector<std::pair<PipeService*, asio::any_io_executor>> homes;
  std::function<void()> start_redial;  // set by the client; emptied by Close
  // Counted on the threads that run the commands, summed by Stats().
  metrics::Gauge pipes, pipes_connected;
  metrics::Counter pool_errors, pipe_errors;
  // Shared connections' batches: writes, the commands they carried, and reads that got bytes.
  metrics::Counter pipe_writes, pipe_commands, pipe_reads;

  void StartRedial() {
    std::lock_guard lock(mu);
    if (start_redial) start_redial();
  }
};

// One command waiting for its reply; lives in the waiting coroutine's frame.
struct Pending {
  explicit Pending(const asio::any_io_executor& ex) : done(ex, Clock::time_point::max()) {}
  asio::steady_timer done;  // cancelled once `out` is filled
  bool finished = false;
  bool maybe_run = false;  // its bytes went into a write
  Outcome out;
};

// One connection; replaced by a new one after any failure on it. Its writer and reader stay for
// its whole life and sleep on a timer when they have nothing to do.
struct Link {
  explicit Link(const asio::any_io_executor& ex)
      : conn(ex), writer_wake(ex, Clock::time_point::max()), reader_wake(ex, Clock::time_point::max()) {}
  Conn conn;
  bool ready = false;  // dialed and initialised
  bool broken = false;
  bool writer_asleep = false;
  bool reader_asleep = false;
  asio::steady_timer writer_wake;
  asio::steady_timer reader_wake;
};

// The commands of one context share one connection: each is appended to the write buffer, the
// writer sends whatever has gathered in one write, and the reader hands the replies out in order.
// Everything here runs on the context's one thread, so nothing is locked.
class Pipe {
 public:
  Pipe(std::shared_ptr<Shared> s, asio::any_io_executor ex)
      : shared_(std::move(s)), ex_(std::move(ex)), rng_(std::random_device{}()) {
    shared_->pipes.Inc();
  }
  ~Pipe() {
    if (link_ && link_->ready && !link_->broken) shared_->pipes_connected.Dec();
    shared_->pipes.Dec();
  }

  asio::awaitable<errors::Result<Reply>> Run(std::vector<std::string> args, Retry retry, bool asking = false) {
    auto r = co_await RunAttempts(std::move(args), retry, asking);
    if (!r) shared_->pipe_errors.Inc();
    co_return r;
  }

  void Close() {
    if (link_) Break(link_, Failure(Kind::kClosed, ErrClosed()));
    FailAll(Failure(Kind::kClosed, ErrClosed()));
  }

 private:
  asio::awaitable<errors::Result<Reply>> RunAttempts(std::vector<std::string> args, Retry retry, bool asking) {
    std::string bytes = Encode(args, asking);
    co_return co_await WithRetries(
        ex_, opt(), rng_, retry, [this] { return bool(shared_->closed); }, [&] { return Attempt(bytes, asking); });
  }

  const Options& opt() const { return shared_->opt; }

  asio::awaitable<Outcome> Attempt(const std::string& bytes, bool asking) {
    if (link_ && link_->ready && sent_.empty() && queued_.empty() &&
        (Clock::now() - link_->conn.used_at >= opt().idle_timeout || !Healthy(link_->conn))) {
      // Idle since its last command and closed by the server meanwhile, or unused too long.
      Break(link_, Failure(Kind::kNetwork, errors::Error("redis: idle connection dropped")));
    }
    if (!link_) {
      if (auto refusal = shared_->breaker.Refusal()) co_return Failure(Kind::kStopped, std::move(*refusal));
    }
    Pending ask(ex_);  // the reply to ASKING, written just before the command
    Pending p(ex_);
    wbuf_ += bytes;
    if (asking) queued_.push_back(&ask);
    queued_.push_back(&p);
    if (!link_) {
      link_ = std::make_shared<Link>(ex_);
      asio::co_spawn(ex_, Writer(link_), asio::detached);
    } else if (link_->writer_asleep) {
      // Woken through the scheduler, so the commands of this round all go out in one write.
      link_->writer_asleep = false;
      link_->writer_wake.cancel();
    }
    if (!p.finished) {
      error_code ec;
      co_await p.done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::move(p.out);
  }

  static void Finish(Pending* p, Outcome o) {
    p->out = std::move(o);
    p->finished = true;
    p->done.cancel();
  }

  void FailAll(const Outcome& o) {
    auto fail = [&](Pending* p) {
      Outcome mine = o;
      mine.maybe_run = p->maybe_run;
      Finish(p, std::move(mine));
    };
    for (Pending* p : sent_) fail(p);
    for (Pending* p : queued_) fail(p);
    sent_.clear();
    queued_.clear();
    wbuf_.clear();
  }

  // Drops the connection; every command written or waiting to be written on it fails with o
  // (the first one alone after a protocol error: the others are sent again).
  void Break(const std::shared_ptr<Link>& l, const Outcome& o) {
    if (l->broken) return;
    l->broken = true;
    if (l->ready) shared_->pipes_connected.Dec();
    error_code ignore;
    l->conn.sock.close(ignore);
    l->writer_wake.cancel();
    l->reader_wake.cancel();
    if (link_ != l) return;
    link_.reset();
    if (o.kind == Kind::kProtocol && !sent_.empty()) {
      Finish(sent_.front(), o);
      sent_.pop_front();
      FailAll(Failure(Kind::kNetwork, errors::Error("redis: connection dropped after a protocol error")));
      return;
    }
    FailAll(o);
  }

  static asio::awaitable<void> Sleep(asio::steady_timer& t, bool& asleep) {
    asleep = true;
    t.expires_at(Clock::time_point::max());
    error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    asleep = false;
  }

  asio::awaitable<void> Writer(std::shared_ptr<Link> l) {
    Outcome d = co_await Dial(opt(), shared_->tls.get(), l->conn);
    if (l->broken) co_return;
    if (d.kind != Kind::kOk) {
      // In the pool each command waiting here would have dialed on its own, so each counts.
      if (shared_->breaker.Failed(*d.err, std::max<int64_t>(1, int64_t(queued_.size())))) shared_->StartRedial();
      Break(l, d);
      co_return;
    }
    shared_->breaker.Succeeded();
    d = co_await Init(opt(), l->conn);
    if (l->broken) co_return;
    if (d.kind != Kind::kOk) {
      Break(l, d);
      co_return;
    }
    l->ready = true;
    shared_->pipes_connected.Inc();
    asio::co_spawn(ex_, Reader(l), asio::detached);
    std::string out;
    while (!l->broken) {
      if (wbuf_.empty()) {
        co_await Sleep(l->writer_wake, l->writer_asleep);
        continue;
      }
      out.clear();
      out.swap(wbuf_);
      const size_t batch = queued_.size();
      for (Pending* p : queued_) p->maybe_run = true;
      sent_.insert(sent_.end(), queued_.begin(), queued_.end());
      queued_.clear();
      shared_->pipe_writes.Inc();
      shared_->pipe_commands.Inc(batch);
      if (l->reader_asleep) {
        l->reader_asleep = false;
        l->reader_wake.cancel();
      }
      size_t written = 0;
      Outcome w = co_await Write(opt(), l->conn, out, &written);
      if (l->broken) co_return;
      if (w.kind != Kind::kOk) {
        // None of this round's bytes left: its commands surely did not run. (Replies to earlier
        // rounds may have been read meanwhile, so this round is the tail of sent_.)
        if (written == 0)
          for (size_t i = sent_.size() - batch; i < sent_.size(); ++i) sent_[i]->maybe_run = false;
        Break(l, w);
        co_return;
      }
      l->conn.used_at = Clock::now();
    }
  }

  // Reads in large chunks and hands out every complete reply in one go. As for one command alone,
  // the read time limit runs from when a reply is first waited for until it is complete.
  asio::awaitable<void> Reader(std::shared_ptr<Link> l) {
    Conn& c = l->conn;
    asio::steady_timer t(ex_);
    std::shared_ptr<Deadline> dl;  // armed while waiting for the bytes of sent_.front()
    auto disarm = [&] {
      if (!dl) return;
      dl->done = true;
      t.cancel();
      dl.reset();
    };
    size_t at = 0;                      // rbuf before it is handed out
    std::array<char, 16 * 1024> chunk;  // in the frame, which lives as long as the connection
    while (!l->broken) {
      bool progressed = false;
      while (!sent_.empty() && at < c.rbuf.size()) {
        Outcome r;
        ParseResult pr = ParseReply(std::string_view(c.rbuf).substr(at), r.reply);
        if (pr.status == ParseStatus::kIncomplete) break;
        if (pr.status == ParseStatus::kProtocolError) {
          disarm();
          Break(l, Failure(Kind::kProtocol, errors::Error(pr.error)));
          co_return;
        }
        at += pr.consumed;
        if (r.reply.type == Type::kError) {
          std::string msg = std::move(r.reply.str);
          r = Failure(Kind::kServer, errors::Error(std::move(msg)));
        }
        Pending* p = sent_.front();
        sent_.pop_front();
        Finish(p, std::move(r));
        progressed = true;
      }
      if (progressed) {
        disarm();
        c.used_at = Clock::now();
      }
      if (at == c.rbuf.size()) {
        c.rbuf.clear();
        at = 0;
      }
      if (sent_.empty()) {
        co_await Sleep(l->reader_wake, l->reader_asleep);
        continue;
      }
      if (!dl) dl = Arm(t, c, opt().read_timeout);
      if (at > 0) {
        c.rbuf.erase(0, at);
        at = 0;
      }
      error_code ec;
      size_t n = co_await c.OnStream([&](auto& s) {
        return s.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      });
      if (l->broken) co_return;
      if (dl->fired) {
        Break(l, Failure(Kind::kTimeout, errors::Error("redis: read: i/o timeout")));
        co_return;
      }
      if (ec) {
        disarm();
        Break(l, Failure(Kind::kNetwork, NetError("read", ec)));
        co_return;
      }
      c.rbuf.append(chunk.data(), n);
      shared_->pipe_reads.Inc();
    }
    disarm();
  }

  std::shared_ptr<Shared> shared_;
  asio::any_io_executor ex_;
  std::mt19937_64 rng_;
  std::shared_ptr<Link> link_;
  std::string wbuf_;             // commands of queued_, not yet written
  std::deque<Pending*> queued_;  // in wbuf_
  std::deque<Pending*> sent_;    // written, replies outstanding, in order
};

// Owns a context's shared connections; ends with the context.
class PipeService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PipeService(asio::execution_context& ctx) : service(ctx) {}

  Pipe& For(const std::shared_ptr<Shared>& s, const asio::any_io_executor& ex) {
    for (auto& [key, pipe] : pipes_)
      if (key == s.get()) return *pipe;
    {
      std::lock_guard lock(s->mu);
      s->homes.emplace_back(this, ex);
    }
    pipes_.emplace_back(s.get(), std::make_unique<Pipe>(s, ex));
    return *pipes_.back().second;
  }

  void CloseFor(Shared* s) {
    for (auto& [key, pipe] : pipes_)
      if (key == s) pipe->Close();
  }

 private:
  void shutdown() override {
    for (auto& [key, pipe] : pipes_) {
      std::lock_guard lock(key->mu);
      std::erase_if(key->homes, [this](const auto& h) { return h.first == this; });
    }
    // The pipes' sockets and timers belong to services of this context that may be registered
    // after this one and so destroyed before it: release them now, while every service exists.
    pipes_.clear();
  }

  // Each pipe keeps its Shared alive, so a key is never reused while listed.
  std::vector<std::pair<Shared*, std::unique_ptr<Pipe>>> pipes_;
};

asio::execution_context::id PipeService::id;

}  // namespace

struct Client::Impl {
  Impl(Options o, std::shared_ptr<TLSSetup> tls)
      : opt(std::move(o)),
        shared(std::make_shared<Shared>(opt, std::move(tls))),
        guard(asio::make_work_guard(ioc)),
        cleanup_timer(ioc),
        redial_timer(ioc),
        rng(std::random_device{}()) {}

  Options opt;
  std::shared_ptr<Shared> shared;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
  std::atomic<bool> closed{false};

  // Everything below is touched only on the client's thread.
  struct Waiter {
    explicit Waiter(asio::io_context& ioc) : timer(ioc) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  int64_t turns = 0;                        // connections checked out or being dialed
  std::vector<std::unique_ptr<Conn>> idle;  // back = most recently returned
  std::unordered_set<Conn*> busy;
  std::deque<Waiter*> waiters;
  std::unordered_set<Conn*> probes;  // redials in progress
  int64_t dials = 0;
  asio::steady_timer cleanup_timer;
  asio::steady_timer redial_timer;
  std::mt19937_64 rng;

  void Start() {
    asio::co_spawn(ioc, CleanupLoop(), asio::detached);
    // From any thread (a shared connection's dial may open the breaker); Close empties it
    // before this object goes away.
    shared->start_redial = [this] { asio::co_spawn(ioc, RedialLoop(), asio::detached); };
    thread = std::thread([this] { ioc.run(); });
  }

  // ---- slots

  asio::awaitable<Kind> AcquireTurn() {
    if (closed) co_return Kind::kClosed;
    if (turns < opt.pool_size) {
      ++turns;
      co_return Kind::kOk;
    }
    Waiter w(ioc);
    w.timer.expires_after(opt.pool_timeout);
    waiters.push_back(&w);
    error_code ec;
    co_await w.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (w.granted) co_return Kind::kOk;  // the turn was handed over by ReleaseTurn
    std::erase(waiters, &w);
    co_return closed ? Kind::kClosed : Kind::kPool;
  }

  void ReleaseTurn() {
    if (!waiters.empty() && !closed) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      w->granted = true;
      w->timer.cancel();
      return;
    }
    --turns;
  }

  // ---- connections

  void Discard(std::unique_ptr<Conn> c) {
    error_code ec;
    c->sock.close(ec);
  }

  asio::awaitable<std::pair<Kind, std::unique_ptr<Conn>>> Get(errors::Error& err) {
    if (Kind k = co_await AcquireTurn(); k != Kind::kOk) {
      err = k == Kind::kClosed ? ErrClosed() : ErrPoolTimeout();
      co_return std::pair{k, nullptr};
    }
    while (!idle.empty()) {
      std::unique_ptr<Conn> c = std::move(idle.back());
      idle.pop_back();
      if (Clock::now() - c->used_at >= opt.idle_timeout || !Healthy(*c)) {
        Discard(std::move(c));
        continue;
      }
      busy.insert(c.get());
      co_return std::pair{Kind::kOk, std::move(c)};
    }
    if (auto refusal = shared->breaker.Refusal()) {
      ReleaseTurn();
      err = std::move(*refusal);
      co_return std::pair{Kind::kStopped, nullptr};
    }
    auto c = std::make_unique<Conn>(ioc.get_executor());
    busy.insert(c.get());  // so Close() can cancel a dial in progress
    Outcome d = co_await Dial(opt, shared->tls.get(), *c);
    if (d.kind != Kind::kOk) {
      busy.erase(c.get());
      ReleaseTurn();
      if (closed) {
        err = ErrClosed();
        co_return std::pair{Kind::kClosed, nullptr};
      }
      if (shared->breaker.Failed(*d.err, 1)) asio::co_spawn(ioc, RedialLoop(), asio::detached);
      err = *d.err;
      co_return std::pair{d.kind, nullptr};
    }
    shared->breaker.Succeeded();
    ++dials;
    co_return std::pair{Kind::kOk, std::move(c)};
  }

  void Put(std::unique_ptr<Conn> c, bool drop) {
    busy.erase(c.get());
    if (drop || closed) {
      Discard(std::move(c));
    } else {
      c->used_at = Clock::now();
      idle.push_back(std::move(c));
    }
    ReleaseTurn();
  }

  asio::awaitable<Outcome> Attempt(const std::string& bytes, bool asking) {
    errors::Error err("");
    auto [kind, c] = co_await Get(err);
    if (kind != Kind::kOk) co_return Failure(kind, err);
    if (!c->inited) {
      Outcome i = co_await Init(opt, *c);
      if (i.kind != Kind::kOk) {
        Put(std::move(c), true);
        co_return i;
      }
    }
    size_t written = 0;
    Outcome w = co_await Write(opt, *c, bytes, &written);
    if (w.kind != Kind::kOk) {
      Put(std::move(c), true);
      w.maybe_run = written > 0;
      co_return w;
    }
    Outcome r = co_await Read(opt, *c);
    if (asking && (r.kind == Kind::kOk || r.kind == Kind::kServer)) r = co_await Read(opt, *c);  // the command's
    bool drop = r.kind == Kind::kNetwork || r.kind == Kind::kTimeout || r.kind == Kind::kProtocol;
    Put(std::move(c), drop);
    r.maybe_run = drop;  // written, and no reply came
    co_return r;
  }

  asio::awaitable<errors::Result<Reply>> Run(std::vector<std::string> args, Retry retry, bool asking = false) {
    auto r = co_await RunAttempts(std::move(args), retry, asking);
    if (!r) shared->pool_errors.Inc();
    co_return r;
  }

  asio::awaitable<errors::Result<Reply>> RunAttempts(std::vector<std::string> args, Retry retry, bool asking) {
    std::string bytes = Encode(args, asking);
    co_return co_await WithRetries(
        ioc.get_executor(), opt, rng, retry, [this] { return bool(closed); }, [&] { return Attempt(bytes, asking); });
  }

  asio::awaitable<void> CleanupLoop() {
    while (!closed) {
      cleanup_timer.expires_after(opt.idle_check);
      error_code ec;
      co_await cleanup_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closed) break;
      auto now = Clock::now();
      std::erase_if(idle, [&](std::unique_ptr<Conn>& c) {
        if (now - c->used_at < opt.idle_timeout) return false;
        Discard(std::move(c));
        return true;
      });
    }
  }

  // One probe a second while the breaker is open. A probe does not wait for the one before:
  // where connection attempts go unanswered each takes the whole dial limit, and a server that
  // answers again is still found within about a second.
  asio::awaitable<void> RedialLoop() {
    while (!closed && shared->breaker.KeepRedialing()) {
      redial_timer.expires_after(opt.redial_interval);
      error_code ec;
      co_await redial_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closed) break;
      if (shared->breaker.Refusal()) asio::co_spawn(ioc, Probe(), asio::detached);
    }
  }

  // Only proves the server is reachable; commands dial their own connections.
  asio::awaitable<void> Probe() {
    Conn probe(ioc.get_executor());
    probes.insert(&probe);
    Outcome d = co_await Dial(opt, shared->tls.get(), probe);
    probes.erase(&probe);
    error_code ignore;
    probe.sock.close(ignore);
    if (closed) co_return;
    if (d.kind == Kind::kOk)
      shared->breaker.Succeeded();
    else
      shared->breaker.ProbeFailed(*d.err);
  }

  void CloseAll() {
    for (auto& c : idle) Discard(std::move(c));
    idle.clear();
    for (Conn* c : busy) {
      error_code ignore;
      c->sock.cancel(ignore);
    }
    for (Conn* c : probes) {
      error_code ignore;
      c->sock.cancel(ignore);
    }
    for (Waiter* w : waiters) w->timer.cancel();
    cleanup_timer.cancel();
    redial_timer.cancel();
  }
};

errors::Status CheckTLS(const Options& opt) {
  auto tls = MakeTLS(opt);
  if (!tls) return std::unexpected(tls.error());
  return {};
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

errors::Result<std::unique_ptr<Client>> Client::New(Options opt) {
  if (opt.pool_size < 0) return errors::Fail("redis.poolSize 不能为负数: " + std::to_string(opt.pool_size));
  if (opt.pool_size == 0) opt.pool_size = 10 * int64_t(std::max(1u, std::thread::hardware_concurrency()));
  auto tls = MakeTLS(opt);
  if (!tls) return std::unexpected(tls.error());
  auto impl = std::make_unique<Impl>(std::move(opt), std::move(*tls));
  impl->Start();
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() { (void)Close(); }

const Options& Client::GetOptions() const { return impl_->opt; }

asio::awaitable<errors::Result<Reply>> Client::Do(std::vector<std::string> args, Retry retry, bool asking) {
  if (impl_->closed) co_return errors::Fail(ErrClosed());
  co_return co_await asio::co_spawn(impl_->ioc, impl_->Run(std::move(args), retry, asking), asio::use_awaitable);
}

asio::awaitable<errors::Result<Reply>> Client::DoShared(std::vector<std::string> args, Retry retry, bool asking) {
  if (impl_->closed) co_return errors::Fail(ErrClosed());
  auto ex = co_await asio::this_coro::executor;
  auto& svc = asio::use_service<PipeService>(asio::query(ex, asio::execution::context));
  co_return co_await svc.For(impl_->shared, ex).Run(std::move(args), retry, asking);
}

errors::Result<Reply> Client::DoBlocking(std::vector<std::string> args) {
  if (impl_->closed) return errors::Fail(ErrClosed());
  return asio::co_spawn(impl_->ioc, impl_->Run(std::move(args), Retry::kDefault), asio::use_future).get();
}

errors::Status Client::Close() {
  if (!impl_ || impl_->closed.exchange(true)) return {};
  Impl* impl = impl_.get();
  // The client's own thread cannot wait for itself; its commands never call Close.
  if (impl->thread.get_id() == std::this_thread::get_id())
    return errors::Fail("redis: Close called on the client's thread");
  asio::post(impl->ioc, [impl] { impl->CloseAll(); });
  {
    std::shared_ptr<Shared> shared = impl->shared;
    shared->closed = true;
    std::lock_guard lock(shared->mu);
    shared->start_redial = nullptr;
    for (auto& [svc, ex] : shared->homes) asio::post(ex, [svc, shared] { svc->CloseFor(shared.get()); });
  }
  impl->guard.reset();
  if (impl->thread.joinable()) impl->thread.join();
  return {};
}

bool IsServerReply(const errors::Error& err) { return !err.Message().starts_with("redis: "); }

PoolStats Client::Stats() {
  if (impl_->closed) return {};
  // Shared with the posted step: after a Close that raced with this call it never runs.
  auto p = std::make_shared<std::promise<PoolStats>>();
  auto answer = p->get_future();
  asio::post(impl_->ioc, [impl = impl_.get(), p] {
    PoolStats s;
    s.open = int64_t(impl->idle.size() + impl->busy.size());
    s.idle = int64_t(impl->idle.size());
    s.dials = impl->dials;
    p->set_value(s);
  });
  if (answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return {};
  PoolStats s = answer.get();
  const Shared& shared = *impl_->shared;
  s.size = impl_->opt.pool_size;
  s.pipes = shared.pipes.Value();
  s.pipes_connected = shared.pipes_connected.Value();
  s.pool_errors = shared.pool_errors.Value();
  s.pipe_errors = shared.pipe_errors.Value();
  s.pipe_writes = shared.pipe_writes.Value();
  s.pipe_commands = shared.pipe_commands.Value();
  s.pipe_reads = shared.pipe_reads.Value();
  s.breaker_open = impl_->shared->breaker.Open();
  return s;
}

}  // namespace orvex::resp
