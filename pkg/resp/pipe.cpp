/*
 * Carries the commands of many coroutines over one connection, with replies matched to commands
 * purely by order. Attempt appends a command's bytes to wbuf_ and its Pending to queued_, then
 * waits. Writer dials, sends all of wbuf_ in one write and moves queued_ to sent_, while Reader
 * finishes sent_ from the front as replies arrive. Break ends a link and fails whatever was
 * waiting on it. Pipe's own state has no lock, so its coroutines must not run in parallel;
 * PipeService keeps a separate Pipe for each Shared in its context.
 */
#include "pkg/resp/pipe.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvex::resp::detail {

Pipe::Pipe(std::shared_ptr<Shared> s, asio::any_io_executor ex)
    : shared_(std::move(s)), ex_(std::move(ex)), rng_(std::random_device{}()) {
  shared_->pipes.Inc();
}

Pipe::~Pipe() {
  // Break already lowers the gauge for a ready link, so only a link that is still whole is counted
  // off here.
  if (link_ && link_->ready && !link_->broken) shared_->pipes_connected.Dec();
  shared_->pipes.Dec();
}

asio::awaitable<errors::Result<Reply>> Pipe::Run(std::vector<std::string> args, Retry retry, bool asking) {
  auto r = co_await RunAttempts(std::move(args), retry, asking);
  // Counts a command once, after its retries are spent, not once for each failed attempt.
  if (!r) shared_->pipe_errors.Inc();
  co_return r;
}

void Pipe::Close() {
  if (link_) Break(link_, Failure(Kind::kClosed, ErrClosed()));
  FailAll(Failure(Kind::kClosed, ErrClosed()));
}

asio::awaitable<errors::Result<Reply>> Pipe::RunAttempts(std::vector<std::string> args, Retry retry, bool asking) {
  std::string bytes = Encode(args, asking);
  co_return co_await WithRetries(
      ex_, opt(), rng_, retry, [this] { return bool(shared_->closed); }, [&] { return Attempt(bytes, asking); });
}

asio::awaitable<Outcome> Pipe::Attempt(const std::string& bytes, bool asking) {
  // Checked only with nothing outstanding, since the bytes of an expected reply would make Healthy
  // return false.
  if (link_ && link_->ready && sent_.empty() && queued_.empty() &&
      (Clock::now() - link_->conn.used_at >= opt().idle_timeout || !Healthy(link_->conn))) {
    // Idle since its last command and closed by the server meanwhile, or unused too long.
    Break(link_, Failure(Kind::kNetwork, errors::Error("redis: idle connection dropped")));
  }
  // The breaker guards new dials only; commands keep using a link that already exists, even one
  // still connecting.
  if (!link_) {
    if (auto refusal = shared_->breaker.Refusal()) co_return Failure(Kind::kStopped, std::move(*refusal));
  }
  // Both live in this coroutine's frame while the queues hold plain pointers to them, so the frame
  // must not end before they are finished. ask stands ahead of p in every queue and so is finished
  // first; its outcome is ignored.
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
  // A cancel that comes before the wait has begun wakes nobody, so an already finished command
  // must skip the wait.
  if (!p.finished) {
    error_code ec;
    co_await p.done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::move(p.out);
}

void Pipe::Finish(Pending* p, Outcome o) {
  p->out = std::move(o);
  p->finished = true;
  p->done.cancel();
}

void Pipe::FailAll(const Outcome& o) {
  auto fail = [&](Pending* p) {
    Outcome mine = o;
    // Each command keeps its own flag: under kOnlyIfNotRun those in sent_ are not run again, while
    // those still queued may be retried.
    mine.maybe_run = p->maybe_run;
    Finish(p, std::move(mine));
  };
  for (Pending* p : sent_) fail(p);
  for (Pending* p : queued_) fail(p);
  sent_.clear();
  queued_.clear();
  // Unsent bytes go with their commands; left here, they would be sent on the next link in
  // addition to the retry.
  wbuf_.clear();
}

void Pipe::Break(const std::shared_ptr<Link>& l, const Outcome& o) {
  if (l->broken) return;
  l->broken = true;
  if (l->ready) shared_->pipes_connected.Dec();
  error_code ignore;
  l->conn.sock.close(ignore);
  l->writer_wake.cancel();
  l->reader_wake.cancel();
  if (link_ != l) return;
  // l may be a reference to link_ itself, as Attempt and Close pass it, so it must not be read
  // after this reset.
  link_.reset();
  // Only the oldest command owns the unreadable reply. With A, B and C in sent_, A gets the
  // protocol error, which is not retried, and B and C get a network error, which may be.
  if (o.kind == Kind::kProtocol && !sent_.empty()) {
    Finish(sent_.front(), o);
    sent_.pop_front();
    FailAll(Failure(Kind::kNetwork, errors::Error("redis: connection dropped after a protocol error")));
    return;
  }
  FailAll(o);
}

// Only a cancel ends this wait. Whoever wakes the sleeper clears asleep first, so that others do
// not wake it again, and the sleeper's loop then checks its condition anew.
asio::awaitable<void> Pipe::Sleep(asio::steady_timer& t, bool& asleep) {
  asleep = true;
  t.expires_at(Clock::time_point::max());
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  asleep = false;
}

asio::awaitable<void> Pipe::Writer(std::shared_ptr<Link> l) {
  Outcome d = co_await Dial(opt(), shared_->tls.get(), l->conn);
  // Break may have run during any wait, and the queues may by now belong to a newer link. Hence
  // this check after each one, before shared state is touched.
  if (l->broken) co_return;
  if (d.kind != Kind::kOk) {
    // In the pool each command waiting here would have dialed on its own, so each counts.
    if (shared_->breaker.Failed(*d.err, std::max<int64_t>(1, int64_t(queued_.size())))) shared_->StartRedial();
    Break(l, d);
    co_return;
  }
  // Reported before Init, so a refused AUTH or SELECT does not count against the breaker.
  shared_->breaker.Succeeded();
  d = co_await Init(opt(), l->conn);
  if (l->broken) co_return;
  if (d.kind != Kind::kOk) {
    Break(l, d);
    co_return;
  }
  l->ready = true;
  shared_->pipes_connected.Inc();
  // Started only after Init, which reads its own replies from the same socket and buffer.
  asio::co_spawn(ex_, Reader(l), asio::detached);
  std::string out;
  while (!l->broken) {
    if (wbuf_.empty()) {
      co_await Sleep(l->writer_wake, l->writer_asleep);
      continue;
    }
    out.clear();
    // The write works on out, so commands arriving meanwhile collect in wbuf_: three that come
    // during one write leave together in the next.
    out.swap(wbuf_);
    const size_t batch = queued_.size();
    // Done before the write, because Reader may receive a reply before the write completes and
    // must find its command in sent_.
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

asio::awaitable<void> Pipe::Reader(std::shared_ptr<Link> l) {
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
      // An error reply fails its own command only; the link and the commands behind it carry on.
      if (r.reply.type == Type::kError) {
        std::string msg = std::move(r.reply.str);
        r = Failure(Kind::kServer, errors::Error(std::move(msg)));
      }
      Pending* p = sent_.front();
      sent_.pop_front();
      Finish(p, std::move(r));
      progressed = true;
    }
    // Each finished reply earns the next one a fresh read_timeout. Bytes of a partial reply do not
    // extend it.
    if (progressed) {
      disarm();
      c.used_at = Clock::now();
    }
    if (at == c.rbuf.size()) {
      c.rbuf.clear();
      at = 0;
    }
    // With no reply due there is neither a read nor a deadline, so an idle link cannot time out
    // here; Attempt checks it before its next use.
    if (sent_.empty()) {
      co_await Sleep(l->reader_wake, l->reader_asleep);
      continue;
    }
    if (!dl) dl = Arm(t, c, opt().read_timeout);
    // The consumed bytes are dropped once before a read rather than after each reply, which would
    // shift the rest of the buffer every time.
    if (at > 0) {
      c.rbuf.erase(0, at);
      at = 0;
    }
    error_code ec;
    size_t n = co_await c.OnStream(
        [&](auto& s) { return s.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec)); });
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

asio::execution_context::id PipeService::id;

// The raw pointer is a sound key because the Pipe stored beside it shares ownership of s. The
// mutex is needed for homes, which services of other contexts also change.
Pipe& PipeService::For(const std::shared_ptr<Shared>& s, const asio::any_io_executor& ex) {
  for (auto& [key, pipe] : pipes_)
    if (key == s.get()) return *pipe;
  {
    std::lock_guard lock(s->mu);
    s->homes.emplace_back(this, ex);
  }
  pipes_.emplace_back(s.get(), std::make_unique<Pipe>(s, ex));
  return *pipes_.back().second;
}

// The pipe is closed but not removed, since coroutines being woken still use it.
void PipeService::CloseFor(Shared* s) {
  for (auto& [key, pipe] : pipes_)
    if (key == s) pipe->Close();
}

void PipeService::shutdown() {
  for (auto& [key, pipe] : pipes_) {
    std::lock_guard lock(key->mu);
    // Unregisters this service while the pipes still keep each Shared alive; clearing pipes_ first
    // could leave key dangling.
    std::erase_if(key->homes, [this](const auto& h) { return h.first == this; });
  }
  // The pipes' sockets and timers belong to services of this context that may be registered
  // after this one and so destroyed before it: release them now, while every service exists.
  pipes_.clear();
}

}  // namespace orvex::resp::detail
