#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/async/blocking.hpp"
#include "pkg/sql/internal.hpp"
#include "pkg/text/ascii.hpp"

namespace orvex::sql {

namespace asio = boost::asio;
namespace chr = std::chrono;
using detail::Failure;
using detail::kNodeConnectTimeoutSeconds;
using detail::kNodeRefused;
using detail::NodeGone;
using errors::Error;

namespace {

// The first back-off after a failed dial, and the longest: a database that refuses connections
// (max_connections reached, or down) is asked again a few times a second, not by every caller.
constexpr chr::milliseconds kFirstDialBackoff{100};
constexpr chr::milliseconds kMostDialBackoff{1000};

// How far down the waiters a released connection looks for one on its own thread.
constexpr size_t kLocalWaiterWindow = 4;

std::vector<double> HoldBounds() { return metrics::ExponentialBounds(0.00001, 2, 18); }

}  // namespace

Pool::Pool(DSN dsn, TLS tls, std::vector<NodeSpec> nodes, bool causal)
    : dsn_(std::move(dsn)), tls_(std::move(tls)), causal_(causal), hold_(HoldBounds()) {
  for (auto& n : nodes) nodes_.push_back(Node{std::move(n.addr), std::move(n.dsn)});
  if (!nodes_.empty()) prober_ = std::thread([this] { Probe(); });
}

Pool::~Pool() { Close(); }

// Under mu_. Expired idle connections go to `expired`, to be closed without the lock.
Pool::Step Pool::Next(std::unique_lock<std::mutex>& lk, Attempt& a) {
  (void)lk;
  Step s;
  if (closed_) {
    s.kind = Step::kFail;
    s.failure = Failure{0, Error(std::string(kClosedText))};
    return s;
  }
  while (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    if (Expired(*c)) {
      Dropped(*c);
      a.expired.push_back(std::move(c));
      continue;
    }
    Leased(*c);
    s.kind = Step::kTake;
    s.conn = std::move(c);
    return s;
  }
  if (maxOpen_ > 0 && open_ >= maxOpen_) return s;  // kWait
  if (dialFailure_ && chr::steady_clock::now() < dialAfter_) {
    if (open_ > 0) return s;  // one in use comes back sooner than the database accepts
    s.kind = Step::kFail;
    s.failure = *dialFailure_;
    return s;
  }
  int node = -1;
  if (Clustered()) {
    node = PickNode(a.tried);
    if (node < 0) {
      s.kind = Step::kFail;
      s.failure = *a.last;
      return s;
    }
    a.tried[size_t(node)] = true;
  }
  return Reserve(node);
}

// Under mu_: a dial of node (-1 without a cluster) about to start, counted open.
Pool::Step Pool::Reserve(int node) {
  Step s;
  if (node >= 0) {
    ++nodes_[size_t(node)].open;
    ++nodes_[size_t(node)].opened;
    s.gen = nodes_[size_t(node)].gen;
  }
  ++open_;
  ++opened_;
  ++dialing_;
  s.kind = Step::kDial;
  s.node = node;
  return s;
}

// Under mu_: what Next would answer kWait to.
bool Pool::MustWait() const {
  if (closed_ || !idle_.empty()) return false;
  if (maxOpen_ > 0 && open_ >= maxOpen_) return true;
  return dialFailure_ && chr::steady_clock::now() < dialAfter_ && open_ > 0;
}

// Under mu_: the caller waits in line; hand is called once, without mu_.
void Pool::Enqueue(std::move_only_function<void(std::unique_ptr<Conn>)> hand) {
  if (waiters_.empty()) {
    if (!dialer_.joinable()) dialer_ = std::thread([this] { Dialer(); });
    dialCv_.notify_one();
  }
  waiters_.push_back(Waiter{std::this_thread::get_id(), std::move(hand)});
}

// Opens a connection for the waiting callers once a back-off is over: they wait while it lasts
// (with connections open), and nothing else would dial for them when none of those comes back.
void Pool::Dialer() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    const auto now = chr::steady_clock::now();
    if (waiters_.empty() || (maxOpen_ > 0 && open_ >= maxOpen_)) {
      dialCv_.wait(lk);
      continue;
    }
    if (dialFailure_ && now < dialAfter_) {
      dialCv_.wait_until(lk, dialAfter_);
      continue;
    }
    if (!dialFailure_) {  // waiters at the open limit only: a connection given back serves them
      dialCv_.wait(lk);
      continue;
    }
    const int node = Clustered() ? PickNode(std::vector<bool>(nodes_.size(), false)) : -1;
    if (Clustered() && node < 0) {
      dialCv_.wait_for(lk, kFirstDialBackoff);
      continue;
    }
    const Step s = Reserve(node);
    lk.unlock();
    auto c = DialFor(s);
    if (!c && s.node >= 0) DialFailed(c.error());
    lk.lock();
    if (!c) continue;
    Give(lk, std::move(*c));
    if (!lk.owns_lock()) lk.lock();
  }
}

std::expected<std::unique_ptr<Conn>, Failure> Pool::DialFor(const Step& s) {
  auto c = s.node < 0 ? Conn::Dial(dsn_, tls_) : DialNode(size_t(s.node));
  if (!c) {
    // Before a waiter hears of the free slot, so that it does not dial again at once.
    if (s.node < 0) DialFailed(c.error());
    Forget(s.node);
    // Another node may answer: the statement has not run anywhere.
    if (s.node >= 0) MarkDown(size_t(s.node), s.gen, c.error(), true);
    return c;
  }
  (*c)->node = s.node;
  (*c)->gen = s.gen;
  Leased(**c);
  std::unique_lock lk(mu_);
  --dialing_;
  if (dialFailure_) {
    dialFailure_.reset();
    dialBackoff_ = chr::nanoseconds::zero();
    // The database accepts again: callers waiting out the back-off look again, and dial for
    // themselves if they may.
    WakeAll(lk);
  }
  return c;
}

// Every node was tried, or the one server refused: later dials wait a little, longer each time.
void Pool::DialFailed(const Failure& f) {
  std::lock_guard lk(mu_);
  ++dialFailures_;
  dialBackoff_ = dialBackoff_ == chr::nanoseconds::zero()
                     ? chr::nanoseconds(kFirstDialBackoff)
                     : std::min<chr::nanoseconds>(dialBackoff_ * 2, kMostDialBackoff);
  dialAfter_ = chr::steady_clock::now() + dialBackoff_;
  dialFailure_ = f;
  dialCv_.notify_one();
}

std::optional<Failure> Pool::Refused(const Step& s, const Failure& f, Attempt& a) {
  if (s.node < 0) return f;
  a.last = f;
  if (std::find(a.tried.begin(), a.tried.end(), false) == a.tried.end()) DialFailed(f);
  return std::nullopt;
}

void Pool::Waits(Attempt& a) {
  if (!a.waited) ++waits_;
  a.waited = true;
}

std::expected<std::pair<std::unique_ptr<Conn>, bool>, Failure> Pool::Acquire() {
  Attempt a(nodes_.size());
  while (true) {
    std::unique_lock lk(mu_);
    Step s = Next(lk, a);
    if (s.kind == Step::kWait) {
      Waits(a);
      // The waiter's own lock and condition variable: a hand-over wakes exactly this caller.
      struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::unique_ptr<Conn> conn;
        bool done = false;
      } slot;
      Enqueue([&slot](std::unique_ptr<Conn> c) {
        std::lock_guard sl(slot.mu);
        slot.conn = std::move(c);
        slot.done = true;
        slot.cv.notify_one();
      });
      auto since = chr::steady_clock::now();
      lk.unlock();
      a.expired.clear();
      {
        std::unique_lock sl(slot.mu);
        slot.cv.wait(sl, [&] { return slot.done; });
      }
      lk.lock();
      waitTime_ += chr::steady_clock::now() - since;
      lk.unlock();
      if (slot.conn) return std::make_pair(std::move(slot.conn), true);
      continue;
    }
    lk.unlock();
    a.expired.clear();
    if (s.kind == Step::kTake) return std::make_pair(std::move(s.conn), true);
    if (s.kind == Step::kFail) return std::unexpected(*s.failure);
    auto c = DialFor(s);
    if (c) return std::make_pair(std::move(*c), false);
    if (auto f = Refused(s, c.error(), a)) return std::unexpected(*f);
  }
}

asio::awaitable<std::expected<std::pair<std::unique_ptr<Conn>, bool>, Failure>> Pool::AcquireAsync() {
  Attempt a(nodes_.size());
  while (true) {
    std::unique_lock lk(mu_);
    Step s = Next(lk, a);
    if (s.kind == Step::kWait) Waits(a);
    lk.unlock();
    a.expired.clear();
    switch (s.kind) {
      case Step::kTake:
        co_return std::make_pair(std::move(s.conn), true);
      case Step::kFail:
        co_return std::unexpected(*s.failure);
      case Step::kDial: {
        std::expected<std::unique_ptr<Conn>, Failure> c = std::unexpected(Failure{0, Error(std::string())});
        co_await async::RunBlocking([&] { c = DialFor(s); });
        if (c) co_return std::make_pair(std::move(*c), false);
        if (auto f = Refused(s, c.error(), a)) co_return std::unexpected(*f);
        continue;
      }
      case Step::kWait:
        break;
    }
    auto since = chr::steady_clock::now();
    std::unique_ptr<Conn> handed =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::unique_ptr<Conn>)>(
            [this](auto handler) {
              auto work =
                  asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
              // A connection handed to a caller whose I/O thread no longer runs it goes back
              // broken, so it is counted as closed. Members end in reverse order: the connection
              // before the caller's frame, which may hold the last reference to the pool.
              struct Delivery {
                decltype(handler) h;
                Pool* pool;
                std::unique_ptr<Conn> conn;
                Delivery(decltype(handler) h, Pool* p, std::unique_ptr<Conn> c)
                    : h(std::move(h)), pool(p), conn(std::move(c)) {}
                Delivery(Delivery&&) noexcept = default;
                ~Delivery() {
                  if (!conn) return;
                  conn->broken = true;
                  pool->Release(std::move(conn));
                }
                void operator()() { std::move(h)(std::move(conn)); }
              };
              auto deliver = [this, work](decltype(handler)&& h, std::unique_ptr<Conn> c) {
                asio::post(work, Delivery(std::move(h), this, std::move(c)));
              };
              std::unique_lock lk(mu_);
              if (!MustWait()) {  // something changed since Next: look again
                lk.unlock();
                deliver(std::move(handler), nullptr);
                return;
              }
              Enqueue([deliver, h = std::move(handler)](std::unique_ptr<Conn> c) mutable {
                deliver(std::move(h), std::move(c));
              });
            },
            asio::use_awaitable);
    {
      std::lock_guard g(mu_);
      waitTime_ += chr::steady_clock::now() - since;
    }
    if (handed) co_return std::make_pair(std::move(handed), true);
  }
}

// Under mu_ (released here when a waiter is handed c, which may be nullptr).
bool Pool::HandToWaiter(std::unique_lock<std::mutex>& lk, std::unique_ptr<Conn>& c) {
  if (waiters_.empty()) return false;
  auto pick = waiters_.begin();
  const auto self = std::this_thread::get_id();
  for (auto it = waiters_.begin(); it != waiters_.end() && it - waiters_.begin() < ptrdiff_t(kLocalWaiterWindow);
       ++it) {
    if (it->thread == self) {
      pick = it;
      break;
    }
  }
  auto hand = std::move(pick->hand);
  waiters_.erase(pick);
  if (c) Leased(*c);
  lk.unlock();
  hand(std::move(c));
  return true;
}

void Pool::WakeAll(std::unique_lock<std::mutex>& lk) {
  std::deque<Waiter> all;
  all.swap(waiters_);
  lk.unlock();
  for (auto& w : all) w.hand(nullptr);
  lk.lock();
}

void Pool::Release(std::unique_ptr<Conn> c) {
  // A connection left with an unread result would refuse every later command: never reuse it.
  if (!c->broken && !c->InSync()) {
    c->broken = true;
    detail::DriverWarning("connection with an unread result discarded");
  }
  if (c->leased != chr::steady_clock::time_point{}) {
    hold_.Observe(chr::duration<double>(chr::steady_clock::now() - c->leased).count());
    c->leased = {};
  }
  std::unique_lock lk(mu_);
  Give(lk, std::move(c));
}

void Pool::Give(std::unique_lock<std::mutex>& lk, std::unique_ptr<Conn> c) {
  // A connection of a node that failed since it was dialled is closed with the others.
  const bool stale = c->node >= 0 && nodes_[size_t(c->node)].gen != c->gen;
  if (!c->broken && !stale && !closed_ && !Expired(*c)) {
    // A waiting caller takes the connection even when no idle one may be kept.
    if (HandToWaiter(lk, c)) return;
    if (int64_t(idle_.size()) < IdleLimit()) {
      idle_.push_back(std::move(c));
      return;
    }
  }
  Dropped(*c);
  // One fewer open: a waiter may dial now.
  std::unique_ptr<Conn> none;
  if (!HandToWaiter(lk, none)) lk.unlock();
  c.reset();
}

void Pool::NodeFailed(const Conn& c, const Failure& f) {
  if (c.node < 0 || !NodeGone(f.code)) return;
  MarkDown(size_t(c.node), c.gen, f, false);
}

errors::Status Pool::NodeHealth(size_t i) const {
  std::lock_guard lk(mu_);
  if (nodes_[i].up) return {};
  return errors::Fail(nodes_[i].failure);
}

std::expected<std::vector<std::vector<std::string>>, Failure> Pool::AskNode(size_t i, std::string_view query) {
  auto c = DialNode(i);
  if (!c) return std::unexpected(c.error());
  return (*c)->TextRows(query);
}

void Pool::SetMaxIdle(int64_t n) {
  std::unique_lock lk(mu_);
  maxIdle_ = n;
  Trim(lk);
}

void Pool::SetMaxOpen(int64_t n) {
  std::unique_lock lk(mu_);
  maxOpen_ = n;
  if (n > 0 && n < maxIdle_) maxIdle_ = n;
  WakeAll(lk);
  Trim(lk);
}

void Pool::SetLifetime(chr::nanoseconds d) {
  std::unique_lock lk(mu_);
  lifetime_ = d;
  if (d > chr::nanoseconds::zero() && !cleaner_.joinable() && !closed_) {
    cleaner_ = std::thread([this] { Clean(); });
  }
  cleanCv_.notify_all();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  std::thread cleaner, prober, dialer;
  {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    for (auto& c : idle) Dropped(*c);
    cleaner.swap(cleaner_);
    prober.swap(prober_);
    dialer.swap(dialer_);
    cleanCv_.notify_all();
    dialCv_.notify_all();
    // Waiters look again and find the pool closed.
    WakeAll(lk);
  }
  if (cleaner.joinable()) cleaner.join();
  if (prober.joinable()) prober.join();
  if (dialer.joinable()) dialer.join();
  idle.clear();
}

Stats Pool::GetStats() const {
  // The histogram needs no lock: it is summed before taking mu_, which every acquire and release takes.
  const metrics::Histogram::Snapshot hold = hold_.Read();
  std::lock_guard lk(mu_);
  Stats s{open_, int(idle_.size()), int(waiters_.size()), opened_, maxOpen_, waits_, waitTime_, log_.Errors()};
  s.dial_failures = dialFailures_;
  s.hold_bounds = hold_.Bounds();
  s.hold_buckets = hold.buckets;
  s.hold_count = hold.count;
  s.hold_sum = hold.sum;
  for (const auto& n : nodes_) s.nodes.push_back({n.addr, n.up, n.failure, n.open, 0, n.opened, n.dialFailures});
  for (const auto& c : idle_)
    if (c->node >= 0) ++s.nodes[size_t(c->node)].idle;
  return s;
}

// Under mu_: one connection fewer.
void Pool::Dropped(const Conn& c) {
  --open_;
  if (c.node >= 0) --nodes_[size_t(c.node)].open;
}

// New connections spread over the usable nodes: the one with the fewest open connections
// (the first of equals). With none usable, every node not tried yet is dialled in turn, so
// that a cluster that came back is found at once. -1: every node was tried.
int Pool::PickNode(const std::vector<bool>& tried) const {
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
std::expected<std::unique_ptr<Conn>, Failure> Pool::DialNode(size_t i) {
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
      return std::unexpected(Failure{kNodeRefused, Error("node " + addr + " is not ready (wsrep_ready " + r[1] + ")")});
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
void Pool::MarkDown(size_t i, uint64_t gen, const Failure& f, bool dial) {
  std::vector<std::unique_ptr<Conn>> gone;
  {
    std::unique_lock lk(mu_);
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
    WakeAll(lk);
  }
  detail::DriverWarning("database node " + nodes_[i].addr + " is not used until it answers again: " + f.err.Message());
}

// Once a second, a dial to every failed node; one that is usable again takes new connections,
// and the idle ones of the others close, so that the next dials go to it.
void Pool::Probe() {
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
      WakeAll(lk);
      lk.unlock();
      others.clear();
      c->reset();
      detail::DriverWarning("database node " + nodes_[i].addr + " is used again");
      lk.lock();
    }
  }
}

int64_t Pool::IdleLimit() const {
  if (maxIdle_ <= 0) return 0;
  return maxOpen_ > 0 ? std::min(maxIdle_, maxOpen_) : maxIdle_;
}

bool Pool::Expired(const Conn& c) const {
  return lifetime_ > chr::nanoseconds::zero() && chr::steady_clock::now() - c.created >= lifetime_;
}

// The dial under way failed.
void Pool::Forget(int node) {
  std::unique_lock lk(mu_);
  --dialing_;
  --open_;
  if (node >= 0) --nodes_[size_t(node)].open;
  std::unique_ptr<Conn> none;
  HandToWaiter(lk, none);
}

// Closes idle connections beyond the limit; the lock is released while they close.
void Pool::Trim(std::unique_lock<std::mutex>& lk) {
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
void Pool::Clean() {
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
    if (!old.empty()) WakeAll(lk);
    lk.unlock();
    old.clear();
    lk.lock();
  }
}
}  // namespace orvex::sql
