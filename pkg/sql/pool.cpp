#include <algorithm>

#include "pkg/sql/internal.hpp"
#include "pkg/text/ascii.hpp"

namespace orvex::sql {

namespace chr = std::chrono;
using detail::Failure;
using detail::kNodeConnectTimeoutSeconds;
using detail::kNodeRefused;
using detail::NodeGone;
using errors::Error;

Pool::Pool(DSN dsn, TLS tls, std::vector<NodeSpec> nodes, bool causal)
    : dsn_(std::move(dsn)), tls_(std::move(tls)), causal_(causal) {
  for (auto& n : nodes) nodes_.push_back(Node{std::move(n.addr), std::move(n.dsn)});
  if (!nodes_.empty()) prober_ = std::thread([this] { Probe(); });
}

Pool::~Pool() { Close(); }

std::expected<std::pair<std::unique_ptr<Conn>, bool>, Failure> Pool::Acquire() {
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

std::optional<std::unique_ptr<Conn>> Pool::TryAcquire() {
  std::lock_guard lk(mu_);
  if (closed_ || idle_.empty() || Expired(*idle_.back())) return std::nullopt;
  auto c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

void Pool::Release(std::unique_ptr<Conn> c) {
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
  cv_.notify_all();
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

Stats Pool::GetStats() const {
  std::lock_guard lk(mu_);
  Stats s{open_, int(idle_.size()), waiting_, opened_, maxOpen_, waits_, waitTime_, log_.Errors(), {}};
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
      cv_.notify_all();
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

// The connection is gone (dial failed).
void Pool::Forget(int node) {
  std::lock_guard lk(mu_);
  --open_;
  if (node >= 0) --nodes_[size_t(node)].open;
  cv_.notify_one();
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
    if (!old.empty()) cv_.notify_all();
    lk.unlock();
    old.clear();
    lk.lock();
  }
}
}  // namespace orvex::sql
