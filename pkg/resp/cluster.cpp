/*
 * Routes Redis commands to the node that owns their key's slot. Route hashes the key, loads a node
 * pointer from an atomic table without a lock, sends through that node's client and follows
 * redirects. Refresh asks known addresses for the slot map, and Apply writes it into the same
 * table; a background thread repeats this on a timer or when Route reports trouble. New needs one
 * successful read before that thread starts. Nodes are added but not removed while the cluster
 * lives, which keeps the raw pointers in the table valid.
 */
#include "pkg/resp/cluster.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace orvex::resp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Entry i is the CRC remainder of the single byte i, found by shifting it out bit by bit. For i =
// 1, c starts at 0x0100, reaches 0x8000 after seven shifts, and the eighth drops the top bit and
// leaves 0x1021.
constexpr std::array<uint16_t, 256> Crc16Table() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = uint16_t(i << 8);
    for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x1021) : uint16_t(c << 1);
    t[size_t(i)] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kCrc16 = Crc16Table();

uint16_t Crc16(std::string_view s) {
  uint16_t crc = 0;
  // The top byte of the running CRC joins the next input byte to pick the table entry, so eight
  // bits are folded in per step.
  for (unsigned char ch : s) crc = uint16_t((crc << 8) ^ kCrc16[((crc >> 8) ^ ch) & 0xff]);
  return crc;
}

// Folds case in `s` only, so `lower` must already be lower case: "PING" matches "ping", but
// nothing matches "PING" passed as the second argument.
bool EqualsLower(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() &&
         std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) { return (a | 0x20) == b; });
}

// Accepts a number only when it fills the whole text: "12x", "+5" and "" give none. "-1" parses,
// so callers check the range themselves.
std::optional<int64_t> ToInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

uint16_t KeySlot(std::string_view key) {
  if (size_t open = key.find('{'); open != std::string_view::npos) {
    size_t close = key.find('}', open + 1);
    // For "foo{bar}{zap}", open is 3 and close is 7, so "bar" is hashed. For "foo{}{bar}", close
    // is open + 1 and the whole key stays.
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  // The mask equals a modulo only because kClusterSlots is a power of two. "123456789" has CRC
  // 0x31C3, which is already below 16384 and gives slot 12739.
  return Crc16(key) & (kClusterSlots - 1);
}

std::optional<size_t> KeyArgument(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& name = args[0];
  for (std::string_view keyless : {"ping", "echo", "info", "time", "script", "cluster", "asking"})
    if (EqualsLower(name, keyless)) return std::nullopt;
  // The layout is name, script, key count, keys, so in {"eval", "return 1", "1", "k"} the first
  // key is at index 3. A count that is zero or not a number is treated as keyless.
  if (EqualsLower(name, "eval") || EqualsLower(name, "evalsha")) {
    if (args.size() < 4) return std::nullopt;
    auto n = ToInt(args[2]);
    if (!n || *n < 1) return std::nullopt;
    return 3;
  }
  // Any other command is assumed to carry its key right after the name; a new command with another
  // layout needs its own case above.
  if (args.size() < 2) return std::nullopt;
  return 1;
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  std::string h(host);
  // A colon in the host marks IPv6: "::1" and 7001 become "[::1]:7001". The host must come without
  // brackets, as HostOf returns it, or they would be doubled.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::string HostOf(std::string_view addr) {
  // Searching from the end keeps the colons of an IPv6 host: "[::1]:7001" is cut to "[::1]", then
  // to "::1". Without a colon the whole text is the host.
  size_t colon = addr.rfind(':');
  std::string_view h = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::optional<Redirect> ParseRedirect(std::string_view m, std::string_view from_host) {
  Redirect r;
  // The trailing space is part of the match, so "MOVEDX 1 a:1" is not taken for a redirect.
  if (m.starts_with("MOVED ")) {
    m.remove_prefix(6);
  } else if (m.starts_with("ASK ")) {
    r.ask = true;
    m.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  size_t sp = m.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto slot = ToInt(m.substr(0, sp));
  std::string_view addr = m.substr(sp + 1);
  size_t colon = addr.rfind(':');
  // The slot is checked before it is narrowed to uint16_t and later used as a table index; 16384
  // would be one past the end.
  if (!slot || *slot < 0 || *slot >= kClusterSlots || colon == std::string_view::npos) return std::nullopt;
  auto port = ToInt(addr.substr(colon + 1));
  if (!port || *port <= 0 || *port > 65535) return std::nullopt;
  r.slot = uint16_t(*slot);
  // ":7001" has its colon at 0 and takes the answering node's host; any other address is kept as
  // written, brackets included.
  r.addr = colon == 0 ? JoinHostPort(from_host, *port) : std::string(addr);
  return r;
}

// One bad range or master rejects the whole reply, so a partly understood map is not applied. An
// empty array parses to an empty list, which Refresh turns down.
errors::Result<std::vector<SlotRange>> ParseSlots(const Reply& reply, std::string_view from_host) {
  auto bad = [](std::string_view why) { return errors::Fail("redis: cluster slots: " + std::string(why)); };
  if (reply.type != Type::kArray) return bad("not an array");
  auto node = [&](const Reply& n) -> std::optional<std::string> {
    if (n.type != Type::kArray || n.elements.size() < 2 || n.elements[0].type != Type::kBulk ||
        n.elements[1].type != Type::kInteger || n.elements[1].integer <= 0 || n.elements[1].integer > 65535)
      return std::nullopt;
    std::string_view ip = n.elements[0].str;
    return JoinHostPort(ip.empty() ? from_host : ip, n.elements[1].integer);
  };
  std::vector<SlotRange> out;
  for (const Reply& e : reply.elements) {
    if (e.type != Type::kArray || e.elements.size() < 3 || e.elements[0].type != Type::kInteger ||
        e.elements[1].type != Type::kInteger)
      return bad("malformed range");
    int64_t first = e.elements[0].integer, last = e.elements[1].integer;
    if (first < 0 || last < first || last >= kClusterSlots) return bad("slot out of range");
    auto master = node(e.elements[2]);
    if (!master) return bad("malformed node");
    SlotRange r{uint16_t(first), uint16_t(last), std::move(*master), {}};
    // Unreadable replicas are skipped instead of failing the reply: they serve only as further
    // addresses to ask for the map, not as targets in the slot table.
    for (size_t i = 3; i < e.elements.size(); ++i)
      if (auto replica = node(e.elements[i])) r.replicas.push_back(std::move(*replica));
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// Created on first sight of an address and kept until the cluster object goes: the slot table
// holds plain pointers to them.
struct Node {
  std::string addr;
  // Null when Client::New failed. The node stays in the map, so NodeFor keeps returning null for
  // that address without trying again.
  std::unique_ptr<Client> client;
};

}  // namespace

struct Cluster::Impl {
  explicit Impl(ClusterOptions o) : opt(std::move(o)), slots(kClusterSlots) {
    // Relaxed stores are enough here, as no other thread can see the object yet.
    for (auto& s : slots) s.store(nullptr, std::memory_order_relaxed);
    sources = opt.seeds;
  }

  ClusterOptions opt;
  std::atomic<bool> closed{false};
  std::atomic<int64_t> refreshes{0};
  // The master of each slot; read on every command without a lock.
  std::vector<std::atomic<Node*>> slots;

  std::mutex nodes_mu;  // nodes and sources
  std::map<std::string, std::unique_ptr<Node>> nodes;
  std::vector<std::string> sources;  // asked for the map in this order: the last that answered first

  std::mutex refresh_mu;  // one read of the map at a time

  // The refresher thread: waits for the interval or a request.
  std::mutex wake_mu;
  std::condition_variable wake;
  std::atomic<bool> wanted{false};
  std::thread refresher;

  // Finds or creates the node for an address. It locks nodes_mu, which is not recursive, so
  // callers must not hold it.
  Node* NodeFor(const std::string& addr) {
    std::lock_guard lock(nodes_mu);
    auto& n = nodes[addr];
    if (!n) {
      // Checked under the lock CloseAll uses to walk the nodes, so no client is created after that
      // walk. The lookup above has already left a null entry, which is why the loops over nodes
      // test for it.
      if (closed) return nullptr;  // CloseAll has closed the clients that exist
      Options o = opt.node;
      o.addr = addr;
      auto c = Client::New(std::move(o));  // fails only for settings refused in New
      n = std::make_unique<Node>(Node{addr, c ? std::move(*c) : nullptr});
    }
    return n->client ? n.get() : nullptr;
  }

  errors::Status Refresh() {
    std::lock_guard serial(refresh_mu);
    std::vector<std::string> order;
    {
      std::lock_guard lock(nodes_mu);
      // Copied so that nodes_mu is free during the blocking calls below; NodeFor and Apply take it
      // too.
      order = sources;
    }
    std::optional<errors::Error> last;
    for (const std::string& src : order) {
      if (closed) return errors::Fail(ErrClosed());
      Node* n = NodeFor(src);
      if (!n) continue;
      auto r = n->client->DoBlocking({"cluster", "slots"});
      if (!r) {
        last = r.error();
        continue;
      }
      auto ranges = ParseSlots(*r, HostOf(src));
      if (!ranges) {
        last = ranges.error();
        continue;
      }
      // Applying an empty map would clear every slot, so the current table is kept and the next
      // source is asked.
      if (ranges->empty()) {
        last = errors::Error("redis: cluster slots: no slot is served");
        continue;
      }
      Apply(src, *ranges);
      refreshes.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    if (!last) last = errors::Error("redis: cluster: no seed address");
    return errors::Fail(errors::Error::Wrap("redis: cluster slots", *last));
  }

  void Apply(const std::string& src, const std::vector<SlotRange>& ranges) {
    // Built in full first, so a slot that no range covers ends up null and loses its former owner.
    // The stores below are made slot by slot, so a concurrent reader may meet old and new entries
    // side by side.
    std::vector<Node*> table(kClusterSlots, nullptr);
    // The new order is the source that answered, then masters, replicas and seeds, without
    // duplicates. Keeping the seeds leaves a way back when all the learned addresses are gone.
    std::vector<std::string> next{src};
    auto add = [&](const std::string& a) {
      if (std::find(next.begin(), next.end(), a) == next.end()) next.push_back(a);
    };
    for (const SlotRange& r : ranges) {
      Node* n = NodeFor(r.master);
      for (int s = r.first; s <= r.last; ++s) table[size_t(s)] = n;
      add(r.master);
    }
    for (const SlotRange& r : ranges)
      for (const auto& rep : r.replicas) add(rep);
    for (const auto& seed : opt.seeds) add(seed);
    for (int s = 0; s < kClusterSlots; ++s) slots[size_t(s)].store(table[size_t(s)], std::memory_order_release);
    std::lock_guard lock(nodes_mu);
    sources = std::move(next);
  }

  void WantRefresh() {
    // In a burst of failures only the first caller goes on to lock and notify; the rest see the
    // flag already set.
    if (closed || wanted.exchange(true)) return;
    // Taking the lock keeps the notification from falling between the refresher's test of `wanted`
    // and its sleep, where it would be lost.
    std::lock_guard lock(wake_mu);
    wake.notify_one();
  }

  void RefreshLoop() {
    auto last = Clock::now();
    auto next = last + opt.refresh_interval;
    std::unique_lock lock(wake_mu);
    while (!closed) {
      wake.wait_until(lock, next, [&] { return closed || wanted; });
      if (closed) break;
      // With a gap of 100 ms, a request 30 ms after the last read waits 70 ms more, and one after
      // 500 ms goes ahead at once.
      if (wanted) {
        // Asked for by a failure: at most one read per gap.
        wake.wait_until(lock, last + opt.refresh_gap, [&] { return closed.load(); });
        if (closed) break;
      } else if (Clock::now() < next) {
        continue;
      }
      // Cleared before the read, so a failure reported while it runs brings another read
      // afterwards.
      wanted = false;
      // Refresh blocks on the network; holding wake_mu through it would stall WantRefresh and
      // CloseAll.
      lock.unlock();
      (void)Refresh();
      lock.lock();
      // Both waits count from the end of the read, whether it succeeded or failed.
      last = Clock::now();
      next = last + opt.refresh_interval;
    }
  }

  asio::awaitable<errors::Result<Reply>> Route(std::vector<std::string> args, Retry retry, bool shared) {
    if (closed) co_return errors::Fail(ErrClosed());
    auto key = KeyArgument(args);
    // Keyless commands go to the master of slot 0, so they fail when that slot has no node.
    const uint16_t slot = key ? KeySlot(args[*key]) : 0;
    Node* n = slots[slot].load(std::memory_order_acquire);
    if (!n) {
      WantRefresh();
      co_return errors::Fail("redis: cluster: no node serves slot " + std::to_string(slot));
    }
    bool asking = false;
    // With max_redirects at 5 a command is sent at most six times; the sixth redirect is returned
    // to the caller as the error. `args` is passed without a move because a later turn may need it
    // again.
    for (int redirects = 0;; ++redirects) {
      errors::Result<Reply> r = errors::Fail(ErrClosed());
      // Two statements: g++ 12 miscompiles co_await inside a conditional expression.
      if (shared)
        r = co_await n->client->DoShared(args, retry, asking);
      else
        r = co_await n->client->Do(args, retry, asking);
      if (r) co_return r;
      const std::string& msg = r.error().Message();
      // A node gone or unreachable: its slots may have a new master by now. The command is not
      // sent elsewhere: it may have run.
      if (!IsServerReply(r.error())) {
        WantRefresh();
        co_return r;
      }
      if (msg.starts_with("CLUSTERDOWN ")) WantRefresh();
      auto to = ParseRedirect(msg, HostOf(n->addr));
      if (!to || redirects >= opt.max_redirects) co_return r;
      // A redirect says the command did not run, so sending it on is safe.
      Node* next = NodeFor(to->addr);
      if (!next) co_return r;
      // Set anew on each redirect, so a MOVED that follows an ASK is sent without asking.
      asking = to->ask;
      if (!to->ask) {
        slots[to->slot].store(next, std::memory_order_release);
        WantRefresh();  // other slots moved with it, most likely
      }
      n = next;
    }
  }

  // The clients first: a read of the map in progress then fails at once instead of holding the
  // refresher (and so Close) for its time limits.
  void CloseAll() {
    closed = true;
    {
      std::lock_guard lock(nodes_mu);
      for (auto& [addr, n] : nodes)
        if (n && n->client) (void)n->client->Close();
    }
    {
      std::lock_guard lock(wake_mu);
      wake.notify_all();
    }
    if (refresher.joinable()) refresher.join();
  }
};

Cluster::Cluster(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

errors::Result<std::unique_ptr<Cluster>> Cluster::New(ClusterOptions opt) {
  if (opt.node.pool_size < 0) return errors::Fail("redis.poolSize 不能为负数: " + std::to_string(opt.node.pool_size));
  // Each node's client is made with these settings later; a bad CA file is told here, once.
  if (auto st = CheckTLS(opt.node); !st) return std::unexpected(st.error());
  auto impl = std::make_unique<Impl>(std::move(opt));
  if (auto st = impl->Refresh(); !st) {
    // The refresher has not started yet, so this only closes the clients the failed read created.
    impl->CloseAll();
    return errors::Fail(st.error());
  }
  // The Impl stays at the same heap address when its unique_ptr moves into the Cluster, so the
  // thread's pointer holds until CloseAll joins it.
  Impl* raw = impl.get();
  impl->refresher = std::thread([raw] { raw->RefreshLoop(); });
  return std::unique_ptr<Cluster>(new Cluster(std::move(impl)));
}

Cluster::~Cluster() { (void)Close(); }

asio::awaitable<errors::Result<Reply>> Cluster::Do(std::vector<std::string> args, Retry retry) {
  return impl_->Route(std::move(args), retry, false);
}

asio::awaitable<errors::Result<Reply>> Cluster::DoShared(std::vector<std::string> args, Retry retry) {
  return impl_->Route(std::move(args), retry, true);
}

// Runs the coroutine on a private io_context in the calling thread. run() returns once the work is
// done, so get() finds the result ready.
errors::Result<Reply> Cluster::DoBlocking(std::vector<std::string> args) {
  asio::io_context ctx;
  auto f = asio::co_spawn(ctx, impl_->Route(std::move(args), Retry::kDefault, false), asio::use_future);
  ctx.run();
  return f.get();
}

errors::Status Cluster::Close() {
  // The exchange lets one caller do the closing; the destructor's call after an explicit Close
  // does nothing.
  if (!impl_ || impl_->closed.exchange(true)) return {};
  impl_->CloseAll();
  return {};
}

PoolStats Cluster::Stats() {
  std::vector<Client*> clients;  // nodes stay until the cluster goes: no lock needed past this
  {
    // The lock covers only the collecting of pointers, so the clients' own Stats calls do not hold
    // up NodeFor.
    std::lock_guard lock(impl_->nodes_mu);
    for (auto& [addr, n] : impl_->nodes)
      if (n && n->client) clients.push_back(n->client.get());
  }
  PoolStats sum;
  for (Client* c : clients) {
    PoolStats s = c->Stats();
    sum.open += s.open;
    sum.idle += s.idle;
    sum.dials += s.dials;
    sum.size += s.size;
    sum.pipes += s.pipes;
    sum.pipes_connected += s.pipes_connected;
    sum.pool_errors += s.pool_errors;
    sum.pipe_errors += s.pipe_errors;
    sum.pipe_writes += s.pipe_writes;
    sum.pipe_commands += s.pipe_commands;
    sum.pipe_reads += s.pipe_reads;
    // Counters are summed, but this flag is true as soon as one node's breaker is open.
    sum.breaker_open = sum.breaker_open || s.breaker_open;
  }
  return sum;
}

std::string Cluster::MasterOf(uint16_t slot) const {
  // The modulo keeps any uint16_t inside the table: 16384 reads slot 0.
  Node* n = impl_->slots[slot % kClusterSlots].load(std::memory_order_acquire);
  return n ? n->addr : "";
}

// Waits on refresh_mu if the refresher is reading, and is not held back by refresh_gap.
errors::Status Cluster::RefreshNow() { return impl_->Refresh(); }

// Counts only reads that were applied; failed attempts leave it unchanged.
int64_t Cluster::Refreshes() const { return impl_->refreshes.load(); }

}  // namespace orvex::resp
