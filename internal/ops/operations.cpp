/*
 * Turns the state of the database pool, the Redis client, the rate limiter and the API listener
 * into metric families, and answers the liveness, readiness and metrics requests. The constructor
 * hands the registry one callback per source; nothing is read then, and each scrape calls them for
 * current values. The same sources also become the readiness probes, which run on threads owned by
 * Readiness. Serve ties the two together: each readiness verdict it sends is kept in an atomic,
 * and a collector reports it at the next scrape without a new probe.
 */
#include "internal/ops/operations.hpp"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/middleware/rate_limit.hpp"
#include "pkg/async/blocking.hpp"
#include "pkg/crypto/crypto.hpp"
#include "pkg/json/value.hpp"
#include "pkg/metrics/process.hpp"
#include "pkg/resp/commands.hpp"
#include "pkg/sql/sql.hpp"

namespace orvex::ops {

namespace {

using metrics::Type;
using metrics::Writer;

// The names listed first cover every family the callback may write, including the per-node ones
// that it leaves out when there are no nodes. The callback keeps the bare pointer, so db must stay
// valid for as long as the registry can be scraped.
void AddDatabaseCollector(metrics::Registry& reg, sql::DB* db) {
  reg.AddCollector(
      {"orvex_db_pool_connections", "orvex_db_pool_max_open", "orvex_db_pool_waiting", "orvex_db_pool_waits_total",
       "orvex_db_pool_wait_seconds_total", "orvex_db_pool_dials_total", "orvex_db_pool_dial_failures_total",
       "orvex_db_conn_hold_seconds", "orvex_db_statement_errors_total", "orvex_db_node_up", "orvex_db_node_connections",
       "orvex_db_node_dials_total", "orvex_db_node_dial_failures_total"},
      [db](Writer& w) {
        // One snapshot feeds all the families below, so differences such as open minus idle are
        // taken from figures of the same call.
        sql::Stats s = db->GetStats();
        w.Family("orvex_db_pool_connections", "Database connections open, by state.", Type::kGauge);
        w.Sample("orvex_db_pool_connections", {{"state", "idle"}}, int64_t(s.idle));
        // The pool reports open and idle; the connections in use are the rest. With 10 open and 4
        // idle this writes 6.
        w.Sample("orvex_db_pool_connections", {{"state", "in_use"}}, int64_t(s.open - s.idle));
        w.Family("orvex_db_pool_max_open", "Limit on open database connections (0: none).", Type::kGauge);
        // A zero or negative limit is written as 0, the value the help text defines as no limit.
        w.Sample("orvex_db_pool_max_open", {}, s.max_open > 0 ? s.max_open : int64_t(0));
        w.Family("orvex_db_pool_waiting", "Callers waiting now for a database connection.", Type::kGauge);
        w.Sample("orvex_db_pool_waiting", {}, int64_t(s.waiting));
        w.Family("orvex_db_pool_waits_total", "Times a caller had to wait for a database connection.", Type::kCounter);
        w.Sample("orvex_db_pool_waits_total", {}, s.waits);
        w.Family("orvex_db_pool_wait_seconds_total", "Time spent waiting for a database connection.", Type::kCounter);
        // Converted to fractional seconds, as the metric's name promises: a total wait of 1500 ms
        // is written as 1.5.
        w.Sample("orvex_db_pool_wait_seconds_total", {}, std::chrono::duration<double>(s.wait_time).count());
        w.Family("orvex_db_pool_dials_total", "Database connections opened.", Type::kCounter);
        w.Sample("orvex_db_pool_dials_total", {}, s.opened);
        w.Family("orvex_db_pool_dial_failures_total",
                 "Dials that failed; each makes the next dials wait a little longer (up to a second).", Type::kCounter);
        w.Sample("orvex_db_pool_dial_failures_total", {}, s.dial_failures);
        w.Family("orvex_db_conn_hold_seconds",
                 "How long a caller held a database connection, from being handed it to giving it back.",
                 Type::kHistogram);
        w.HistogramSamples("orvex_db_conn_hold_seconds", {}, s.hold_bounds,
                           metrics::Histogram::Snapshot{s.hold_buckets, s.hold_count, s.hold_sum});
        w.Family("orvex_db_statement_errors_total", "Statements and transaction steps that failed.", Type::kCounter);
        w.Sample("orvex_db_statement_errors_total", {}, s.statement_errors);
        // Without nodes the per-node families are left out altogether, rather than announced with
        // no samples under them.
        if (s.nodes.empty()) return;
        w.Family("orvex_db_node_up", "1 while the database node is used, 0 while it is taken out after a failure.",
                 Type::kGauge);
        for (const auto& n : s.nodes) w.Sample("orvex_db_node_up", {{"node", n.addr}}, int64_t(n.up ? 1 : 0));
        w.Family("orvex_db_node_connections", "Database connections open per node, by state.", Type::kGauge);
        // Each family has its own loop over the nodes because the text format wants all samples of
        // a family together under its header; a single loop per node would interleave them.
        for (const auto& n : s.nodes) {
          w.Sample("orvex_db_node_connections", {{"node", n.addr}, {"state", "idle"}}, int64_t(n.idle));
          w.Sample("orvex_db_node_connections", {{"node", n.addr}, {"state", "in_use"}}, int64_t(n.open - n.idle));
        }
        w.Family("orvex_db_node_dials_total", "Database connections opened per node.", Type::kCounter);
        for (const auto& n : s.nodes) w.Sample("orvex_db_node_dials_total", {{"node", n.addr}}, n.opened);
        w.Family("orvex_db_node_dial_failures_total", "Failed dials (and probes) per database node.", Type::kCounter);
        for (const auto& n : s.nodes)
          w.Sample("orvex_db_node_dial_failures_total", {{"node", n.addr}}, n.dial_failures);
      });
}

// Covers two kinds of connection: the shared pool and the per-thread pipes. Their errors share one
// family, told apart by the "via" label, so a sum over it gives the client's total.
void AddRedisCollector(metrics::Registry& reg, resp::Commands* redis) {
  reg.AddCollector(
      {"orvex_redis_pool_connections", "orvex_redis_pool_size", "orvex_redis_pool_dials_total", "orvex_redis_pipes",
       "orvex_redis_command_errors_total", "orvex_redis_dial_breaker_open", "orvex_redis_pipe_io_total",
       "orvex_redis_pipe_commands_total"},
      [redis](Writer& w) {
        resp::PoolStats s = redis->Stats();
        w.Family("orvex_redis_pool_connections", "Pooled Redis connections open, by state.", Type::kGauge);
        w.Sample("orvex_redis_pool_connections", {{"state", "idle"}}, s.idle);
        w.Sample("orvex_redis_pool_connections", {{"state", "in_use"}}, s.open - s.idle);
        w.Family("orvex_redis_pool_size", "Most pooled Redis connections open at once.", Type::kGauge);
        w.Sample("orvex_redis_pool_size", {}, s.size);
        w.Family("orvex_redis_pool_dials_total", "Pooled Redis connections opened.", Type::kCounter);
        w.Sample("orvex_redis_pool_dials_total", {}, s.dials);
        w.Family("orvex_redis_pipes",
                 "Per-thread pipelined Redis connections (the limiter's), by whether one is connected now.",
                 Type::kGauge);
        w.Sample("orvex_redis_pipes", {{"state", "connected"}}, s.pipes_connected);
        // Derived like the idle split above: with 8 pipes of which 6 are connected, this writes 2.
        w.Sample("orvex_redis_pipes", {{"state", "disconnected"}}, s.pipes - s.pipes_connected);
        w.Family("orvex_redis_command_errors_total",
                 "Redis commands that ended in an error (error replies included), by connection kind.", Type::kCounter);
        w.Sample("orvex_redis_command_errors_total", {{"via", "pool"}}, s.pool_errors);
        w.Sample("orvex_redis_command_errors_total", {{"via", "pipe"}}, s.pipe_errors);
        w.Family("orvex_redis_dial_breaker_open", "1 while repeated dial failures keep the client from dialing.",
                 Type::kGauge);
        w.Sample("orvex_redis_dial_breaker_open", {}, int64_t(s.breaker_open ? 1 : 0));
        w.Family("orvex_redis_pipe_io_total",
                 "Writes, and reads that got bytes, on the pipelined Redis connections: commands per write is "
                 "orvex_redis_pipe_commands_total over the writes.",
                 Type::kCounter);
        // Dividing the commands counter by this one shows how well pipelining batches: 600
        // commands over 200 writes is 3 commands per write.
        w.Sample("orvex_redis_pipe_io_total", {{"op", "write"}}, s.pipe_writes);
        w.Sample("orvex_redis_pipe_io_total", {{"op", "read"}}, s.pipe_reads);
        w.Family("orvex_redis_pipe_commands_total", "Commands written on the pipelined Redis connections.",
                 Type::kCounter);
        w.Sample("orvex_redis_pipe_commands_total", {}, s.pipe_commands);
      });
}

// The function is moved into the callback, which then owns it, and is called once per scrape. It
// must not be empty, since calling an empty std::function throws; the constructor tests it first.
void AddConnectionsCollector(metrics::Registry& reg, std::function<int64_t()> connections) {
  reg.AddCollector({"orvex_http_open_connections"}, [connections = std::move(connections)](Writer& w) {
    w.Family("orvex_http_open_connections", "Open connections of the API listener.", Type::kGauge);
    w.Sample("orvex_http_open_connections", {}, connections());
  });
}

// Same shape as the connections collector, but declared a counter, so the function must return a
// running total: Prometheus takes a drop in a counter for a restart.
void AddRefusedCollector(metrics::Registry& reg, std::function<int64_t()> refused) {
  reg.AddCollector({"orvex_http_refused_connections_total"}, [refused = std::move(refused)](Writer& w) {
    w.Family("orvex_http_refused_connections_total",
             "Connections the API listener closed at accept: their address held server.maxConnsPerClient.",
             Type::kCounter);
    w.Sample("orvex_http_refused_connections_total", {}, refused());
  });
}

// Reads counters reached through a free function, so it needs no entry in Sources and is
// registered unconditionally.
void AddLimiterCollector(metrics::Registry& reg) {
  reg.AddCollector({"orvex_ratelimit_decisions_total"}, [](Writer& w) {
    const auto& m = middleware::RateLimitMetrics();
    w.Family("orvex_ratelimit_decisions_total",
             "Rate limiter outcomes: passed, refused (429), redis_error and invalid_count (both 500).", Type::kCounter);
    w.Sample("orvex_ratelimit_decisions_total", {{"outcome", "passed"}}, m.passed.Value());
    w.Sample("orvex_ratelimit_decisions_total", {{"outcome", "refused"}}, m.refused.Value());
    w.Sample("orvex_ratelimit_decisions_total", {{"outcome", "redis_error"}}, m.redis_error.Value());
    w.Sample("orvex_ratelimit_decisions_total", {{"outcome", "invalid_count"}}, m.invalid_count.Value());
  });
  // Calls can be fewer than decisions, since one call may count several queued requests: 5
  // requests settled by one call add 5 to the outcomes and 1 here.
  reg.AddCollector({"orvex_ratelimit_script_calls_total"}, [](Writer& w) {
    w.Family("orvex_ratelimit_script_calls_total",
             "Limiter script calls sent to Redis; one call counts every request of a client queued behind it.",
             Type::kCounter);
    w.Sample("orvex_ratelimit_script_calls_total", {}, middleware::RateLimitMetrics().calls.Value());
  });
}

// The information sits in the labels; the constant 1 lets a query join them onto other series by
// multiplication.
void AddBuildInfo(metrics::Registry& reg) {
  reg.AddCollector({"orvex_build_info"}, [](Writer& w) {
    w.Family("orvex_build_info", "The version and commit the server was built from; always 1.", Type::kGauge);
    w.Sample("orvex_build_info", {{"commit", kBuildCommit}, {"version", kBuildVersion}}, int64_t(1));
  });
}

// The order here is the order of the verdict's results. The lambdas copy the pointers they need
// rather than refer to src, which is gone once this function returns while the probes keep running
// on their own threads.
std::vector<Readiness::Probe> Probes(Sources src) {
  std::vector<Readiness::Probe> checks;
  if (src.db != nullptr) checks.push_back({"database", [db = src.db] { return db->Ping(); }});
  // On a cluster the pool skips a failed node, so the ping above passes while any node is usable;
  // each node's own state is shown beside it without deciding the verdict.
  if (src.db != nullptr && src.db->Clustered()) {
    // The node list is read once, at construction. Each probe keeps its index and the address in
    // its name, so both rely on the pool keeping its nodes in the same order.
    const auto nodes = src.db->GetStats().nodes;
    for (size_t i = 0; i < nodes.size(); ++i) {
      // The trailing true marks the probe advisory: its failure is listed in the answer but cannot
      // turn the verdict to not ready.
      checks.push_back({"database node " + nodes[i].addr, [db = src.db, i] { return db->NodeHealth(i); }, true});
    }
  }
  if (src.redis != nullptr) {
    checks.push_back({"redis", [redis = src.redis]() -> errors::Status {
                        // Blocking is fine here because Readiness runs each probe on its own
                        // thread. Only the error matters; the content of a successful reply is not
                        // looked at.
                        auto r = redis->DoBlocking({"ping"});
                        if (!r) return std::unexpected(r.error());
                        return {};
                      }});
  }
  return checks;
}

constexpr std::string_view kText = "text/plain; charset=utf-8";

}  // namespace

// Probes gets its own copy of src before the body moves the two functions out of it. The API
// routes must already be registered, because http_ takes their patterns here. The probe threads
// start here too, but they wait until the first Check asks for a round.
Operations::Operations(const web::Router& api, Sources src, Readiness::Options readiness)
    : http_(api), readiness_(std::make_unique<Readiness>(Probes(src), readiness)) {
  http_.Register(registry_);
  if (src.connections) AddConnectionsCollector(registry_, std::move(src.connections));
  if (src.refused) AddRefusedCollector(registry_, std::move(src.refused));
  AddLimiterCollector(registry_);
  // A source that is null or empty is skipped, so its families are absent from the scrape instead
  // of reading zero.
  if (src.db != nullptr) AddDatabaseCollector(registry_, src.db);
  if (src.redis != nullptr) AddRedisCollector(registry_, src.redis);
  registry_.Add("orvex_bcrypt_duration_seconds", "Time to compute one bcrypt hash, by operation (hash, verify).",
                crypto::BcryptSeconds());
  metrics::AddProcessCollector(registry_);
  AddBuildInfo(registry_);
  // What the balancer was last told, so that alerting sees it without probing again (a scrape
  // never waits for the storage servers).
  registry_.AddCollector({"orvex_readiness_ready"}, [this](Writer& w) {
    // Draining overrides the stored verdict: with a last answer of 1 and the drain begun, this
    // gives 0 even if no readiness request has come since.
    int ready = draining_.load(std::memory_order_relaxed) ? 0 : last_ready_.load(std::memory_order_relaxed);
    // Still -1 before the first verdict. Writing nothing keeps "never asked" distinct from "not
    // ready", so a fresh start does not look like a failure.
    if (ready < 0) return;
    w.Family("orvex_readiness_ready",
             "1 when the last GET /readyz answered ready, 0 when it did not or the server drains.", Type::kGauge);
    w.Sample("orvex_readiness_ready", {}, int64_t(ready));
  });
}

// Destroying readiness_ may block for up to its time limit while running probes finish.
Operations::~Operations() = default;

std::string Operations::Scrape() const { return registry_.Scrape(); }

web::Task<void> Operations::Serve(web::Context& c) const {
  const std::string_view path = c.Path();
  // The path is tested before the method, so a POST to an unknown path gets 404 and a POST to
  // /livez gets 405 with the Allow header.
  if (path != "/livez" && path != "/readyz" && path != "/metrics") {
    c.Data(404, kText, "404 page not found\n");
    co_return;
  }
  if (c.Method() != "GET" && c.Method() != "HEAD") {
    c.SetHeader("Allow", "GET, HEAD");
    c.Data(405, kText, "405 method not allowed\n");
    co_return;
  }
  // Answered before the drain check and without touching storage, so neither a drain nor an outage
  // makes the process look dead.
  if (path == "/livez") {
    c.JSON(200, json::Object{{"status", "ok"}});
    co_return;
  }
  // Both run apart from the request work: during a database outage every blocking thread may
  // wait for a connection, and that is exactly when these must answer.
  if (path == "/metrics") {
    std::string text;
    // The lambda writes to text by reference; the suspended coroutine's frame keeps it alive until
    // the scrape is done.
    co_await async::RunMonitoring([&] { text = Scrape(); });
    c.Data(200, metrics::kContentType, std::move(text));
    co_return;
  }
  // A balancer must stop sending from the first moment of a drain, before the listener closes.
  if (draining_.load(std::memory_order_relaxed)) {
    // Returns without probing and leaves last_ready_ as it was; the gauge reads the drain flag
    // itself.
    c.JSON(503, json::Object{{"status", "draining"}});
    co_return;
  }
  Readiness::Verdict v;
  // Check may block for up to the time limit, or return a cached verdict at once.
  co_await async::RunMonitoring([&] { v = readiness_->Check(); });
  last_ready_.store(v.ready ? 1 : 0, std::memory_order_relaxed);
  json::Object checks;
  // The probe's name becomes the key, so names have to be distinct; the address in each node's
  // name sees to that.
  for (auto& [name, result] : v.results) checks[name] = result;
  // The status code follows the verdict alone: with the pool's ping "ok" and one node refusing
  // connections, the answer is 200 with that node's error among the checks.
  c.JSON(v.ready ? 200 : 503, json::Object{{"checks", std::move(checks)}, {"status", v.ready ? "ok" : "unavailable"}});
}

}  // namespace orvex::ops
