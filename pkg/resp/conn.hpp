#pragma once
// Internal to pkg/resp: one connection's bytes (dial with TLS, write, read, AUTH and SELECT), the
// outcome of one attempt, and the retry loop around attempts that the pool and the pipes share.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.hpp"
#include "pkg/resp/client.hpp"
#include "pkg/resp/reply.hpp"

namespace orvex::resp::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Socket = asio::generic::stream_protocol::socket;

// What went wrong in one attempt; decides retrying and dropping the connection.
enum class Kind {
  kOk,
  kNetwork,  // includes the server closing the connection, and dial errors
  kTimeout,
  kServer,    // an error reply
  kProtocol,  // an unparsable reply
  kPool,      // pool wait time-out
  kClosed,
  kStopped,  // no dial: the breaker is open
};

struct Outcome {
  Kind kind = Kind::kOk;
  Reply reply;
  std::optional<errors::Error> err;
  // The command may have reached the server, and no reply tells whether it ran.
  bool maybe_run = false;
};

inline Outcome Failure(Kind k, errors::Error e) { return Outcome{k, {}, std::move(e)}; }

bool Retryable(const Outcome& o, Retry retry);

// The retry loop of a command: attempts until one succeeds, a failure may not be retried, or
// max_retries retries are spent, with a RetryPause before each retry. `closed()` is checked
// before each attempt; `attempt()` makes one.
template <class Closed, class Attempt>
asio::awaitable<errors::Result<Reply>> WithRetries(asio::any_io_executor ex, const Options& opt, std::mt19937_64& rng,
                                                   Retry retry, Closed closed, Attempt attempt) {
  try {
    for (int n = 0;; ++n) {
      if (n > 0) {
        asio::steady_timer pause(ex);
        pause.expires_after(RetryPause(opt, n, std::uniform_real_distribution<double>(0.0, 1.0)(rng)));
        error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (closed()) co_return errors::Fail(ErrClosed());
      Outcome o = co_await attempt();
      if (o.kind == Kind::kOk) co_return std::move(o.reply);
      if (!Retryable(o, retry) || n >= opt.max_retries) co_return errors::Fail(*o.err);
    }
  } catch (const std::exception& e) {
    co_return errors::Fail(std::string("redis: ") + e.what());
  }
}

// The TLS settings of one client, shared by all its connections (pooled and pipelined, on any
// thread: OpenSSL makes sessions from one context concurrently).
struct TLSSetup {
  TLSSetup() : ctx(asio::ssl::context::tls_client) {}
  asio::ssl::context ctx;
};

errors::Result<std::shared_ptr<TLSSetup>> MakeTLS(const Options& opt);

struct Conn {
  explicit Conn(const asio::any_io_executor& ex) : sock(ex) {}
  Socket sock;
  // Over sock once the handshake is done; sock's own deadline cancel and close still apply.
  std::unique_ptr<asio::ssl::stream<Socket&>> tls;
  std::string rbuf;
  bool inited = false;
  Clock::time_point used_at = Clock::now();

  // Runs op on the stream the bytes go through.
  template <class Op>
  auto OnStream(Op op) {
    return tls ? op(*tls) : op(sock);
  }
};

// Shared between an operation and its deadline timer, so the timer never touches a finished
// coroutine's frame.
struct Deadline {
  bool done = false;
  bool fired = false;
};

// Arms a timer that cancels the socket's pending operations when it fires first.
std::shared_ptr<Deadline> Arm(asio::steady_timer& t, Conn& c, std::chrono::milliseconds d,
                              asio::ip::tcp::resolver* resolver = nullptr);

errors::Error NetError(std::string_view what, const error_code& ec);

asio::awaitable<Outcome> Dial(const Options& opt, TLSSetup* tls, Conn& c);

// *written gets the bytes handed to the socket, also when the write fails. Over TLS a failed
// write of one record counts 0: that record never arrived whole, so the server read none of it.
asio::awaitable<Outcome> Write(const Options& opt, Conn& c, const std::string& bytes, size_t* written = nullptr);

// Reads one reply; an error reply comes back as kServer with the server's message.
asio::awaitable<Outcome> Read(const Options& opt, Conn& c);

// AUTH and SELECT, written together and answered in one round trip.
asio::awaitable<Outcome> Init(const Options& opt, Conn& c);

// Open and unread-quiet: the server has not closed it or sent anything unasked.
bool Healthy(Conn& c);

// The command's bytes, after ASKING when asked: a cluster node's one-command permission, so both
// go out together on one connection.
std::string Encode(const std::vector<std::string>& args, bool asking);

}  // namespace orvex::resp::detail
