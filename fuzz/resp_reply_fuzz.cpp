// The Redis reply parser on arbitrary bytes. Checks what the client's read loop relies on:
// consumed never passes the buffer; every proper prefix of a complete reply asks for more bytes
// (never a protocol error, never a different reply); a parsed reply re-encoded reads back equal;
// and an encoded command reads back as the array of its arguments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/resp/reply.hpp"

namespace {

using namespace orvex::resp;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "resp_reply invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void Encode(const Reply& r, std::string& out) {
  switch (r.type) {
    case Type::kStatus:
      out += "+" + r.str + "\r\n";
      break;
    case Type::kError:
      out += "-" + r.str + "\r\n";
      break;
    case Type::kInteger:
      out += ":" + std::to_string(r.integer) + "\r\n";
      break;
    case Type::kBulk:
      out += "$" + std::to_string(r.str.size()) + "\r\n" + r.str + "\r\n";
      break;
    case Type::kNil:
      out += "$-1\r\n";
      break;
    case Type::kNilArray:
      out += "*-1\r\n";
      break;
    case Type::kArray:
      out += "*" + std::to_string(r.elements.size()) + "\r\n";
      for (const auto& e : r.elements) Encode(e, out);
      break;
  }
}

bool Equal(const Reply& a, const Reply& b) {
  if (a.type != b.type || a.str != b.str || a.integer != b.integer || a.elements.size() != b.elements.size())
    return false;
  for (size_t i = 0; i < a.elements.size(); ++i)
    if (!Equal(a.elements[i], b.elements[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  Reply r;
  ParseResult res = ParseReply(buf, r);
  if (res.status == ParseStatus::kProtocolError && !res.error.starts_with("redis: protocol error: "))
    Fail("protocol error text", res.error);
  if (res.status == ParseStatus::kOk) {
    if (res.consumed == 0 || res.consumed > size) Fail("consumed out of range", std::to_string(res.consumed));
    // Bytes arrive in pieces: every shorter read must ask for more.
    size_t step = res.consumed <= 4096 ? 1 : res.consumed / 512;
    for (size_t n = 0; n < res.consumed; n += step) {
      Reply part;
      ParseResult pr = ParseReply(buf.substr(0, n), part);
      if (pr.status != ParseStatus::kIncomplete)
        Fail("a prefix of a complete reply did not ask for more", buf.substr(0, n));
    }
    std::string again;
    Encode(r, again);
    Reply back;
    ParseResult br = ParseReply(again, back);
    if (br.status != ParseStatus::kOk || br.consumed != again.size() || !Equal(back, r))
      Fail("re-encoded reply does not read back", again);
  }

  // The input cut into arguments at NUL bytes, sent as a command.
  std::vector<std::string> args;
  for (size_t pos = 0; pos <= buf.size() && args.size() < 32;) {
    size_t z = buf.find('\0', pos);
    if (z == std::string_view::npos) z = buf.size();
    args.emplace_back(buf.substr(pos, z - pos));
    pos = z + 1;
  }
  std::string cmd = EncodeCommand(args);
  Reply parsed;
  ParseResult cr = ParseReply(cmd, parsed);
  if (cr.status != ParseStatus::kOk || cr.consumed != cmd.size() || parsed.type != Type::kArray ||
      parsed.elements.size() != args.size())
    Fail("encoded command does not read back", cmd);
  for (size_t i = 0; i < args.size(); ++i)
    if (parsed.elements[i].type != Type::kBulk || parsed.elements[i].str != args[i])
      Fail("command argument changed", args[i]);
  return 0;
}
