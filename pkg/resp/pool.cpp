/*
 * Runs commands on connections held by one command at a time, all driven by one io_context on its
 * own thread. A command is encoded once and attempted under the retry rules; each attempt takes a
 * turn, reuses an idle connection or dials one, writes, reads, and gives both back. Dial results
 * feed the breaker shared with the pipes, and a loop probes the server while the breaker asks for
 * it. When closing, closed must be set before CloseAll, since the coroutines it wakes look at that
 * flag to decide whether to stop.
 */
#include "pkg/resp/pool.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvex::resp::detail {

Pool::Pool(Options o, std::shared_ptr<TLSSetup> tls)
    : opt(std::move(o)),
      shared(std::make_shared<Shared>(opt, std::move(tls))),
      guard(asio::make_work_guard(ioc)),
      cleanup_timer(ioc),
      redial_timer(ioc),
      rng(std::random_device{}()) {}

void Pool::Start() {
  asio::co_spawn(ioc, CleanupLoop(), asio::detached);
  // From any thread (a shared connection's dial may open the breaker); Close empties it
  // before this object goes away.
  shared->start_redial = [this] { asio::co_spawn(ioc, RedialLoop(), asio::detached); };
  thread = std::thread([this] { ioc.run(); });
}

asio::awaitable<Kind> Pool::AcquireTurn() {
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
  // The flag decides, not ec: the timer may have expired just before ReleaseTurn picked this
  // waiter, and the turn is then already its own.
  if (w.granted) co_return Kind::kOk;  // the turn was handed over by ReleaseTurn
  // w lives in this coroutine's frame, so its pointer must leave the queue before the frame ends.
  std::erase(waiters, &w);
  co_return closed ? Kind::kClosed : Kind::kPool;
}

// Passes the turn to the longest waiter without touching turns, so a newcomer can't slip in
// between: with pool_size 2 and both turns taken, the count stays 2 throughout the handover.
void Pool::ReleaseTurn() {
  if (!waiters.empty() && !closed) {
    Waiter* w = waiters.front();
    waiters.pop_front();
    w->granted = true;
    w->timer.cancel();
    return;
  }
  --turns;
}

void Pool::Discard(std::unique_ptr<Conn> c) {
  error_code ec;
  c->sock.close(ec);
}

// On kOk the caller holds a turn and must finish with Put; on any other kind err is set and no
// turn is held.
asio::awaitable<std::pair<Kind, std::unique_ptr<Conn>>> Pool::Get(errors::Error& err) {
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
  // Asked only when a dial is needed, so healthy idle connections keep serving while the breaker
  // refuses.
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

void Pool::Put(std::unique_ptr<Conn> c, bool drop) {
  busy.erase(c.get());
  if (drop || closed) {
    Discard(std::move(c));
  } else {
    c->used_at = Clock::now();
    idle.push_back(std::move(c));
  }
  ReleaseTurn();
}

asio::awaitable<Outcome> Pool::Attempt(const std::string& bytes, bool asking) {
  errors::Error err("");
  auto [kind, c] = co_await Get(err);
  if (kind != Kind::kOk) co_return Failure(kind, err);
  // Done before any byte of the command goes out, so a failure here can't mean the command ran.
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
  // After these failures a late or half-read reply may still arrive and would be taken for the
  // next command's, so the connection can't be reused. A server error is a complete reply and
  // keeps it.
  bool drop = r.kind == Kind::kNetwork || r.kind == Kind::kTimeout || r.kind == Kind::kProtocol;
  Put(std::move(c), drop);
  r.maybe_run = drop;  // written, and no reply came
  co_return r;
}

asio::awaitable<errors::Result<Reply>> Pool::Run(std::vector<std::string> args, Retry retry, bool asking) {
  auto r = co_await RunAttempts(std::move(args), retry, asking);
  if (!r) shared->pool_errors.Inc();
  co_return r;
}

asio::awaitable<errors::Result<Reply>> Pool::RunAttempts(std::vector<std::string> args, Retry retry, bool asking) {
  std::string bytes = Encode(args, asking);
  co_return co_await WithRetries(
      ioc.get_executor(), opt, rng, retry, [this] { return bool(closed); }, [&] { return Attempt(bytes, asking); });
}

asio::awaitable<void> Pool::CleanupLoop() {
  while (!closed) {
    cleanup_timer.expires_after(opt.idle_check);
    error_code ec;
    co_await cleanup_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed) break;
    auto now = Clock::now();
    std::erase_if(idle, [&](std::unique_ptr<Conn>& c) {
      // Get checks the age too; this loop frees connections that nobody asks for, about one
      // idle_check late at worst.
      if (now - c->used_at < opt.idle_timeout) return false;
      Discard(std::move(c));
      return true;
    });
  }
}

asio::awaitable<void> Pool::RedialLoop() {
  while (!closed && shared->breaker.KeepRedialing()) {
    redial_timer.expires_after(opt.redial_interval);
    error_code ec;
    co_await redial_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed) break;
    if (shared->breaker.Refusal()) asio::co_spawn(ioc, Probe(), asio::detached);
  }
}

asio::awaitable<void> Pool::Probe() {
  Conn probe(ioc.get_executor());
  probes.insert(&probe);
  Outcome d = co_await Dial(opt, shared->tls.get(), probe);
  // probe lives in this frame, so CloseAll must not find its pointer once the frame is gone.
  probes.erase(&probe);
  error_code ignore;
  probe.sock.close(ignore);
  if (closed) co_return;
  if (d.kind == Kind::kOk)
    shared->breaker.Succeeded();
  else
    shared->breaker.ProbeFailed(*d.err);
}

void Pool::CloseAll() {
  for (auto& c : idle) Discard(std::move(c));
  idle.clear();
  // A coroutine still owns each of these; cancelling makes its pending operation fail, and it then
  // drops the connection itself.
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

}  // namespace orvex::resp::detail
