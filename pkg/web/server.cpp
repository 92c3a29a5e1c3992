// Listening, the I/O threads, admission of connections and the drain. Each connection is served
// in session.cpp; this side needs Asio but no HTTP parser.
#include "pkg/web/server.hpp"

#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <future>

#include "pkg/text/ascii.hpp"
#include "pkg/web/server_impl.hpp"

namespace orvex::web {

using namespace std::chrono_literals;

// Runs on the first context and hands each socket to the shard picked by NextShard, whose context
// then drives its I/O. The loop ends once the acceptor is closed; accept_ended is set before
// MaybeIdle because the idle check requires it.
asio::awaitable<void> Server::Impl::Accept() {
  auto backoff = 0ms;
  asio::steady_timer timer(first.ctx);
  // Published so that Drain can cut a backoff short. The timer lives in this coroutine's frame, so
  // the pointer is cleared before the frame goes away.
  accept_backoff = &timer;
  for (;;) {
    Shard& target = NextShard();
    auto [ec, sock] = co_await acceptor.async_accept(target.ctx, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Out of descriptors and the like: wait a little instead of spinning.
      backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      timer.expires_after(backoff);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff = 0ms;
    Spawn(std::move(sock), target);
  }
  accept_backoff = nullptr;
  accept_ended = true;
  MaybeIdle();
}

// Until Stop; its connections are spread over the shards like the router's.
asio::awaitable<void> Server::Impl::AcceptAlso() {
  asio::steady_timer timer(first.ctx);
  for (;;) {
    Shard& target = NextShard();
    auto [ec, sock] = co_await also_acceptor.async_accept(target.ctx, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !also_acceptor.is_open()) co_return;
      timer.expires_after(100ms);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Passing true with an empty client leaves this connection out of the per-client limit and the
    // session count, so it does not hold up a drain.
    asio::co_spawn(target.ctx, Serve(std::move(sock), target, true, {}), asio::detached);
  }
}

// Tells on_idle once, when the drain has begun, accepting has ended and no session is left. The
// exchange comes last in the condition, so the flag is used up only when the other conditions
// hold. The callback is moved out under mu but called after its release, so it does not run with
// the lock held.
void Server::Impl::MaybeIdle() {
  if (!draining || !accept_ended || sessions.load() != 0 || idle_told.exchange(true)) return;
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    fn = std::move(on_idle);
  }
  if (fn) fn();
}

// Counts connections by address without the port and fills client only if this one was counted,
// which tells Serve whether there is a count to give back. With a limit of 2, a third connection
// from the same address is refused. It touches per_client without a lock, so it must run on the
// first context.
bool Server::Impl::Admit(const tcp::socket& sock, std::string& client) {
  if (limits.conns_per_client == 0) return true;
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return true;  // already gone: its session ends at once
  std::string key = ep.address().to_string();
  size_t& n = per_client[key];
  if (n >= limits.conns_per_client) return false;
  ++n;
  client = std::move(key);
  return true;
}

void Server::Impl::Spawn(tcp::socket sock, Shard& target) {
  std::string client;
  if (!Admit(sock, client)) {
    refused.fetch_add(1, std::memory_order_relaxed);
    boost::system::error_code ec;
    sock.close(ec);
    return;
  }
  // Raised before the coroutine is queued, so a drain cannot see zero sessions while this one is
  // waiting to start.
  sessions.fetch_add(1);
  asio::co_spawn(target.ctx, Serve(std::move(sock), target, false, std::move(client)), asio::detached);
}

// An exception leaving a detached coroutine would end the I/O thread: one connection's
// trouble stays with that connection.
asio::awaitable<void> Server::Impl::Serve(tcp::socket sock, Shard& shard, bool also, std::string client) {
  try {
    co_await Session(std::move(sock), shard, also);
  } catch (...) {
  }
  // The session may have run on another shard's thread, while per_client belongs to the first
  // context, so the count is given back there. Entries that reach zero are erased, so the map
  // holds only addresses with open connections.
  if (!client.empty())
    asio::post(first.ctx, [this, client = std::move(client)] {
      auto it = per_client.find(client);
      if (it != per_client.end() && --it->second == 0) per_client.erase(it);
    });
  // fetch_sub returns the value before the subtraction, so 1 means that this was the last session.
  if (!also && sessions.fetch_sub(1) == 1) MaybeIdle();
}

namespace {

std::string ListenError(const std::string& addr, std::string_view op, const boost::system::error_code& ec) {
  return "listen tcp " + addr + ": " + std::string(op) + ": " + text::LowerASCII(ec.message());
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stop joins the background thread, if any, before impl_ and its contexts are destroyed.
Server::~Server() { Stop(); }

namespace {

// Binds and listens acc (on ctx) on addr ("host:port", ":port", empty port: any).
errors::Status OpenAcceptor(tcp::acceptor& acc, asio::io_context& ctx, const std::string& addr) {
  // Splits at the last colon so that IPv6 literals work: "[::1]:8080" gives host "[::1]" and port
  // "8080", and the brackets are removed below.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return errors::Fail("listen tcp: address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  unsigned port = 0;
  if (!port_text.empty()) {
    auto [end, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Text that is not entirely a number, such as "http", is looked up as a service name. A plain
    // number like 70000 parses and is refused by the range check instead.
    if (pec != std::errc() || end != port_text.data() + port_text.size()) {
      servent se{}, *found = nullptr;
      char sbuf[1024];
      if (getservbyname_r(port_text.c_str(), "tcp", &se, sbuf, sizeof sbuf, &found) != 0 || !found)
        return errors::Fail("listen tcp: lookup tcp/" + port_text + ": unknown port");
      // The service database gives the port in network byte order.
      port = ntohs(uint16_t(found->s_port));
    } else if (port > 65535) {
      return errors::Fail("listen tcp: address " + port_text + ": invalid port");
    }
  }

  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // One IPv6 socket serves both families once v6_only is turned off below; that option has to be
    // set before bind.
    ep = tcp::endpoint(tcp::v6(), uint16_t(port));
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(ctx);
      // Only reached when the host is not an address literal. The lookup blocks the caller, and
      // the first result is the one used.
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec || results.empty()) return errors::Fail("listen tcp: lookup " + host + ": no such host");
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(a, uint16_t(port));
    }
  }

  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this host: every IPv4 interface instead.
    ep = tcp::endpoint(tcp::v4(), uint16_t(port));
    ec.clear();
    acc.open(ep.protocol(), ec);
  } else if (!ec && host.empty()) {
    acc.set_option(asio::ip::v6_only(false), ec);
    // Failing to turn v6_only off is not treated as fatal: the listener still opens with the
    // system's setting.
    ec.clear();
  }
  if (ec) return errors::Fail(ListenError(addr, "socket", ec));
  // Must precede bind to have an effect; it lets a restarted server take the port while old
  // connections are still in TIME_WAIT.
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return errors::Fail(ListenError(addr, "bind", ec));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::Fail(ListenError(addr, "listen", ec));
  return {};
}

}  // namespace

// The socket is already listening on return, so Port can report a system-chosen port before Serve
// runs, and early clients wait in the kernel's queue.
errors::Result<std::unique_ptr<Server>> Server::Listen(const Router& r, const std::string& addr, ServerLimits limits) {
  auto impl = std::make_unique<Impl>(r, limits);
  if (auto st = OpenAcceptor(impl->acceptor, impl->first.ctx, addr); !st) return std::unexpected(st.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

errors::Status Server::ListenAlso(const std::string& addr, Step handler) {
  std::lock_guard lock(impl_->mu);
  if (impl_->started || impl_->also_acceptor.is_open())
    return errors::Fail("listen tcp " + addr + ": only one second listener, before serving");
  if (auto st = OpenAcceptor(impl_->also_acceptor, impl_->first.ctx, addr); !st) {
    boost::system::error_code ec;
    // A failed bind leaves the acceptor open, and the is_open check above would then refuse
    // another attempt.
    impl_->also_acceptor.close(ec);
    return st;
  }
  impl_->also_handler = std::move(handler);
  return {};
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::SetOwnAnswerHook(OwnAnswerHook hook) { impl_->own_answer = std::move(hook); }

uint16_t Server::AlsoPort() const {
  boost::system::error_code ec;
  auto ep = impl_->also_acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// Connections of the second listener are not included, since only Spawn raises the count.
size_t Server::OpenConnections() const { return impl_->sessions.load(std::memory_order_relaxed); }
size_t Server::RefusedConnections() const { return impl_->refused.load(std::memory_order_relaxed); }

// The calling thread runs the first context and each worker gets its own, so threads = 4 means
// three workers. It blocks until Stop.
void Server::Serve(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  Impl& im = *impl_;
  // Every context runs until Stop(), the acceptor's too once the drain has closed it.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  guards.push_back(asio::make_work_guard(im.first.ctx));
  {
    std::lock_guard lock(im.mu);
    im.started = true;
    for (unsigned i = 1; i < threads; ++i) {
      im.workers.push_back(std::make_unique<Shard>());
      guards.push_back(asio::make_work_guard(im.workers.back()->ctx));
      // A Stop that came before this worker existed could not stop its context, so it is stopped
      // here and its run returns at once.
      if (im.stopped) im.workers.back()->ctx.stop();
    }
  }
  asio::co_spawn(im.first.ctx, im.Accept(), asio::detached);
  if (im.also_acceptor.is_open()) asio::co_spawn(im.first.ctx, im.AcceptAlso(), asio::detached);
  std::vector<std::thread> pool;
  for (auto& w : im.workers) pool.emplace_back([ctx = &w->ctx] { ctx->run(); });
  im.first.ctx.run();
  {
    std::lock_guard lock(im.mu);
    for (auto& w : im.workers) w->ctx.stop();
  }
  // Joined without holding mu, because a session ending on a worker may need it in MaybeIdle.
  for (auto& t : pool) t.join();
}

void Server::Start(unsigned threads) {
  std::lock_guard lock(impl_->mu);
  if (impl_->started) return;
  // Set here rather than left to the new thread, so that a second Start does nothing and a Drain
  // arriving early posts its work instead of taking the never-served path.
  impl_->started = true;
  impl_->runner = std::thread([this, threads] { Serve(threads); });
}

// Returns once the listener is closed, not once connections have finished; on_idle reports that.
// It waits for work on the first context, so it must not be called from that context's thread. The
// second listener is left open.
void Server::Drain(std::function<void()> on_idle) {
  Impl& im = *impl_;
  std::future<void> closed;
  {
    std::lock_guard lock(im.mu);
    im.on_idle = std::move(on_idle);
    im.draining = true;
    if (im.started && !im.stopped) {
      // Posted under the lock: either every worker is listed here, or none has a connection
      // yet and each new one sees `draining` before it waits for a request.
      auto done = std::make_shared<std::promise<void>>();
      closed = done->get_future();
      asio::post(im.first.ctx, [&im, done] {
        boost::system::error_code ec;
        // Connections the kernel has completed but the server not yet taken would be reset by
        // the close although their clients may have sent a request: take them first.
        im.acceptor.non_blocking(true, ec);
        while (!ec) {
          Shard& target = im.NextShard();
          tcp::socket sock(target.ctx);
          im.acceptor.accept(sock, ec);
          if (ec) break;
          im.Spawn(std::move(sock), target);
        }
        // Closing ends the pending accept with an error, and cancelling the timer wakes Accept
        // from a backoff; either way it sees the closed acceptor and leaves its loop.
        im.acceptor.close(ec);
        if (im.accept_backoff) im.accept_backoff->cancel();
        im.CloseIdle(im.first);
        done->set_value();
      });
      // Each shard's idle connections are closed from its own context, the one that runs its
      // sessions.
      for (auto& w : im.workers) asio::post(w->ctx, [&im, shard = w.get()] { im.CloseIdle(*shard); });
    }
  }
  if (closed.valid()) {
    closed.wait();
    return;
  }
  // Never served: nothing runs on the contexts, so the listener is closed here.
  boost::system::error_code ec;
  im.acceptor.close(ec);
  im.accept_ended = true;
  im.MaybeIdle();
}

// Can be called repeatedly: the thread is swapped out under the lock, so one caller joins it. The
// join happens after mu is released, because Serve takes mu on its way out and would otherwise
// never finish.
void Server::Stop() {
  std::thread runner;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    impl_->first.ctx.stop();
    for (auto& w : impl_->workers) w->ctx.stop();
    runner.swap(impl_->runner);
  }
  if (runner.joinable()) runner.join();
}

}  // namespace orvex::web
