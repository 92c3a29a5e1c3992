#include "pkg/json/decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <cctype>
#include <cmath>
#include <limits>
#include <vector>

#include "pkg/text/ascii.hpp"
#include "pkg/text/utf8.hpp"

namespace orvex::json {

namespace js = boost::json;

namespace {

// Deep enough for any sane body, shallow enough that recursive walks stay well within a stack.
constexpr std::size_t kMaxDepth = 1000;

constexpr std::string_view kOutOfRange = "json: number out of range at offset";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void Sanitize(js::value& v) {
  switch (v.kind()) {
    case js::kind::string:
      if (!text::ValidUTF8(v.get_string())) v = js::string(text::ReplaceInvalidUTF8(v.get_string()));
      break;
    case js::kind::array:
      for (auto& e : v.get_array()) Sanitize(e);
      break;
    case js::kind::object: {
      auto& obj = v.get_object();
      bool bad_key = false;
      for (auto& m : obj) {
        Sanitize(m.value());
        bad_key = bad_key || !text::ValidUTF8(m.key());
      }
      if (bad_key) {
        // Keys are immutable in place; rebuild in order (a repaired key may now collide: last wins).
        js::object fixed;
        for (auto& m : obj) fixed[text::ReplaceInvalidUTF8(m.key())] = std::move(m.value());
        v = std::move(fixed);
      }
      break;
    }
    default:
      break;
  }
}

int HexValue(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A lone UTF-16 surrogate escape reads as U+FFFD, as invalid UTF-8 does. The parser refuses
// them, so they are rewritten to "\ufffd" beforehand: the same length, so offsets in messages
// still point into the body as sent. Returns false when nothing needed rewriting.
bool ReplaceLoneSurrogates(std::string_view in, std::string& out) {
  bool changed = false;
  bool in_string = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string && c == '\\') {
      if (i + 1 < in.size() && in[i + 1] == 'u') {
        int unit = HexValue(in, i + 2);
        bool lone = false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          int next = i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' ? HexValue(in, i + 8) : -1;
          if (next >= 0xDC00 && next <= 0xDFFF) {
            i += 11;  // a proper pair
            continue;
          }
          lone = true;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          lone = true;
        }
        if (lone) {
          if (!changed) out.assign(in);
          changed = true;
          out.replace(i, 6, "\\ufffd");
        }
        if (unit >= 0) i += 5;
      } else {
        ++i;  // the escaped character
      }
    }
  }
  return changed;
}

// The offending character as shown in syntax messages.
std::string Describe(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  switch (c) {
    case '\n':
      return "character '\\n'";
    case '\r':
      return "character '\\r'";
    case '\t':
      return "character '\\t'";
    case '\'':
      return "character '\\''";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("character '\\x{:02x}'", c);
  if (c < 0x80) return fmt::format("character '{}'", static_cast<char>(c));
  size_t n = text::UTF8Len(s, i);
  if (n == 0) return fmt::format("byte 0x{:02x}", c);
  return fmt::format("character '{}'", s.substr(i, n));
}

struct Fault {
  size_t offset;
  std::string expected;
};

// Finds the first offending character of a body the parser refused, with what was expected
// there. Iterative, so a deeply nested body cannot exhaust the stack. nullopt when the body
// reads as valid (or merely unfinished) to this scan; *unfinished tells which.
std::optional<Fault> Diagnose(std::string_view s, bool* unfinished) {
  *unfinished = true;
  enum class Ctx { kObject, kArray };
  std::vector<Ctx> stack;
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && IsSpace(s[i])) ++i;
  };
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  bool cut = false;  // the body ended inside a token
  auto end = [&] {
    cut = true;
    return std::optional<Fault>();
  };
  auto digit = [&] { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  // Scans a string starting at its opening quote.
  auto string = [&]() -> std::optional<Fault> {
    ++i;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return std::nullopt;
      }
      if (c < 0x20) return Fault{i, "an escape sequence in place of a control character in a string"};
      if (c == '\\') {
        if (++i >= s.size()) return end();
        char e = s[i];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++i >= s.size()) return end();
            if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return Fault{i, "a hex digit in a \\u escape"};
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return Fault{i, "an escape character (one of \" \\ / b f n r t u)"};
        }
      }
      ++i;
    }
    return end();
  };
  // Scans one value that is not a container; containers are pushed by the loop below.
  auto scalar = [&]() -> std::optional<Fault> {
    char c = s[i];
    if (c == '"') return string();
    for (std::string_view lit : {"true", "false", "null"}) {
      if (c != lit[0]) continue;
      for (size_t k = 0; k < lit.size(); ++k, ++i) {
        if (i >= s.size()) return end();
        if (s[i] != lit[k]) return Fault{i, fmt::format("'{}' in literal {}", lit[k], lit)};
      }
      return std::nullopt;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (c == '-') {
        ++i;
        if (i >= s.size()) return end();
        if (!digit()) return Fault{i, "a digit after '-'"};
      }
      if (s[i] == '0') {
        ++i;
      } else {
        digits();
      }
      if (i < s.size() && s[i] == '.') {
        ++i;
        if (i >= s.size()) return end();
        if (!digits()) return Fault{i, "a digit after the decimal point"};
      }
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= s.size()) return end();
        if (!digits()) return Fault{i, "a digit in the exponent"};
      }
      return std::nullopt;
    }
    return Fault{i, "the beginning of a value"};
  };

  enum class Want { kValue, kFirstValueOrEnd, kKeyOrEnd, kKey, kColon, kAfterValue };
  Want want = Want::kValue;
  while (true) {
    ws();
    if (i >= s.size()) {
      *unfinished = cut || !(want == Want::kAfterValue && stack.empty());
      return std::nullopt;
    }
    char c = s[i];
    switch (want) {
      case Want::kFirstValueOrEnd:
        if (c == ']') {
          ++i;
          stack.pop_back();
          want = Want::kAfterValue;
          continue;
        }
        [[fallthrough]];
      case Want::kValue:
        if (c == '{') {
          ++i;
          stack.push_back(Ctx::kObject);
          want = Want::kKeyOrEnd;
        } else if (c == '[') {
          ++i;
          stack.push_back(Ctx::kArray);
          want = Want::kFirstValueOrEnd;
        } else {
          if (auto f = scalar()) return f;
          want = Want::kAfterValue;
        }
        continue;
      case Want::kKeyOrEnd:
        if (c == '}') {
          ++i;
          stack.pop_back();
          want = Want::kAfterValue;
          continue;
        }
        [[fallthrough]];
      case Want::kKey:
        if (c != '"') return Fault{i, want == Want::kKey ? "a string key" : "a string key or '}'"};
        if (auto f = string()) return f;
        want = Want::kColon;
        continue;
      case Want::kColon:
        if (c != ':') return Fault{i, "':' after an object key"};
        ++i;
        want = Want::kValue;
        continue;
      case Want::kAfterValue:
        if (stack.empty()) {  // one whole value: the rest is ignored
          *unfinished = false;
          return std::nullopt;
        }
        if (stack.back() == Ctx::kObject) {
          if (c == ',')
            want = Want::kKey;
          else if (c == '}')
            stack.pop_back();
          else
            return Fault{i, "',' or '}' after an object member"};
        } else {
          if (c == ',')
            want = Want::kValue;
          else if (c == ']')
            stack.pop_back();
          else
            return Fault{i, "',' or ']' after an array element"};
        }
        ++i;
        continue;
    }
  }
}

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Where the number literal that ends at or runs through `pos` begins.
size_t NumberStart(std::string_view s, size_t pos) {
  pos = std::min(pos, s.size());
  while (pos > 0 && IsNumberChar(s[pos - 1])) --pos;
  return pos;
}

// An exponent with more digits than the parser holds ("1e99999999999") is saturated before
// parsing: its digits become zeros ending in nine nines, the same length, so that offsets in
// messages still point into the body as sent. The number then reads as it would with its own
// exponent: beyond a float, or zero. Returns false when no exponent needed it.
bool SaturateLongExponents(std::string& s) {
  constexpr size_t kKept = 9;  // 999999999 outweighs the digits of any body the parser takes
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  bool changed = false;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if ((c == 'e' || c == 'E') && i > 0 && digit(i - 1)) {
      size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      const size_t first = j;
      while (j < s.size() && s[j] == '0') ++j;
      const size_t significant = j;
      while (digit(j)) ++j;
      if (j - significant > kKept) {
        std::fill(s.begin() + long(first), s.begin() + long(j - kKept), '0');
        std::fill(s.begin() + long(j - kKept), s.begin() + long(j), '9');
        changed = true;
      }
      i = j - 1;
    }
  }
  return changed;
}

// A top-level member whose value holds a number beyond a 64-bit float (1e999), with the offset
// where its first such number begins.
struct OutOfRangeMember {
  std::string key;  // as parsed, before invalid UTF-8 is replaced
  size_t offset;
};

// A parsed body, and where its numbers beyond a float stand. Such a number is kept in the value
// as an infinity; whether it is refused depends on whether the caller keeps it as a float, so
// the parse only notes it.
struct Parsed {
  js::value value;
  std::optional<size_t> first_out_of_range;
  std::vector<OutOfRangeMember> members;  // top-level members, in body order
};

// Builds the value as boost::json::parser does, and notes the numbers the parser could not read
// as a finite 64-bit float: one pass over the body finds both.
struct Builder {
  static constexpr std::size_t max_object_size = js::object::max_size();
  static constexpr std::size_t max_array_size = js::array::max_size();
  static constexpr std::size_t max_key_size = js::string::max_size();
  static constexpr std::size_t max_string_size = js::string::max_size();

  explicit Builder(std::string_view b) : body(b) {}

  std::string_view body;
  js::value_stack st;
  size_t depth = 0;
  bool top_object = false;
  size_t members = 0;       // top-level members begun so far
  std::string key_part;     // the parts of a top-level key read so far
  std::string current_key;  // the top-level member being read
  std::optional<size_t> first_out_of_range;
  std::vector<OutOfRangeMember> out_of_range;
  size_t noted_member = 0;  // the last member (1-based) noted in out_of_range

  bool on_document_begin(js::error_code&) { return true; }
  bool on_document_end(js::error_code&) { return true; }
  bool on_object_begin(js::error_code&) {
    if (depth++ == 0) top_object = true;
    return true;
  }
  bool on_object_end(std::size_t n, js::error_code&) {
    --depth;
    st.push_object(n);
    return true;
  }
  bool on_array_begin(js::error_code&) {
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t n, js::error_code&) {
    --depth;
    st.push_array(n);
    return true;
  }
  bool on_key_part(js::string_view s, std::size_t, js::error_code&) {
    if (depth == 1) key_part.append(s.data(), s.size());
    st.push_chars(s);
    return true;
  }
  bool on_key(js::string_view s, std::size_t, js::error_code&) {
    if (depth == 1) {
      current_key.assign(key_part).append(s.data(), s.size());
      key_part.clear();
      ++members;
    }
    st.push_key(s);
    return true;
  }
  bool on_string_part(js::string_view s, std::size_t, js::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(js::string_view s, std::size_t, js::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(js::string_view, js::error_code&) { return true; }
  bool on_int64(std::int64_t i, js::string_view, js::error_code&) {
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, js::string_view, js::error_code&) {
    st.push_uint64(u);
    return true;
  }
  // The whole body is in one buffer, so the number ends where its last part does.
  bool on_double(double d, js::string_view s, js::error_code&) {
    if (!std::isfinite(d)) {
      const size_t start = NumberStart(body, size_t(s.data() + s.size() - body.data()));
      if (std::isnan(d)) {
        // The parser multiplies a zero by an infinite power of ten ("0e999"): it is a zero.
        d = body[start] == '-' ? -0.0 : 0.0;
      } else {
        if (!first_out_of_range) first_out_of_range = start;
        if (top_object && depth >= 1 && members > noted_member) {
          out_of_range.push_back({current_key, start});
          noted_member = members;
        }
      }
    }
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, js::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(js::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(js::string_view, js::error_code&) { return true; }
  bool on_comment(js::string_view, js::error_code&) { return true; }
};

std::string OutOfRangeAt(size_t offset) { return fmt::format("{} {}", kOutOfRange, offset); }

// Reads one JSON value from the start of body, with the faults described at DecodeValue except
// for numbers beyond a float, which are only noted.
errors::Result<Parsed> Parse(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && IsSpace(body[start])) ++start;
  if (start == body.size()) return errors::Fail("EOF");
  std::string rewritten;
  if (body.find("\\u") != std::string_view::npos && ReplaceLoneSurrogates(body, rewritten)) body = rewritten;

  js::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = kMaxDepth;
  for (bool saturated = false;;) {
    js::basic_parser<Builder> p(opt, body);
    p.handler().st.reset();
    boost::system::error_code ec;
    size_t used = 0;
    try {
      used = p.write_some(false, body.data(), body.size(), ec);
    } catch (const std::exception& e) {  // allocation failure or a limit of the parser
      return errors::Fail(fmt::format("json: {}", e.what()));
    }
    if (ec == js::error::exponent_overflow && !saturated) {
      std::string copy(body);
      if (SaturateLongExponents(copy)) {
        rewritten = std::move(copy);
        body = rewritten;
        saturated = true;
        continue;
      }
    }
    if (ec == js::error::incomplete) return errors::Fail("unexpected EOF");
    if (ec) {
      bool unfinished = false;
      if (auto f = Diagnose(body, &unfinished)) {
        return errors::Fail(fmt::format("json: invalid {} at offset {}: expected {}", Describe(body, f->offset),
                                        f->offset, f->expected));
      }
      // The parser refuses some bodies that merely stop early (a number cut after its point).
      if (unfinished && ec != js::error::too_deep) return errors::Fail("unexpected EOF");
      if (ec == js::error::too_deep) return errors::Fail(fmt::format("json: nesting deeper than {} levels", kMaxDepth));
      if (ec == js::error::exponent_overflow) return errors::Fail(OutOfRangeAt(NumberStart(body, used)));
      return errors::Fail(fmt::format("json: {} at offset {}", ec.message(), used));
    }
    Builder& b = p.handler();
    Parsed out{b.st.release(), b.first_out_of_range, std::move(b.out_of_range)};
    Sanitize(out.value);
    return out;
  }
}

// Where the number beyond a float begins that the member `key` (as the decoded object holds
// it) keeps: the last member of that name, since the last duplicate wins.
size_t OutOfRangeOffset(const Parsed& p, std::string_view key) {
  for (auto it = p.members.rbegin(); it != p.members.rend(); ++it)
    if (text::ReplaceInvalidUTF8(it->key) == key) return it->offset;
  return p.first_out_of_range.value_or(0);
}

std::string TypeTarget(std::string_view record, std::string_view fallback) {
  return std::string(record.empty() ? fallback : record);
}

void NumbersToDouble(js::value& v) {
  switch (v.kind()) {
    case js::kind::int64:
      v = static_cast<double>(v.get_int64());
      break;
    case js::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      break;
    case js::kind::array:
      for (auto& e : v.get_array()) NumbersToDouble(e);
      break;
    case js::kind::object:
      for (auto& m : v.get_object()) NumbersToDouble(m.value());
      break;
    default:
      break;
  }
}

// Equal ignoring letter case. Declared names are ASCII; besides ASCII case, the two
// non-ASCII characters whose simple case fold is an ASCII letter (U+017F ſ → s, U+212A K → k)
// also match.
bool EqualFold(std::string_view member, std::string_view declared) {
  size_t i = 0, j = 0;
  while (i < member.size() && j < declared.size()) {
    char d = text::LowerASCII(declared[j]);
    if (member.compare(i, 2, "\xC5\xBF") == 0 && d == 's') {
      i += 2;
    } else if (member.compare(i, 3, "\xE2\x84\xAA") == 0 && d == 'k') {
      i += 3;
    } else if (text::LowerASCII(member[i]) == d) {
      ++i;
    } else {
      return false;
    }
    ++j;
  }
  return i == member.size() && j == declared.size();
}

}  // namespace

std::string_view KindName(const js::value& v) {
  switch (v.kind()) {
    case js::kind::string:
      return "string";
    case js::kind::int64:
    case js::kind::uint64:
    case js::kind::double_:
      return "number";
    case js::kind::bool_:
      return "bool";
    case js::kind::array:
      return "array";
    case js::kind::object:
      return "object";
    case js::kind::null:
      return "null";
  }
  return "value";
}

errors::Result<js::value> DecodeValue(std::string_view body) {
  auto p = Parse(body);
  if (!p) return std::unexpected(p.error());
  // The value keeps every number as it stands, so a number beyond a float is refused wherever
  // it stands, even in a member that a later duplicate replaces.
  if (p->first_out_of_range) return errors::Fail(OutOfRangeAt(*p->first_out_of_range));
  return std::move(p->value);
}

errors::Status DecodeRecord(std::string_view body, std::string_view record, std::initializer_list<Field> fields) {
  auto p = Parse(body);
  if (!p) return std::unexpected(p.error());
  // Only a float field keeps a number as a float: elsewhere a number beyond a float is either
  // of the wrong kind for its field or in a member that is ignored.
  const js::value* v = &p->value;
  if (v->is_null()) return {};
  if (!v->is_object()) {
    return errors::Fail(
        fmt::format("json: cannot unmarshal {} into value of type {}", KindName(*v), TypeTarget(record, "object")));
  }
  for (const auto& m : v->get_object()) {
    const Field* target = nullptr;
    for (const auto& f : fields) {
      if (f.json_name == m.key()) {
        target = &f;
        break;
      }
    }
    if (target == nullptr) {
      for (const auto& f : fields) {
        if (EqualFold(m.key(), f.json_name)) {
          target = &f;
          break;
        }
      }
    }
    if (target == nullptr) continue;
    const js::value& val = m.value();
    auto mismatch = [&](std::string_view type) {
      std::string path =
          record.empty() ? std::string(target->json_name) : fmt::format("{}.{}", record, target->json_name);
      return errors::Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(val), path, type));
    };
    if (target->kind == Field::Kind::kText) {
      if (val.is_null()) continue;
      if (!val.is_string()) return mismatch("string");
      *target->text = std::string(val.get_string());
    } else if (target->kind == Field::Kind::kFloat) {
      if (val.is_null()) {
        target->number->reset();
      } else if (val.is_number()) {
        const double d = val.to_number<double>();
        if (!std::isfinite(d)) return errors::Fail(OutOfRangeAt(OutOfRangeOffset(*p, m.key())));
        *target->number = d;
      } else {
        return mismatch("float");
      }
    } else {
      if (val.is_null()) {
        target->integer->reset();
      } else if (val.is_int64()) {
        *target->integer = val.get_int64();
      } else if (val.is_uint64() && val.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        *target->integer = static_cast<int64_t>(val.get_uint64());
      } else {
        return mismatch("int");
      }
    }
  }
  return {};
}

errors::Result<std::map<std::string, js::value>> DecodeMap(std::string_view body) {
  auto p = Parse(body);
  if (!p) return std::unexpected(p.error());
  js::value* v = &p->value;
  std::map<std::string, js::value> out;
  if (v->is_null()) return out;
  if (!v->is_object())
    return errors::Fail(fmt::format("json: cannot unmarshal {} into value of type map", KindName(*v)));
  // Every member is kept with its numbers as floats; a number beyond a float is refused even in
  // a member that a later duplicate replaces.
  if (p->first_out_of_range) return errors::Fail(OutOfRangeAt(*p->first_out_of_range));
  for (auto& m : v->get_object()) {
    NumbersToDouble(m.value());
    out.insert_or_assign(std::string(m.key()), std::move(m.value()));
  }
  return out;
}

}  // namespace orvex::json
