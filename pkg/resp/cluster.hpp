#pragma once
// Redis Cluster: the slot map and a router over one Client per node. Each command goes to the
// master that owns its key's slot; MOVED moves the slot and sends the command on, ASK sends it
// once to the named node after ASKING. The map is read with CLUSTER SLOTS at start, after
// connection failures and redirects, and at a steady interval. Each node's Client keeps its own
// pool, its own pipelined connections and its own dial breaker.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/resp/commands.hpp"

namespace orvex::resp {

inline constexpr int kClusterSlots = 16384;

// CRC16 (XMODEM) of the key's hash tag, or of the whole key when it has none, modulo 16384. The
// tag is what lies between the first "{" and the first "}" after it, when that is not empty.
uint16_t KeySlot(std::string_view key);

// The argument that decides a command's slot: the first key. None for a command without keys
// (PING, or EVAL/EVALSHA with no keys), which may go to any master.
std::optional<size_t> KeyArgument(const std::vector<std::string>& args);

// A "MOVED <slot> <host:port>" or "ASK <slot> <host:port>" error reply. An address without a host
// (":port") means the host of the node that answered, given as `from_host`.
struct Redirect {
  bool ask = false;
  uint16_t slot = 0;
  std::string addr;
};
std::optional<Redirect> ParseRedirect(std::string_view message, std::string_view from_host);

// One range of the CLUSTER SLOTS reply: its slots, its master and its replicas.
struct SlotRange {
  uint16_t first = 0;
  uint16_t last = 0;
  std::string master;
  std::vector<std::string> replicas;
};
// A node listed without an IP ("") is the node that answered (`from_host`).
errors::Result<std::vector<SlotRange>> ParseSlots(const Reply& reply, std::string_view from_host);

// "host:port" with brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, int64_t port);
// The host of "host:port" ("[v6]:port" without the brackets).
std::string HostOf(std::string_view addr);

struct ClusterOptions {
  Options node;                    // for every node's Client; its addr is ignored
  std::vector<std::string> seeds;  // "host:port", asked for the map in order
  std::chrono::milliseconds refresh_interval = std::chrono::seconds(10);
  // Least time between two reads of the map asked for by failures (the interval's own are not
  // held back), so a storm of failed requests reads it a few times a second at most.
  std::chrono::milliseconds refresh_gap = std::chrono::milliseconds(100);
  int max_redirects = 5;  // MOVED/ASK followed per command
};

class Cluster final : public Commands {
 public:
  // Reads the slot map from the first seed that answers; fails when none does.
  static errors::Result<std::unique_ptr<Cluster>> New(ClusterOptions opt);
  ~Cluster() override;

  boost::asio::awaitable<errors::Result<Reply>> Do(std::vector<std::string> args, Retry retry) override;
  boost::asio::awaitable<errors::Result<Reply>> DoShared(std::vector<std::string> args, Retry retry) override;
  errors::Result<Reply> DoBlocking(std::vector<std::string> args) override;
  errors::Status Close() override;
  PoolStats Stats() override;

  // The address of the master that owns the slot now, "" when none (tests, diagnostics).
  std::string MasterOf(uint16_t slot) const;
  // Reads the map now (blocking); for tests.
  errors::Status RefreshNow();
  // Reads of the map so far.
  int64_t Refreshes() const;

 private:
  struct Impl;
  explicit Cluster(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::resp
