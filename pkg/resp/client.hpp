#pragma once
// An async Redis client with a connection pool, time limits, retries and a dial breaker (one for
// the whole client: its pooled and its shared connections alike). It runs on its own I/O thread;
// Do() may be awaited from a coroutine on any executor and resumes the caller on the caller's own
// executor.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.hpp"
#include "pkg/resp/reply.hpp"

namespace orvex::resp {

using namespace std::chrono_literals;

// Transport security of every connection of a client.
enum class TLSMode {
  kOff,
  kVerify,      // the certificate chain (tls_ca, or the system's store) and the host name are checked
  kSkipVerify,  // encrypted, nothing checked
};

struct Options {
  std::string addr;  // "host:port", or a Unix socket path beginning with "/"
  std::string password;
  std::string username;  // an ACL user: AUTH username password; empty: AUTH password
  int64_t db = 0;
  int64_t pool_size = 0;  // 0: 10 per processor; negative is refused by New()

  TLSMode tls = TLSMode::kOff;  // TCP addresses only
  std::string tls_ca;           // PEM file; empty: the system's store (kVerify only)

  // Fixed behaviour of the client; tests shorten them.
  std::chrono::milliseconds dial_timeout = 5s;
  std::chrono::seconds keepalive = 5min;
  std::chrono::milliseconds read_timeout = 3s;
  std::chrono::milliseconds write_timeout = 3s;
  std::chrono::milliseconds pool_timeout = 4s;
  std::chrono::milliseconds idle_timeout = 5min;
  std::chrono::milliseconds idle_check = 1min;
  int max_retries = 3;
  std::chrono::milliseconds min_backoff = 8ms;
  std::chrono::milliseconds max_backoff = 512ms;
  std::chrono::milliseconds redial_interval = 1s;  // one probe each, while dialing is stopped
};

// GET of a missing key (nil reply) as reported by the cache layer.
const errors::Error& ErrNil();
// Any command after Close().
const errors::Error& ErrClosed();
// No connection slot became free within the pool wait.
const errors::Error& ErrPoolTimeout();

struct PoolStats {
  int64_t open = 0;  // connections open (idle + in use)
  int64_t idle = 0;
  int64_t dials = 0;  // successful dials since start
  int64_t size = 0;   // most pooled connections open at once
  // Shared connections: calling contexts that have one, and how many of them are connected.
  int64_t pipes = 0;
  int64_t pipes_connected = 0;
  // Commands that ended in an error (error replies included), pooled and shared.
  uint64_t pool_errors = 0;
  uint64_t pipe_errors = 0;
  // Shared connections' batching: writes, the commands they carried, reads that got bytes.
  uint64_t pipe_writes = 0;
  uint64_t pipe_commands = 0;
  uint64_t pipe_reads = 0;
  bool breaker_open = false;  // dials stopped after repeated failures
};

// When a failed command is sent again.
enum class Retry {
  // After a network error or a time-out, or one of the server errors that say the server is not
  // ready: a command that the server had already carried out may run twice.
  kDefault,
  // The same, but never once the command may have reached the server and no reply says it did
  // not run (a read time-out, the connection lost after the write): for commands that must not
  // run twice. Dial failures and the not-ready server errors are still retried.
  kOnlyIfNotRun,
};

class Client {
 public:
  static errors::Result<std::unique_ptr<Client>> New(Options opt);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command (args[0] is the name, sent as given) and returns its reply. A server
  // error reply is returned as an error carrying the server's message; a nil reply is a Reply.
  // With `asking`, ASKING goes first on the same connection (a cluster node's permission for the
  // one command after it); its reply is not returned.
  boost::asio::awaitable<errors::Result<Reply>> Do(std::vector<std::string> args, Retry retry = Retry::kDefault,
                                                   bool asking = false);
  // Same, but on one connection per calling context shared by all the commands sent from it:
  // they are written together and answered in order (pipelining), all on the caller's own
  // executor, with no hop to the client's thread. Only for a caller whose executor is a context
  // that one thread alone runs (the web server's I/O threads). These connections lie outside the
  // pool and its size; each is dialed on first use and replaced after a failure, and their failed
  // dials count towards the client's dial breaker like the pool's. While it is open it keeps work
  // pending on the context (its run() does not return) until Close().
  boost::asio::awaitable<errors::Result<Reply>> DoShared(std::vector<std::string> args, Retry retry = Retry::kDefault,
                                                         bool asking = false);
  // Same as Do, blocking the calling thread; never call it on the client's own thread.
  errors::Result<Reply> DoBlocking(std::vector<std::string> args);

  // Closes every connection, idle or in use; later commands fail with ErrClosed().
  errors::Status Close();

  const Options& GetOptions() const;
  PoolStats Stats();  // blocking, for tests and diagnostics

 private:
  struct Impl;  // pool.hpp
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True for an error reply of the server (the error's text is the server's message); false for
// the client's own failures: network, time-outs, the pool, a closed client.
bool IsServerReply(const errors::Error& err);

// Whether New() would take opt's TLS settings (the CA file loads, the address is TCP).
errors::Status CheckTLS(const Options& opt);

// The pause before retry k (1, 2, ...): min_backoff plus u (in [0, 1)) times
// min_backoff·2^k, the whole capped at max_backoff.
std::chrono::nanoseconds RetryPause(const Options& opt, int retry, double u);

// The client's own log: standard error, "redis: <local date time> <file>:<line>: message".
void Warn(std::string_view message, std::source_location loc = std::source_location::current());

}  // namespace orvex::resp
