/*
 * Opens a single Redis connection and moves whole commands and replies over it. A connection goes
 * through Dial, which also does the TLS handshake when given the setup from MakeTLS, then Init,
 * then pairs of Write and Read. Dial, Write and Read each run under a Deadline from Arm, and look
 * at its fired flag before the error code to tell a time-out from a broken socket. Bytes read
 * beyond one reply stay in the connection's rbuf for the next Read. Failures travel as an Outcome,
 * whose kind Retryable turns into a decision to try again.
 */
#include "pkg/resp/conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

namespace orvex::resp::detail {

namespace {

bool RetryableServerError(std::string_view msg) {
  // The trailing space makes the whole error code match: "LOADING " accepts "LOADING data" but not
  // "LOADINGX data".
  for (std::string_view p : {"LOADING ", "READONLY ", "CLUSTERDOWN ", "TRYAGAIN "})
    if (msg.starts_with(p)) return true;
  return msg == "ERR max number of clients reached";
}

}  // namespace

bool Retryable(const Outcome& o, Retry retry) {
  // This comes before the kind: a time-out after the bytes went out is final for kOnlyIfNotRun,
  // while the same time-out during the dial may be retried. An error reply made by Failure has
  // maybe_run false, so it still reaches the switch.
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

// With TLS off the result is a success holding a null pointer, which Dial takes to mean a plain
// connection.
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
    // A configured CA file replaces the system's default paths; the two are not combined.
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

// The handler borrows c and resolver, so the caller must set done before either goes away; the
// Deadline itself is shared and may outlive the operation.
std::shared_ptr<Deadline> Arm(asio::steady_timer& t, Conn& c, std::chrono::milliseconds d,
                              asio::ip::tcp::resolver* resolver) {
  auto dl = std::make_shared<Deadline>();
  t.expires_after(d);
  t.async_wait([dl, &c, resolver](error_code ec) {
    // Cancelling the timer does not stop a handler that is already queued with a success code, so
    // done is checked as well as ec.
    if (ec || dl->done) return;
    // Set before the cancel, so that the resumed operation finds fired true and reports a time-out
    // instead of an aborted call.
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

namespace {

// The period serves both as the idle time before the first probe and as the gap between probes.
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
  // The TLS stream only refers to c.sock, so the Conn must stay in place for as long as the stream
  // is used.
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
  // The verify result is asked for before ec is reported, because it names the reason a
  // certificate was refused where ec gives only a general handshake failure.
  long verified = ::SSL_get_verify_result(ssl);
  if (verified != X509_V_OK)
    co_return errors::Error(std::string("tls: certificate verify failed: ") +
                            ::X509_verify_cert_error_string(verified));
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    co_return errors::Error("tls: server closed the connection");
  co_return errors::Error("tls: " + ec.message());
}

}  // namespace

asio::awaitable<Outcome> Dial(const Options& opt, TLSSetup* tls, Conn& c) {
  asio::steady_timer t(c.sock.get_executor());
  error_code ec;
  const std::string& addr = opt.addr;
  // A path means a Unix socket. The tls argument is not used here; MakeTLS already refuses such an
  // address when TLS is on.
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
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:6379" gives "[::1]" and "6379", and
  // the brackets are then stripped for the resolver. ":6379" gives an empty host, which becomes
  // localhost.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    co_return Failure(Kind::kNetwork, errors::Error("redis: dial tcp " + addr + ": missing port in address"));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "localhost";
  asio::ip::tcp::resolver resolver(c.sock.get_executor());
  // One deadline spans the lookup, every connect and the handshake, so a host with several
  // addresses does not get dial_timeout for each of them.
  auto dl = Arm(t, c, opt.dial_timeout, &resolver);
  auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && !dl->fired) {
    // Stands as the error if the lookup succeeds with no entries, which would otherwise look like
    // a connection.
    ec = asio::error::host_not_found;
    for (const auto& entry : results) {
      error_code cec;
      asio::ip::tcp::endpoint ep = entry.endpoint();
      // The next address may be of another family, and a socket whose connect failed is not
      // reused, so each try opens a new one.
      if (c.sock.is_open()) c.sock.close(cec);
      c.sock.open(asio::generic::stream_protocol(ep.protocol()), cec);
      if (!cec) co_await c.sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, cec));
      // Keeps the latest try's result: after two refused addresses the caller sees the second
      // one's error.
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

// bytes is sent from where it lies, so the caller must keep it alive and unchanged until this
// completes.
asio::awaitable<Outcome> Write(const Options& opt, Conn& c, const std::string& bytes, size_t* written) {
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

asio::awaitable<Outcome> Read(const Options& opt, Conn& c) {
  asio::steady_timer t(c.sock.get_executor());
  std::shared_ptr<Deadline> dl;
  Outcome out;
  for (;;) {
    if (!c.rbuf.empty()) {
      // An incomplete reply falls through to another read, and parsing then starts again from the
      // front of rbuf.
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
    // Armed at most once, and only if the buffer holds no full reply: all chunks of a long reply
    // share one read_timeout, and a reply already buffered needs no timer.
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

asio::awaitable<Outcome> Init(const Options& opt, Conn& c) {
  std::string bytes;
  int replies = 0;
  // A user name selects the two-argument form of AUTH, a password alone the one-argument form.
  // With a user name and db 2, two commands go out and two replies are read; with no credentials
  // and db 0 nothing is sent and the connection counts as inited at once.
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
    // Returns the earliest refusal, so a failed AUTH is reported rather than the SELECT error it
    // may cause. inited stays false.
    if (first_error) co_return std::move(*first_error);
  }
  c.inited = true;
  co_return Outcome{};
}

// Peeks without blocking or consuming. A result of 0 means the peer closed and 1 means unasked
// data; only "nothing to read yet" counts as healthy. Call it with no reply outstanding, or that
// reply makes the connection look bad.
bool Healthy(Conn& c) {
  char b;
  ssize_t n = ::recv(c.sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// With asking set the server sends two replies, so the caller has to account for both.
std::string Encode(const std::vector<std::string>& args, bool asking) {
  std::string bytes;
  if (asking) AppendCommand(bytes, {"asking"});
  AppendCommand(bytes, args);
  return bytes;
}

}  // namespace orvex::resp::detail
