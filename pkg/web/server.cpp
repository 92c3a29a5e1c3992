// The only translation unit that includes Beast: HTTP/1.1 framing, connection handling, time
// limits and the drain. Routing and answers are the router's.
#include "pkg/web/server.hpp"

#include <netdb.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "pkg/json/value.hpp"
#include "pkg/text/ascii.hpp"
#include "pkg/web/context_levers.hpp"
#include "pkg/web/debug.hpp"

namespace orvex::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using namespace std::chrono_literals;

// How much of an unread request body is swallowed after an error answer, so that closing does
// not reset the connection before the client has read the answer.
constexpr size_t kDrainLimit = 4 << 20;
constexpr auto kDrainIdle = 500ms;
// Largest answer buffer a connection keeps for its next answer.
constexpr size_t kKeepBuffer = 16 << 10;

constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[size_t(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[size_t(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[size_t(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

bool ValidHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!IsTokenChar(c)) return false;
  return true;
}

// A response header value must not break the framing (CR, LF, NUL).
bool ValidHeaderValue(std::string_view v) {
  for (char ch : v)
    if (ch == '\r' || ch == '\n' || ch == '\0') return false;
  return true;
}

// The Date value changes once a second: formatted then, per thread, not per answer.
std::string_view HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local char buf[40];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = n > 0 ? size_t(n) : 0;
    cached = now;
  }
  return {buf, len};
}

void AppendNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Only one lone "chunked" coding in HTTP/1.1 frames a body here. Anything else (chunked not
// last, other or unknown codings, Transfer-Encoding in HTTP/1.0) leaves the body length open to
// a different reading by a proxy in front, which is how requests get smuggled.
bool FramingIsClear(const http::request_parser<http::string_body>& p) {
  const auto& m = p.get();
  if (m.count(http::field::transfer_encoding) == 0) return true;
  if (m.version() < 11 || m.count(http::field::transfer_encoding) != 1 || !p.chunked()) return false;
  std::string_view te = m[http::field::transfer_encoding];
  while (!te.empty() && (te.front() == ' ' || te.front() == '\t')) te.remove_prefix(1);
  while (!te.empty() && (te.back() == ' ' || te.back() == '\t')) te.remove_suffix(1);
  return text::EqualFoldASCII(te, "chunked");
}

// The whole answer in one buffer, so that it goes out in one write; `out` is reused.
void Serialize(std::string& out, const Response& resp, bool head, bool keep_alive, unsigned version) {
  int status = resp.status;
  if (status < 100 || status > 999) status = 500;
  std::string_view reason = http::obsolete_reason(http::int_to_status(unsigned(status)));
  if (http::int_to_status(unsigned(status)) == http::status::unknown) reason = "Unknown";
  out.clear();
  out.reserve(256 + resp.body.size());
  out += "HTTP/1.1 ";
  AppendNumber(out, unsigned(status));
  out += ' ';
  out += reason;
  out += "\r\n";
  bool has_date = false;
  for (const auto& h : resp.headers) {
    if (!ValidHeaderName(h.name) || !ValidHeaderValue(h.value)) continue;
    // Framing is the server's own business.
    if (text::EqualFoldASCII(h.name, "Content-Length") || text::EqualFoldASCII(h.name, "Transfer-Encoding") ||
        text::EqualFoldASCII(h.name, "Connection"))
      continue;
    if (text::EqualFoldASCII(h.name, "Date")) has_date = true;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  bool body = BodyAllowed(status);
  if (body) {
    out += "Content-Length: ";
    AppendNumber(out, resp.body.size());
    out += "\r\n";
  }
  if (!keep_alive)
    out += "Connection: close\r\n";
  else if (version == 10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (body && !head) out += resp.body;
}

std::string Serialize(const Response& resp, bool head, bool keep_alive, unsigned version) {
  std::string out;
  Serialize(out, resp, head, keep_alive, version);
  return out;
}

Response PlainAnswer(int status, std::string text) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(text);
  r.written = true;
  return r;
}

Response TooLarge(const ServerLimits& limits) {
  Response r;
  r.status = 413;
  r.headers.push_back({"Content-Type", limits.too_large_type});
  r.body = limits.too_large_body;
  r.written = true;
  return r;
}

std::string PeerText(const tcp::socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

bool Quiet(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == http::error::partial_message ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected || ec == asio::error::bad_descriptor;
}

using Parser = http::request_parser<http::string_body>;
using Clock = std::chrono::steady_clock;

// Follows a chunked body ahead of the parser, which holds a chunk line or the trailer section in
// memory whole until it ends: a client could otherwise grow either without bound. The parser
// still judges the syntax; where it would refuse, this one stops following.
class ChunkBounds {
 public:
  enum class Crossed { kNone, kLine, kTrailer };

  ChunkBounds(size_t line_limit, size_t trailer_limit) : line_limit_(line_limit), trailer_limit_(trailer_limit) {}

  // Reads the body's next bytes; returns how many of them come before a bound is crossed (all of
  // them when none is), and which bound.
  size_t Scan(std::string_view in, Crossed& crossed) {
    crossed = Crossed::kNone;
    size_t i = 0;
    while (i < in.size() && state_ != State::kDone) {
      char c = in[i];
      switch (state_) {
        case State::kLine:
          if (c == '\r') {
            state_ = State::kLineEnd;
            break;
          }
          if (++line_ > line_limit_) {
            crossed = Crossed::kLine;
            return i;
          }
          if (digits_) {
            int d = Hex(c);
            if (d < 0) {
              digits_ = false;
            } else if (size_ > (UINT64_MAX >> 4)) {
              state_ = State::kDone;  // the parser refuses the size
            } else {
              size_ = size_ * 16 + uint64_t(d);
              has_size_ = true;
            }
          }
          break;
        case State::kLineEnd:
          if (c != '\n' || !has_size_) {
            state_ = State::kDone;
          } else if (size_ == 0) {
            state_ = State::kTrailer;
          } else {
            state_ = State::kData;
          }
          break;
        case State::kData: {
          size_t take = size_t(std::min<uint64_t>(size_, in.size() - i));
          size_ -= take;
          i += take;
          if (size_ == 0) state_ = State::kDataCR;
          continue;
        }
        case State::kDataCR:
          state_ = c == '\r' ? State::kDataLF : State::kDone;
          break;
        case State::kDataLF:
          if (c == '\n') {
            state_ = State::kLine;
            line_ = 0;
            digits_ = true;
            has_size_ = false;
          } else {
            state_ = State::kDone;
          }
          break;
        case State::kTrailer:
          if (++trailer_ > trailer_limit_) {
            crossed = Crossed::kTrailer;
            return i;
          }
          if (c == '\n' && prev_ == '\r') {
            if (field_ == 0) state_ = State::kDone;  // the empty line: the request is whole
            field_ = 0;
          } else if (c != '\r') {
            ++field_;
          }
          prev_ = c;
          break;
        case State::kDone:
          break;
      }
      ++i;
    }
    return in.size();
  }

 private:
  enum class State { kLine, kLineEnd, kData, kDataCR, kDataLF, kTrailer, kDone };
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  size_t line_limit_, trailer_limit_;
  State state_ = State::kLine;
  size_t line_ = 0;  // bytes of the chunk line before its CRLF
  bool digits_ = true, has_size_ = false;
  uint64_t size_ = 0;   // of the chunk: while in kData, what is left of it
  size_t trailer_ = 0;  // bytes of the trailer section so far
  size_t field_ = 0;    // of the current trailer line
  char prev_ = 0;
};

// One request's reading: what its bounds need to know of the bytes the parser has taken.
struct Reading {
  size_t header_bytes = 0;
  bool after_lf = false;  // the header block's last byte taken was LF
  std::optional<ChunkBounds> chunks;
  size_t scanned = 0;  // leading bytes of the buffer the chunk bounds have read
  std::optional<Clock::time_point> first_byte;
  Clock::time_point deadline = Clock::time_point::max();
};

// A header line that begins with SP or HTAB continues the previous one (obs-fold): a proxy that
// passes it on may read the header block differently, so it is refused rather than joined.
bool HasFold(std::string_view taken, bool& after_lf) {
  bool found = false;
  for (char c : taken) {
    if (after_lf && (c == ' ' || c == '\t')) found = true;
    after_lf = c == '\n';
  }
  return found;
}

// Gives the parser what the buffer holds, as http::async_read_some does, with the header block
// and the chunked framing checked first. Refusals come as the parser's own errors: a fold or a
// long chunk line as bad_field and bad_chunk (400), a long trailer as header_limit (431).
boost::system::error_code Feed(beast::flat_buffer& buf, Parser& parser, Reading& r, const ServerLimits& limits) {
  boost::system::error_code ec;
  const char* data = static_cast<const char*>(buf.data().data());
  size_t avail = buf.size();
  const bool header = !parser.is_header_done();
  ChunkBounds::Crossed crossed = ChunkBounds::Crossed::kNone;
  if (!header && parser.chunked()) {
    if (!r.chunks) {
      size_t left = limits.header > r.header_bytes ? limits.header - r.header_bytes : 0;
      r.chunks.emplace(limits.chunk_line, left);
      r.scanned = 0;
    }
    if (r.scanned < avail) {
      size_t ok = r.chunks->Scan(std::string_view(data + r.scanned, avail - r.scanned), crossed);
      r.scanned += ok;
      if (crossed != ChunkBounds::Crossed::kNone) avail = r.scanned;
    } else if (r.scanned > avail) {
      r.scanned = avail;
    }
  }
  size_t used = parser.put(asio::buffer(data, avail), ec);
  if (header) {
    r.header_bytes += used;
    if (HasFold(std::string_view(data, used), r.after_lf) && (!ec || ec == http::error::need_more))
      ec = http::error::bad_field;
  }
  buf.consume(used);
  r.scanned = r.scanned > used ? r.scanned - used : 0;
  if (crossed != ChunkBounds::Crossed::kNone && ec == http::error::need_more && !parser.is_done())
    ec = crossed == ChunkBounds::Crossed::kLine ? http::error::bad_chunk : http::error::header_limit;
  return ec;
}

// http::async_read_some over Feed: reads until the parser has made progress or failed. The time
// limit is set once for the call, as there, but never beyond the request's deadline, which
// starts with its first byte.
asio::awaitable<boost::system::error_code> ReadSome(beast::tcp_stream& stream, beast::flat_buffer& buf, Parser& parser,
                                                    Reading& r, const ServerLimits& limits,
                                                    std::chrono::milliseconds idle) {
  auto now = Clock::now();
  if (!r.first_byte && buf.size() > 0) {
    r.first_byte = now;
    r.deadline = now + limits.request;
  }
  auto expiry = now + idle;
  stream.expires_at(std::min(expiry, r.deadline));
  for (;;) {
    if (buf.size() > 0) {
      auto ec = Feed(buf, parser, r, limits);
      if (ec != http::error::need_more) co_return ec;
    }
    size_t size = beast::read_size(buf, 65536);
    if (size == 0) co_return http::error::buffer_overflow;
    auto [ec, n] = co_await stream.async_read_some(buf.prepare(size), asio::as_tuple(asio::use_awaitable));
    buf.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      boost::system::error_code eec;
      parser.put_eof(eec);
      co_return eec;
    }
    if (ec) co_return ec;
    if (!r.first_byte && n > 0) {
      r.first_byte = Clock::now();
      r.deadline = *r.first_byte + limits.request;
      if (r.deadline < expiry) stream.expires_at(r.deadline);
    }
  }
}

// A connection while it is served; lives in its session's frame.
struct Live {
  beast::tcp_stream* stream;
  beast::flat_buffer* buf;  // read and not parsed yet
  const Parser* parser;     // the current request's
  bool kept = false;        // answered a request and waits for the next: only then is it idle
};

// One I/O thread's context and the connections it serves.
struct Shard {
  // Declared before ctx so that it outlives it: destroying ctx destroys suspended sessions,
  // and each takes itself out of this set.
  std::unordered_set<Live*> live;  // touched only on ctx's thread
  asio::io_context ctx{1};
};

}  // namespace

struct Server::Impl {
  const Router& router;
  ServerLimits limits;
  // One single-threaded context per I/O thread: a connection stays on one thread, so its
  // steps, timers and socket need no strand and the threads share no scheduler lock.
  // Guards workers, started, stopped, runner and on_idle.
  std::mutex mu;
  // Declared before `first` so that they outlive it: a pending accept in first holds a socket
  // that belongs to one of them, and destroying first's context destroys that socket.
  std::vector<std::unique_ptr<Shard>> workers;  // besides first
  // The acceptor's shard; it also runs sessions, as the first of the I/O contexts.
  Shard first;
  tcp::acceptor acceptor{first.ctx};
  asio::steady_timer* accept_backoff = nullptr;  // Accept's, while it runs; on first's thread
  bool started = false;
  bool stopped = false;
  std::thread runner;  // Start's
  size_t next_worker = 0;

  // ListenAlso's: on first's context, so declared after it (destroyed before it).
  tcp::acceptor also_acceptor{first.ctx};
  Step also_handler;

  // The drain: once it begins, no connection is kept alive.
  std::atomic<bool> draining{false};
  std::atomic<bool> accept_ended{false};
  std::atomic<size_t> sessions{0};
  std::atomic<bool> idle_told{false};
  std::function<void()> on_idle;

  OwnAnswerHook own_answer;  // set before serving
  // Open connections per peer address, with limits.conns_per_client; on first's thread.
  std::unordered_map<std::string, size_t> per_client;
  std::atomic<size_t> refused{0};

  Impl(const Router& r, ServerLimits l) : router(r), limits(l) {}

  Shard& NextShard() {
    size_t n = workers.size() + 1;
    size_t i = next_worker++ % n;
    return i == 0 ? first : *workers[i - 1];
  }

  asio::awaitable<void> Accept();
  asio::awaitable<void> AcceptAlso();
  // `also`: a connection of the second listener, answered by also_handler and left out of the
  // drain.
  asio::awaitable<void> Session(tcp::socket sock, Shard& shard, bool also);
  // `client`: the peer address counted in per_client, empty when none is.
  asio::awaitable<void> Serve(tcp::socket sock, Shard& shard, bool also, std::string client);
  asio::awaitable<void> CloseAfterError(beast::tcp_stream& stream, const Response& answer);
  // Tells own_answer of an answer given below the router, then closes after it.
  asio::awaitable<void> Refuse(beast::tcp_stream& stream, Response answer, const Parser& parser, const Reading& reading,
                               const std::string& peer, Context& ctx, bool also);
  // On first's thread: counts sock's peer in per_client and names it in `client`, or false when
  // the peer holds its limit already.
  bool Admit(const tcp::socket& sock, std::string& client);
  void Spawn(tcp::socket sock, Shard& target);
  void CloseIdle(Shard& shard);
  void MaybeIdle();
};

asio::awaitable<void> Server::Impl::Accept() {
  auto backoff = 0ms;
  asio::steady_timer timer(first.ctx);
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
    asio::co_spawn(target.ctx, Serve(std::move(sock), target, true, {}), asio::detached);
  }
}

// Runs on shard's thread. A connection that has sent nothing of a next request is closed; one
// with any byte of a request (parsed, read, or still in the kernel) is served like a request in
// flight.
void Server::Impl::CloseIdle(Shard& shard) {
  for (Live* l : shard.live) {
    if (!l->kept || l->parser->got_some() || l->buf->size() > 0) continue;
    boost::system::error_code ec;
    if (l->stream->socket().available(ec) == 0 || ec) l->stream->cancel();
  }
}

void Server::Impl::MaybeIdle() {
  if (!draining || !accept_ended || sessions.load() != 0 || idle_told.exchange(true)) return;
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    fn = std::move(on_idle);
  }
  if (fn) fn();
}

asio::awaitable<void> Server::Impl::CloseAfterError(beast::tcp_stream& stream, const Response& answer) {
  std::string out = Serialize(answer, false, false, 11);
  stream.expires_after(limits.write);
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return;
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Read what the client still sends until it closes, within bounds.
  size_t drained = 0;
  char scratch[16384];
  while (drained < kDrainLimit) {
    stream.expires_after(kDrainIdle);
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    drained += n;
  }
}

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
  if (!client.empty())
    asio::post(first.ctx, [this, client = std::move(client)] {
      auto it = per_client.find(client);
      if (it != per_client.end() && --it->second == 0) per_client.erase(it);
    });
  if (!also && sessions.fetch_sub(1) == 1) MaybeIdle();
}

asio::awaitable<void> Server::Impl::Refuse(beast::tcp_stream& stream, Response answer, const Parser& parser,
                                           const Reading& reading, const std::string& peer, Context& ctx, bool also) {
  if (own_answer && !also) {
    const auto& m = parser.get();
    Request req = ContextLevers::TakeRequest(ctx);
    req.headers.clear();
    req.body.clear();
    req.peer.assign(peer);
    // The request line is read whole or not at all; the fields read so far come with it.
    if (!m.method_string().empty()) {
      req.method.assign(m.method_string());
      req.target.assign(m.target());
      req.version = m.version();
      for (const auto& f : m) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    } else {
      req.method = "-";
      req.target.clear();
    }
    if (!SplitTarget(req)) {
      req.path = "-";
      req.raw_query.clear();
    }
    ContextLevers::Reset(ctx, std::move(req), &router);
    ContextLevers::MutableResp(ctx) = answer;
    auto took = reading.first_byte ? Clock::now() - *reading.first_byte : Clock::duration::zero();
    try {
      own_answer(ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
    } catch (...) {
    }
  }
  co_await CloseAfterError(stream, answer);
}

asio::awaitable<void> Server::Impl::Session(tcp::socket sock, Shard& shard, bool also) {
  boost::system::error_code opt_ec;
  sock.set_option(tcp::no_delay(true), opt_ec);
  std::string peer = PeerText(sock);
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  Live live{&stream, &buf, nullptr};
  if (!also) shard.live.insert(&live);
  struct Unlist {
    Shard& shard;
    Live* live;
    ~Unlist() { shard.live.erase(live); }
  } unlist{shard, &live};
  Context ctx;  // reused for every request of this connection
  ContextLevers::SetOnServerThread(ctx, true);
  std::string out;  // the answer's bytes, likewise
  bool first = true;

  for (;;) {
    Parser parser;
    live.parser = &parser;
    parser.header_limit(std::uint32_t(limits.header));
    parser.body_limit(limits.body);
    Reading reading;
    boost::system::error_code ec;

    if (!first) live.kept = true;
    // A new connection's first request may still be on its way: only a kept one is idle.
    if (buf.size() == 0 && !also && draining && !first) {
      // Nothing of a next request has arrived: the connection is not kept.
      boost::system::error_code aec;
      if (stream.socket().available(aec) == 0 || aec) co_return;
    }
    bool started = buf.size() > 0 || first;
    first = false;
    while (!parser.is_header_done()) {
      ec = co_await ReadSome(stream, buf, parser, reading, limits, started ? limits.read_idle : limits.keep_alive_idle);
      if (ec) break;
      started = true;
    }
    if (!ec && !FramingIsClear(parser)) {
      co_await Refuse(stream, PlainAnswer(400, "400 Bad Request"), parser, reading, peer, ctx, also);
      co_return;
    }
    if (!ec && !parser.is_done()) {
      auto& m = parser.get();
      if (m.version() >= 11 && text::EqualFoldASCII(m[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.expires_after(limits.write);
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                                    asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      while (!parser.is_done()) {
        ec = co_await ReadSome(stream, buf, parser, reading, limits, limits.read_idle);
        if (ec) break;
      }
    }
    if (ec) {
      if (ec == http::error::body_limit) {
        co_await Refuse(stream, TooLarge(limits), parser, reading, peer, ctx, also);
      } else if (ec == http::error::header_limit) {
        co_await Refuse(stream, PlainAnswer(431, "431 Request Header Fields Too Large"), parser, reading, peer, ctx,
                        also);
      } else if (!Quiet(ec)) {
        co_await Refuse(stream, PlainAnswer(400, "400 Bad Request"), parser, reading, peer, ctx, also);
      }
      co_return;
    }

    auto& m = parser.get();
    // Filled into the previous request's strings and header list: most requests of a connection
    // look alike, so this mostly copies bytes instead of allocating.
    Request req = ContextLevers::TakeRequest(ctx);
    req.method.assign(m.method_string());
    req.target.assign(m.target());
    req.version = m.version();
    size_t hosts = 0, fields = 0;
    for (const auto& f : m) {
      if (fields < req.headers.size()) {
        req.headers[fields].name.assign(f.name_string());
        req.headers[fields].value.assign(f.value());
      } else {
        req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      }
      ++fields;
      if (f.name() == http::field::host) ++hosts;
    }
    req.headers.resize(fields);
    req.body = std::move(m.body());
    req.peer.assign(peer);
    bool keep_alive = m.keep_alive();
    if ((req.version >= 11 && hosts == 0) || hosts > 1 || !SplitTarget(req)) {
      ContextLevers::Reset(ctx, std::move(req), &router);  // handed back: Refuse reuses its buffers
      co_await Refuse(stream, PlainAnswer(400, "400 Bad Request"), parser, reading, peer, ctx, also);
      co_return;
    }
    bool head = req.method == "HEAD";
    unsigned version = req.version;

    ContextLevers::Reset(ctx, std::move(req), &router);
    try {
      if (also)
        co_await also_handler(ctx);
      else
        co_await router.Dispatch(ctx);
    } catch (...) {
      // Dispatch answers failures of the steps itself; this is the last line of defence.
      auto& r = ContextLevers::MutableResp(ctx);
      if (!r.written) {
        r.status = 500;
        r.body.clear();
        r.written = true;
      }
    }
    if (text::EqualFoldASCII(ctx.ResponseHeader("Connection"), "close") || (!also && draining)) keep_alive = false;

    Serialize(out, ctx.Resp(), head, keep_alive, version);
    stream.expires_after(limits.write);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    // A large answer's buffer is not kept by an idle connection.
    if (out.capacity() > kKeepBuffer) std::string().swap(out);
    if (!keep_alive) {
      boost::system::error_code sec;
      stream.socket().shutdown(tcp::socket::shutdown_send, sec);
      co_return;
    }
  }
}

namespace {

std::string ListenError(const std::string& addr, std::string_view op, const boost::system::error_code& ec) {
  return "listen tcp " + addr + ": " + std::string(op) + ": " + text::LowerASCII(ec.message());
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }

namespace {

// Binds and listens acc (on ctx) on addr ("host:port", ":port", empty port: any).
errors::Status OpenAcceptor(tcp::acceptor& acc, asio::io_context& ctx, const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return errors::Fail("listen tcp: address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  unsigned port = 0;
  if (!port_text.empty()) {
    auto [end, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (pec != std::errc() || end != port_text.data() + port_text.size()) {
      servent se{}, *found = nullptr;
      char sbuf[1024];
      if (getservbyname_r(port_text.c_str(), "tcp", &se, sbuf, sizeof sbuf, &found) != 0 || !found)
        return errors::Fail("listen tcp: lookup tcp/" + port_text + ": unknown port");
      port = ntohs(uint16_t(found->s_port));
    } else if (port > 65535) {
      return errors::Fail("listen tcp: address " + port_text + ": invalid port");
    }
  }

  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), uint16_t(port));
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(ctx);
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
    ec.clear();
  }
  if (ec) return errors::Fail(ListenError(addr, "socket", ec));
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return errors::Fail(ListenError(addr, "bind", ec));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::Fail(ListenError(addr, "listen", ec));
  return {};
}

}  // namespace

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

size_t Server::OpenConnections() const { return impl_->sessions.load(std::memory_order_relaxed); }
size_t Server::RefusedConnections() const { return impl_->refused.load(std::memory_order_relaxed); }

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
  for (auto& t : pool) t.join();
}

void Server::Start(unsigned threads) {
  std::lock_guard lock(impl_->mu);
  if (impl_->started) return;
  impl_->started = true;
  impl_->runner = std::thread([this, threads] { Serve(threads); });
}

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
        im.acceptor.close(ec);
        if (im.accept_backoff) im.accept_backoff->cancel();
        im.CloseIdle(im.first);
        done->set_value();
      });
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
