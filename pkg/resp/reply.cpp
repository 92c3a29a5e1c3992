/*
 * Turns RESP2 bytes into Reply trees and argument lists into command bytes. ParseReply runs a
 * Parser over the front of the buffer: it reads a type byte, then a line, and for an array calls
 * itself once per element. No state survives a call, so a reply cut short is parsed again from its
 * first byte when more has arrived. Any status but kOk ends the whole parse at once, through all
 * levels of nesting.
 */
#include "pkg/resp/reply.hpp"

#include <charconv>
#include <limits>

namespace orvex::resp {

namespace {

struct Parser {
  std::string_view buf;
  size_t pos = 0;
  std::string error;

  // Returns the line after pos (without CR LF) or nullopt-like flag via ok.
  ParseStatus Line(std::string_view& line) {
    size_t end = buf.find("\r\n", pos);
    if (end == std::string_view::npos) {
      // The limit holds for an unfinished line too, or a peer that never sends CR LF would make
      // the caller buffer without end.
      if (buf.size() - pos > kMaxLineLength) return Fail("line too long");
      return ParseStatus::kIncomplete;
    }
    if (end - pos > kMaxLineLength) return Fail("line too long");
    line = buf.substr(pos, end - pos);
    pos = end + 2;
    return ParseStatus::kOk;
  }

  ParseStatus Fail(std::string text) {
    error = std::move(text);
    return ParseStatus::kProtocolError;
  }

  // Strict decimal: optional '-', digits, nothing else.
  static bool Int(std::string_view s, int64_t& v) {
    if (s.empty() || s[0] == '+') return false;
    // from_chars stops at the first character that doesn't fit and reports overflow in ec, so p
    // must also reach the end: "12a" leaves p at the a and fails.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && !(s[0] == '-' && s.size() == 1);
  }

  ParseStatus Parse(Reply& out, int depth) {
    if (depth > kMaxDepth) return Fail("reply nested too deeply");
    if (pos >= buf.size()) return ParseStatus::kIncomplete;
    char kind = buf[pos++];
    std::string_view line;
    if (auto st = Line(line); st != ParseStatus::kOk) return st;
    switch (kind) {
      case '+':
        out.type = Type::kStatus;
        out.str.assign(line);
        return ParseStatus::kOk;
      case '-':
        // A server error is a well-formed reply, so parsing it succeeds.
        out.type = Type::kError;
        out.str.assign(line);
        return ParseStatus::kOk;
      case ':':
        out.type = Type::kInteger;
        if (!Int(line, out.integer)) return Fail("bad integer reply");
        return ParseStatus::kOk;
      case '$': {
        int64_t n;
        if (!Int(line, n) || n < -1 || n > kMaxBulkLength) return Fail("bad bulk length");
        if (n == -1) {
          out.type = Type::kNil;
          return ParseStatus::kOk;
        }
        size_t len = size_t(n);
        // pos never passes the end, so the subtraction can't wrap. For "$2\r\nhi\r\n" pos is 4
        // here and len + 2 is 4, so the 8 bytes are just enough.
        if (buf.size() - pos < len + 2) return ParseStatus::kIncomplete;
        if (buf.substr(pos + len, 2) != "\r\n") return Fail("bulk not terminated by CRLF");
        out.type = Type::kBulk;
        out.str.assign(buf.substr(pos, len));
        pos += len + 2;
        return ParseStatus::kOk;
      }
      case '*': {
        int64_t n;
        if (!Int(line, n) || n < -1 || n > std::numeric_limits<int32_t>::max()) return Fail("bad array length");
        if (n == -1) {
          out.type = Type::kNilArray;
          return ParseStatus::kOk;
        }
        out.type = Type::kArray;
        out.elements.clear();
        // No reserve from the announced count: the peer's number is not trusted.
        for (int64_t i = 0; i < n; ++i) {
          Reply& e = out.elements.emplace_back();
          if (auto st = Parse(e, depth + 1); st != ParseStatus::kOk) return st;
        }
        return ParseStatus::kOk;
      }
      default:
        // The cast keeps bytes from 0x80 up from giving a negative index where char is signed.
        return Fail(std::string("unknown reply type byte 0x") + "0123456789abcdef"[(unsigned char)kind >> 4] +
                    "0123456789abcdef"[kind & 15]);
    }
  }
};

}  // namespace

ParseResult ParseReply(std::string_view buf, Reply& out) {
  Parser p{buf, 0, {}};
  out = Reply{};
  ParseResult r;
  r.status = p.Parse(out, 0);
  if (r.status == ParseStatus::kOk) r.consumed = p.pos;
  if (r.status == ParseStatus::kProtocolError) r.error = "redis: protocol error: " + p.error;
  return r;
}

// Appends without clearing, so several commands can share one buffer. Sizes are byte counts, which
// lets arguments hold CR LF or zero bytes.
void AppendCommand(std::string& out, const std::vector<std::string>& args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (const auto& a : args) {
    out += '$';
    out += std::to_string(a.size());
    out += "\r\n";
    out += a;
    out += "\r\n";
  }
}

std::string EncodeCommand(const std::vector<std::string>& args) {
  std::string out;
  AppendCommand(out, args);
  return out;
}

}  // namespace orvex::resp
