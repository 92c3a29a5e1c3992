/*
 * Turns a Value into compact JSON text by appending to one string that the caller owns. Encode
 * starts an empty string and calls Append, which picks the Appender overload for the type held;
 * arrays, objects and records call Append again for their elements, so the text is built depth
 * first in a single pass. String values and keys go through AppendQuoted, which also replaces
 * invalid UTF-8, whereas Raw text bypasses it.
 */
#include "pkg/json/value.hpp"

#include <charconv>
#include <cmath>

#include "pkg/text/utf8.hpp"

namespace orvex::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;  // start of the pending run that needs no escaping
  size_t i = 0;
  // Plain bytes are copied in runs; after a flush inside the loop, start must move past the bytes
  // just replaced or they would be copied as well.
  auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A zero length means no valid sequence starts here. Just one byte is consumed, so the bytes
      // E4 B8 on their own give two replacements.
      size_t len = text::UTF8Len(s, i);
      if (len == 0) {
        flush(i);
        out += "\\ufffd";
        ++i;
        start = i;
        continue;
      }
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        flush(i);
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        start = i;
        continue;
      }
      i += len;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    start = i;
  }
  flush(i);
  out += '"';
}

namespace {

struct Appender {
  std::string& out;
  void operator()(std::nullptr_t) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(int64_t i) const { out += std::to_string(i); }
  void operator()(uint64_t u) const { out += std::to_string(u); }
  void operator()(double d) const {
    // JSON has no form for NaN or infinity, and to_chars would write them as bare words.
    if (!std::isfinite(d)) {
      out += "null";
      return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, r.ptr);
  }
  void operator()(const std::string& s) const { AppendQuoted(out, s); }
  void operator()(const Array& a) const {
    out += '[';
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) out += ',';
      Append(out, a[i]);
    }
    out += ']';
  }
  void operator()(const Object& o) const {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : o) {
      if (!first) out += ',';
      first = false;
      AppendQuoted(out, k);
      out += ':';
      Append(out, v);
    }
    out += '}';
  }
  void operator()(const Record& r) const {
    out += '{';
    for (size_t i = 0; i < r.size(); ++i) {
      if (i) out += ',';
      AppendQuoted(out, r[i].first);
      out += ':';
      Append(out, r[i].second);
    }
    out += '}';
  }
  void operator()(const Raw& r) const { out += r.text; }
};

}  // namespace

void Append(std::string& out, const Value& v) { std::visit(Appender{out}, v.storage()); }

std::string Encode(const Value& v) {
  std::string out;
  Append(out, v);
  return out;
}

}  // namespace orvex::json
