/*
 * Keeps string options by name, fills them from command-line arguments and renders the usage text.
 * Options have to be declared with String before Parse, which refuses names it cannot find; Get
 * then returns the parsed value or the default. Parse stops at the first non-option and stores
 * what is left in rest_. Its help and error results carry the text from Usage, which shows
 * non-empty defaults through Quote.
 */
#include "pkg/flag/flag.hpp"

#include <cstdint>
#include <cstdio>

#include "pkg/text/utf8.hpp"

namespace orvex::flag {

void FlagSet::String(std::string name, std::string def, std::string usage) {
  // The default is stored twice, so Usage can still show it after Parse has overwritten the value.
  Option o{def, std::move(usage), def};
  options_[std::move(name)] = std::move(o);
}

// An undeclared name gives an empty string, just like an option set to empty.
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

// Values are stored as they are read, so a repeated option keeps its last value, and after an
// error the options before the bad argument stay changed while rest_ is empty. {"-c", "a", "x"}
// with c declared sets c to "a" and leaves "x" in rest_.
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
    // Only the first '=' splits: "-c=a=b" gives c the value "a=b", and "-c=" sets it to empty
    // without taking the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      // Reached only when the lookup fails, so a declared "help" or "h" acts as an ordinary
      // option.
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

namespace {}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    size_t n = text::UTF8Len(s, i);
    // A length of 0 marks a byte that starts no valid sequence; it is escaped alone, 0xff as \xff,
    // and decoding resumes at the next byte.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    const uint32_t cp = text::UTF8CodePoint(s, i, n);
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
