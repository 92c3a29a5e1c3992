// The option parser: arbitrary argument vectors (NUL-separated in the input) against the
// entry's option set. Checks: each outcome carries the output it promises, a parsed value is
// one of the arguments (or the default), and Quote always yields one double-quoted token.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/flag/flag.hpp"

namespace {

using namespace orvex::flag;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "flag invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t pos = 0; pos <= in.size();) {
    size_t z = in.find('\0', pos);
    if (z == std::string_view::npos) z = in.size();
    args.emplace_back(in.substr(pos, z - pos));
    pos = z + 1;
    if (args.size() > 64) break;
  }

  FlagSet fs("orvex-api");
  fs.String("env", "dev", "运行环境 (dev, stage, prod)");
  fs.String("x", "", "");
  ParseResult r = fs.Parse(args);
  switch (r.outcome) {
    case Outcome::kOk: {
      std::string env = fs.Get("env");
      bool from_args = env == "dev";
      for (const auto& a : args) from_args = from_args || a.find(env) != std::string::npos;
      if (!from_args) Fail("-env value is not taken from the arguments", env);
      if (fs.Rest().size() > args.size()) Fail("more arguments left than given", "");
      break;
    }
    case Outcome::kHelp:
      if (r.output.find(fs.Usage()) == std::string::npos) Fail("help without the usage text", r.output);
      break;
    case Outcome::kError:
      if (r.output.empty() || r.output.find(fs.Usage()) == std::string::npos)
        Fail("error without a message and the usage text", r.output);
      break;
  }

  std::string q = Quote(in);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') Fail("Quote is not double-quoted", q);
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(q[i]);
    if (c < 0x20 || c == 0x7F) Fail("Quote left a control byte", q);
    if (c == '\\') {
      ++i;  // the escaped character
    } else if (c == '"') {
      Fail("Quote left a bare quote", q);
    }
  }
  return 0;
}
