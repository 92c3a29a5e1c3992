// A connection from its first byte to its close: HTTP/1.1 framing, time limits and the answer's
// bytes. The only translation unit that includes Beast's HTTP parser; routing and answers are the
// router's.
#include <array>
#include <boost/asio/as_tuple.hpp>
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
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "pkg/text/ascii.hpp"
#include "pkg/web/context_levers.hpp"
#include "pkg/web/framing.hpp"
#include "pkg/web/server_impl.hpp"

namespace orvex::web {

namespace beast = boost::beast;
namespace http = beast::http;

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

bool FramingIsClear(const Parser& p) {
  const auto& m = p.get();
  size_t codings = m.count(http::field::transfer_encoding);
  return codings == 0 || web::FramingIsClear(m.version(), codings, p.chunked(), m[http::field::transfer_encoding]);
}

// One request's reading: what its bounds need to know of the bytes the parser has taken.
struct Reading {
  size_t header_bytes = 0;
  bool after_lf = false;  // the header block's last byte taken was LF
  std::optional<ChunkBounds> chunks;
  size_t scanned = 0;  // leading bytes of the buffer the chunk bounds have read
  std::optional<Clock::time_point> first_byte;
  Clock::time_point deadline = Clock::time_point::max();
};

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

// http::async_read_some over Feed, repeated until the header (`whole`: the whole request) is
// read or reading failed. Each round reads until the parser has made progress; its time limit
// is set once for the round, as there, `idle` for the first and limits.read_idle for the rest,
// but never beyond the request's deadline, which starts with its first byte.
asio::awaitable<boost::system::error_code> ReadUntil(beast::tcp_stream& stream, beast::flat_buffer& buf, Parser& parser,
                                                     Reading& r, const ServerLimits& limits, bool whole,
                                                     std::chrono::milliseconds idle) {
  while (!(whole ? parser.is_done() : parser.is_header_done())) {
    auto now = Clock::now();
    if (!r.first_byte && buf.size() > 0) {
      r.first_byte = now;
      r.deadline = now + limits.request;
    }
    auto expiry = now + idle;
    idle = limits.read_idle;
    stream.expires_at(std::min(expiry, r.deadline));
    for (;;) {
      if (buf.size() > 0) {
        auto ec = Feed(buf, parser, r, limits);
        if (!ec) break;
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
        if (eec) co_return eec;
        break;
      }
      if (ec) co_return ec;
      if (!r.first_byte && n > 0) {
        r.first_byte = Clock::now();
        r.deadline = *r.first_byte + limits.request;
        if (r.deadline < expiry) stream.expires_at(r.deadline);
      }
    }
  }
  co_return boost::system::error_code{};
}

}  // namespace

// A connection while it is served; lives in its Connection.
struct Live {
  beast::tcp_stream* stream;
  beast::flat_buffer* buf;  // read and not parsed yet
  const Parser* parser;     // the current request's
  bool kept = false;        // answered a request and waits for the next: only then is it idle
};

namespace {

// What one request's reading leaves for its answer.
struct Exchange {
  bool head = false;
  bool keep_alive = false;
  unsigned version = 11;
};

}  // namespace

// One connection's state and the steps of each request on it, called in turn by
// Server::Impl::Session, the connection's one coroutine: read the header, frame the body, read
// the body, take the request, dispatch it, write the answer. Reading is the one step with a
// coroutine of its own (one for the header, one for the body, each over all its read rounds);
// the others are plain member functions, or hand Session the write's awaitable to await itself,
// so the steps add no coroutine frame to a request.
class Server::Impl::Connection {
 public:
  Connection(Server::Impl& server, tcp::socket sock, Shard& shard, bool also)
      : server_(server),
        limits_(server.limits),
        shard_(shard),
        also_(also),
        peer_(PeerOf(sock)),
        stream_(std::move(sock)) {
    if (!also_) shard_.live.insert(&live_);
    ContextLevers::SetOnServerThread(ctx_, true);
  }
  ~Connection() { shard_.live.erase(&live_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepares for the connection's next request; false when it is to be closed instead (a kept
  // connection in the drain with nothing of a next request).
  bool Begin(Parser& parser) {
    live_.parser = &parser;
    parser.header_limit(std::uint32_t(limits_.header));
    parser.body_limit(limits_.body);
    if (!first_) live_.kept = true;
    // A new connection's first request may still be on its way: only a kept one is idle.
    if (buf_.size() == 0 && !also_ && server_.draining && !first_) {
      // Nothing of a next request has arrived: the connection is not kept.
      boost::system::error_code aec;
      if (stream_.socket().available(aec) == 0 || aec) return false;
    }
    started_ = buf_.size() > 0 || first_;
    first_ = false;
    return true;
  }

  // ---- read the request
  asio::awaitable<boost::system::error_code> ReadHeader(Parser& parser, Reading& reading) {
    return ReadUntil(stream_, buf_, parser, reading, limits_, false,
                     started_ ? limits_.read_idle : limits_.keep_alive_idle);
  }
  asio::awaitable<boost::system::error_code> ReadBody(Parser& parser, Reading& reading) {
    return ReadUntil(stream_, buf_, parser, reading, limits_, true, limits_.read_idle);
  }

  // ---- frame the body
  enum class Framing { kWhole, kRead, kContinue, kRefused };
  // How the body that follows the header is to be read.
  static Framing FrameBody(const Parser& parser) {
    if (!FramingIsClear(parser)) return Framing::kRefused;
    if (parser.is_done()) return Framing::kWhole;
    const auto& m = parser.get();
    if (m.version() >= 11 && text::EqualFoldASCII(m[http::field::expect], "100-continue")) return Framing::kContinue;
    return Framing::kRead;
  }
  auto WriteContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(limits_.write);
    return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                             asio::as_tuple(asio::use_awaitable));
  }
  // The answer to a request that could not be read, if it gets one: a quiet end (the peer left,
  // a time limit) closes without.
  std::optional<Response> UnreadAnswer(const boost::system::error_code& ec) const {
    if (ec == http::error::body_limit) return TooLarge(limits_);
    if (ec == http::error::header_limit) return PlainAnswer(431, "431 Request Header Fields Too Large");
    if (!Quiet(ec)) return PlainAnswer(400, "400 Bad Request");
    return std::nullopt;
  }

  // ---- take the request into the context
  // Moves the parsed request into the context; false when it is refused (no Host or more than
  // one, an unreadable target).
  bool TakeRequest(Parser& parser, Exchange& ex) {
    auto& m = parser.get();
    // Filled into the previous request's strings and header list: most requests of a connection
    // look alike, so this mostly copies bytes instead of allocating.
    Request req = ContextLevers::TakeRequest(ctx_);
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
    req.peer.assign(peer_);
    ex.keep_alive = m.keep_alive();
    if ((req.version >= 11 && hosts == 0) || hosts > 1 || !SplitTarget(req)) {
      ContextLevers::Reset(ctx_, std::move(req), &server_.router);  // handed back: Refuse reuses its buffers
      return false;
    }
    ex.head = req.method == "HEAD";
    ex.version = req.version;
    ContextLevers::Reset(ctx_, std::move(req), &server_.router);
    return true;
  }

  // ---- dispatch
  Task<void> Dispatch() { return also_ ? server_.also_handler(ctx_) : server_.router.Dispatch(ctx_); }
  // Dispatch answers failures of the steps itself; this is the last line of defence.
  void DispatchFailed() {
    auto& r = ContextLevers::MutableResp(ctx_);
    if (!r.written) {
      r.status = 500;
      r.body.clear();
      r.written = true;
    }
  }

  // ---- write the answer
  auto WriteAnswer(Exchange& ex) {
    if (text::EqualFoldASCII(ctx_.ResponseHeader("Connection"), "close") || (!also_ && server_.draining))
      ex.keep_alive = false;
    Serialize(out_, ctx_.Resp(), ex.head, ex.keep_alive, ex.version);
    stream_.expires_after(limits_.write);
    return asio::async_write(stream_, asio::buffer(out_), asio::as_tuple(asio::use_awaitable));
  }
  // After the answer went out; false when the connection ends with it.
  bool Answered(const Exchange& ex) {
    // A large answer's buffer is not kept by an idle connection.
    if (out_.capacity() > kKeepBuffer) std::string().swap(out_);
    if (!ex.keep_alive) {
      boost::system::error_code sec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, sec);
      return false;
    }
    return true;
  }

  // Tells own_answer of an answer given below the router, then closes after it.
  asio::awaitable<void> Refuse(Response answer, const Parser& parser, const Reading& reading) {
    if (server_.own_answer && !also_) {
      const auto& m = parser.get();
      Request req = ContextLevers::TakeRequest(ctx_);
      req.headers.clear();
      req.body.clear();
      req.peer.assign(peer_);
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
      ContextLevers::Reset(ctx_, std::move(req), &server_.router);
      ContextLevers::MutableResp(ctx_) = answer;
      auto took = reading.first_byte ? Clock::now() - *reading.first_byte : Clock::duration::zero();
      try {
        server_.own_answer(ctx_, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
      } catch (...) {
      }
    }
    co_await CloseAfterError(answer);
  }

 private:
  static std::string PeerOf(tcp::socket& sock) {
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    return PeerText(sock);
  }

  asio::awaitable<void> CloseAfterError(const Response& answer) {
    std::string out = Serialize(answer, false, false, 11);
    stream_.expires_after(limits_.write);
    auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Read what the client still sends until it closes, within bounds.
    size_t drained = 0;
    char scratch[16384];
    while (drained < kDrainLimit) {
      stream_.expires_after(kDrainIdle);
      auto [rec, n] = co_await stream_.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      drained += n;
    }
  }

  Server::Impl& server_;
  const ServerLimits& limits_;
  Shard& shard_;
  const bool also_;  // of the second listener: answered by also_handler and left out of the drain
  std::string peer_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  Live live_{&stream_, &buf_, nullptr};
  Context ctx_;      // reused for every request of this connection
  std::string out_;  // the answer's bytes, likewise
  bool first_ = true;
  bool started_ = false;  // some of the next request had arrived when its reading began
};

asio::awaitable<void> Server::Impl::Session(tcp::socket sock, Shard& shard, bool also) {
  Connection c(*this, std::move(sock), shard, also);
  for (;;) {
    Parser parser;
    Reading reading;
    if (!c.Begin(parser)) co_return;

    auto ec = co_await c.ReadHeader(parser, reading);
    if (!ec) {
      switch (Connection::FrameBody(parser)) {
        case Connection::Framing::kRefused:
          co_await c.Refuse(PlainAnswer(400, "400 Bad Request"), parser, reading);
          co_return;
        case Connection::Framing::kContinue:
          if (auto [wec, wn] = co_await c.WriteContinue(); wec) co_return;
          [[fallthrough]];
        case Connection::Framing::kRead:
          ec = co_await c.ReadBody(parser, reading);
          break;
        case Connection::Framing::kWhole:
          break;
      }
    }
    if (ec) {
      if (auto answer = c.UnreadAnswer(ec)) co_await c.Refuse(std::move(*answer), parser, reading);
      co_return;
    }

    Exchange ex;
    if (!c.TakeRequest(parser, ex)) {
      co_await c.Refuse(PlainAnswer(400, "400 Bad Request"), parser, reading);
      co_return;
    }
    try {
      co_await c.Dispatch();
    } catch (...) {
      c.DispatchFailed();
    }
    auto [wec, wn] = co_await c.WriteAnswer(ex);
    if (wec || !c.Answered(ex)) co_return;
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

}  // namespace orvex::web
