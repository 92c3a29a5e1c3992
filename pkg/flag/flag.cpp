#include "pkg/flag/flag.hpp"

#include <cstdint>
#include <cstdio>

namespace orvex::flag {

void FlagSet::String(std::string name, std::string def, std::string usage) {
  Option o{def, std::move(usage), def};
  options_[std::move(name)] = std::move(o);
}

std::string FlagSet::Get(std::string_view name) const {
  auto it = options_.find(name);
  return it == options_.end() ? std::string() : it->second.value;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, o] : options_) {
    std::string line = "  -" + name + " string";
    line += "\n    \t";
    // Continuation lines of a multi-line usage text keep the same indentation.
    for (char ch : o.usage) {
      line += ch;
      if (ch == '\n') line += "    \t";
    }
    if (!o.def.empty()) line += " (default " + Quote(o.def) + ")";
    out += line + "\n";
  }
  return out;
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  auto fail = [&](std::string line) { return ParseResult{Outcome::kError, line + "\n" + Usage()}; };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a non-option ("-" alone included) ends parsing
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends parsing and is consumed
        ++i;
        break;
      }
    }
    ++i;
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      if (name == "help" || name == "h") return ParseResult{Outcome::kHelp, Usage()};
      return fail("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];  // the next argument is the value, even when it starts with a dash
    }
    it->second.value = std::move(value);
  }
  rest_.assign(args.begin() + long(i), args.end());
  return ParseResult{};
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(cp));
          out += buf;
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029) {
          // C1 controls and invisible format characters are shown as escapes.
          std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(cp));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace orvex::flag
