/*
 * Turns YAML text and environment variables into typed fields, collecting decoding errors so they
 * can be reported together. ParseYAML builds a Value tree with lowercased keys, Flatten reduces it
 * to a table of dotted paths, and Overlay replaces entries of that table with values from the
 * environment. OverlayFiles writes file contents over whatever its table already holds, so it must
 * run after Overlay for its values to stand. Decoder looks paths up in such a table and converts
 * the values with ToInt, ToBool, ToText and ToList; Finish reports the errors gathered up to that
 * point, so it belongs after the last field.
 */
#include "pkg/confload/confload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pkg/flag/flag.hpp"
#include "pkg/text/ascii.hpp"

namespace orvex::confload {

// The order is a preference: when one directory holds both name.json and name.yaml, FindFile
// returns the json file.
const std::vector<std::string_view> kExtensions = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                                   "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

namespace {

// The article is part of each result so that it reads correctly after "got " in the conversion
// errors.
std::string KindName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kText:
      return "a text";
    case Value::Kind::kInt:
      return "an integer";
    case Value::Kind::kFloat:
      return "a number";
    case Value::Kind::kBool:
      return "a boolean";
    case Value::Kind::kSeq:
      return "a sequence";
    case Value::Kind::kMap:
      return "a mapping";
  }
  return "?";
}

std::string SysError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

}  // namespace

// Works on the text alone and never consults the file system, so symbolic links are not resolved.
// For example "/a/./b//../c" becomes "/a/c", and an empty path becomes ".".
std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the preceding name but not another "..", so "../../x" stays as it is. In a
      // rooted path a surplus ".." is dropped, which turns "/../x" into "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// Makes each directory absolute against cwd and drops repeats, keeping the position of the first
// occurrence because FindFile searches in this order.
std::vector<std::string> SearchDirs(std::string_view cwd, const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    std::string abs = (!d.empty() && d[0] == '/') ? d : std::string(cwd) + "/" + d;
    // Cleaning has to come before the comparison: "conf" and "./conf/" are only recognised as the
    // same directory once both are in cleaned form.
    abs = CleanPath(abs);
    bool seen = false;
    for (const auto& o : out) seen = seen || o == abs;
    if (!seen) out.push_back(std::move(abs));
  }
  return out;
}

// Directory order outranks extension order: any match in the first directory wins over a preferred
// extension in the second. The bare name is tried last in each directory.
errors::Result<std::string> FindFile(std::string_view name, const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    std::vector<std::string> candidates;
    for (auto ext : kExtensions) candidates.push_back(std::string(name) + "." + std::string(ext));
    candidates.emplace_back(name);
    for (const auto& file : candidates) {
      std::string path = CleanPath(dir + "/" + file);
      struct stat st {};
      // stat follows symbolic links, so a link to a file matches. A directory that happens to
      // carry the name is passed over and the search goes on; a path that cannot be examined is
      // treated the same as a missing one.
      if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return path;
    }
  }
  std::string list = "[";
  for (size_t k = 0; k < dirs.size(); ++k) list += (k ? " " : "") + dirs[k];
  list += "]";
  return errors::Fail("Config File " + flag::Quote(name) + " Not Found in " + flag::Quote(list));
}

// Returns the whole content or an error, closing the descriptor on every path once the open has
// succeeded.
errors::Result<std::string> ReadFile(const std::string& path) {
  // Non-blocking open so that a FIFO without a writer can't stall start-up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errors::Fail(SysError("open", path, errno));
  constexpr size_t kMaxSize = 16 << 20;  // far beyond any real configuration file
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // EAGAIN can only come from the non-blocking open, for instance a FIFO whose writer has sent
      // nothing yet. It is reported as an I/O error instead of being retried. The code is saved
      // first because close may overwrite errno.
      int err = errno == EAGAIN ? EIO : errno;
      ::close(fd);
      return errors::Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
    // Checked after each chunk, so memory use stays within one buffer of the limit even when the
    // source never ends. Exactly 16 MiB is still accepted.
    if (data.size() > kMaxSize) {
      ::close(fd);
      return errors::Fail("read " + path + ": file too large");
    }
  }
  ::close(fd);
  return data;
}

namespace {

// Accepts an optional sign, digits with an optional point, and an optional exponent, and requires
// the whole string to match. ".5", "5." and "1e3" pass; ".", "1e" and "1.2.3" do not. It guards
// strtod, which would otherwise also take hexadecimal, "inf" and a valid prefix of longer text.
bool IsFloatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Resolves a plain (unquoted) scalar to null, bool, int, float or text.
Value ResolvePlain(const std::string& s) {
  Value v;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return v;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    v.kind = Value::Kind::kBool;
    v.b = s[0] == 't' || s[0] == 'T';
    return v;
  }
  char c0 = s[0];
  // Only a shortcut: neither the integer nor the float forms below can begin with another
  // character.
  bool numeric_start = (c0 >= '0' && c0 <= '9') || c0 == '+' || c0 == '-' || c0 == '.';
  if (numeric_start) {
    // Integers are tried before floats, so "010" is octal 8. A failure falls through to the float
    // test: "9223372036854775808" does not fit int64 and becomes a float.
    if (auto n = ParseIntText(s)) {
      v.kind = Value::Kind::kInt;
      v.i = *n;
      return v;
    }
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
      v.kind = Value::Kind::kFloat;
      v.f = neg ? -HUGE_VAL : HUGE_VAL;
      return v;
    }
    // Compares s and not body, so a signed form such as "-.nan" stays text.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
      v.kind = Value::Kind::kFloat;
      v.f = std::nan("");
      return v;
    }
    if (IsFloatSyntax(s)) {
      v.kind = Value::Kind::kFloat;
      v.f = std::strtod(s.c_str(), nullptr);
      return v;
    }
  }
  return Value::Text(s);
}

// Copies a yaml-cpp node tree into Values. The node count runs across the whole conversion, so use
// a fresh instance for each document.
struct Converter {
  size_t nodes = 0;
  // Bounds for alias expansion and self-referencing anchors.
  static constexpr size_t kMaxNodes = 100'000;
  // A self-referencing anchor would recurse without end; it stops here once the depth passes 500,
  // with the root counted as depth 0.
  static constexpr int kMaxDepth = 500;

  Value Convert(const YAML::Node& n, int depth) {
    // An aliased node is counted again each time it is reached, which is what limits documents
    // whose aliases multiply. The exceptions thrown here are turned into errors by ParseYAML.
    if (++nodes > kMaxNodes) throw std::runtime_error("document too large after alias expansion");
    if (depth > kMaxDepth) throw std::runtime_error("document nested too deeply");
    Value v;
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return v;
      case YAML::NodeType::Scalar: {
        const std::string& tag = n.Tag();
        // yaml-cpp gives quoted scalars the tag "!", so a quoted "42" or "true" stays text, while
        // the plain spelling is resolved by its form.
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value::Text(n.Scalar());
        return ResolvePlain(n.Scalar());
      }
      case YAML::NodeType::Sequence:
        v.kind = Value::Kind::kSeq;
        for (const auto& e : n) v.seq.push_back(Convert(e, depth + 1));
        return v;
      case YAML::NodeType::Map:
        v.kind = Value::Kind::kMap;
        for (const auto& kv : n) {
          const YAML::Node& k = kv.first;
          if (!k.IsScalar() && !k.IsNull()) {
            auto m = k.Mark();
            throw YAML::ParserException(m, "mapping key is not a scalar");
          }
          // Lowercasing makes "Port" and "port" the same key, matching the lowercase lookup in
          // Decoder::Find. A null key becomes the empty string.
          std::string key = text::LowerASCII(k.IsScalar() ? k.Scalar() : "");
          Value val = Convert(kv.second, depth + 1);
          // A later duplicate key replaces the earlier one.
          auto same = std::find_if(v.map.begin(), v.map.end(), [&](const auto& e) { return e.first == key; });
          if (same != v.map.end()) {
            same->second = std::move(val);
          } else {
            v.map.emplace_back(std::move(key), std::move(val));
          }
        }
        return v;
    }
    return v;
  }
};

}  // namespace

// No yaml-cpp exception derived from std::exception leaves this function; they come back as failed
// results.
errors::Result<Value> ParseYAML(std::string_view text) {
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    // An empty document counts as an empty mapping, so an empty file yields no settings and no
    // error.
    if (doc.IsNull() || !doc.IsDefined()) {
      Value v;
      v.kind = Value::Kind::kMap;
      return v;
    }
    if (!doc.IsMap()) {
      auto m = doc.Mark();
      // Thrown rather than returned so that the handler below adds the position in the same form
      // as for syntax errors.
      throw YAML::ParserException(
          m, "the top level is " + std::string(doc.IsSequence() ? "a sequence" : "a scalar") + ", not a mapping");
    }
    Converter c;
    return c.Convert(doc, 0);
  } catch (const YAML::Exception& e) {
    std::string where;
    // This handler must stay ahead of the std::exception one, which would also match but has no
    // mark. Marks count from zero, hence the added ones in the message.
    if (!e.mark.is_null())
      where = "line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) + ": ";
    return errors::Fail("While parsing config: " + where + e.msg);
  } catch (const std::exception& e) {
    return errors::Fail(std::string("While parsing config: ") + e.what());
  }
}

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    // An unset variable gives nullopt and an empty one gives an empty string. The text is copied
    // because a later change to the environment may invalidate the pointer.
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace {

void FlattenInto(const Value& v, const std::string& path, Settings& out) {
  // Only non-empty mappings are opened up. Scalars, sequences and empty mappings are stored whole,
  // so an empty section still leaves an entry under its own path.
  if (v.kind == Value::Kind::kMap && !v.map.empty()) {
    for (const auto& [k, child] : v.map) FlattenInto(child, path.empty() ? k : path + "." + k, out);
    return;
  }
  out[path] = v;
}

}  // namespace

// For example {a: {b: 1, c: [2, 3]}} gives "a.b" and "a.c", the latter still a sequence. A root
// that is not a mapping, or is empty, gives an empty table.
Settings Flatten(const Value& root) {
  Settings flat;
  if (root.kind == Value::Kind::kMap)
    for (const auto& [k, child] : root.map) FlattenInto(child, k, flat);
  return flat;
}

// With prefix "APP" and path "db.host" the result is "APP_DB.HOST", or "APP_DB_HOST" with
// underscores set. Replacement starts after the prefix and its separator, so dots in the prefix
// itself survive.
std::string EnvName(std::string_view prefix, std::string_view path, bool underscores) {
  std::string name = text::UpperASCII(prefix) + "_" + text::UpperASCII(path);
  if (underscores)
    for (size_t k = prefix.size() + 1; k < name.size(); ++k)
      if (name[k] == '.') name[k] = '_';
  return name;
}

// Only paths present in root are looked up, so a variable for a key that the tree lacks has no
// effect. Variables that are set but empty count as unset.
Settings Overlay(const Value& root, std::string_view prefix, const EnvLookup& env) {
  Settings flat = Flatten(root);
  // The dotted name first; shells and service managers only take the underscore spelling.
  auto nonEmpty = [&](std::string_view path) -> std::optional<std::string> {
    for (bool underscores : {false, true}) {
      auto val = env(EnvName(prefix, path, underscores));
      if (val && !val->empty()) return val;
    }
    return std::nullopt;
  };
  Settings out;
  for (auto& [path, value] : flat) {
    if (auto own = nonEmpty(path)) {
      // Environment values are stored as text without YAML resolution; their type is decided later
      // by the conversion functions.
      out[path] = Value::Text(*own);
      continue;
    }
    bool shadowed = false;
    // Tests every enclosing path: for "a.b.c" these are "a" and "a.b". A variable set for one of
    // them drops the file's value for this path.
    for (size_t dot = path.find('.'); dot != std::string::npos && !shadowed; dot = path.find('.', dot + 1))
      shadowed = nonEmpty(std::string_view(path).substr(0, dot)).has_value();
    if (!shadowed) out[path] = value;
  }
  return out;
}

// For each listed key present in file, a variable ending in _FILE names a file whose content
// becomes the value. Processing stops at the first error, and keys handled before it remain
// changed in out.
errors::Status OverlayFiles(Settings& out, const Settings& file, std::string_view prefix,
                            const std::vector<FileKey>& keys, const EnvLookup& env) {
  // The first spelling whose variable is set and not empty, with its value.
  auto named = [&](std::string_view path,
                   std::string_view suffix) -> std::optional<std::pair<std::string, std::string>> {
    for (bool underscores : {false, true}) {
      std::string name = EnvName(prefix, path, underscores) + std::string(suffix);
      if (auto val = env(name); val && !val->empty()) return std::pair{name, *val};
    }
    return std::nullopt;
  };
  for (const auto& key : keys) {
    if (!file.contains(key.path)) continue;
    auto from_file = named(key.path, "_FILE");
    if (!from_file) continue;
    const auto& [var, file_path] = *from_file;
    // The conflict is checked before the file is opened, and both variables are named in the
    // spelling that was actually found.
    if (auto plain = named(key.path, ""))
      return errors::Fail(var + " and " + plain->first + " are both set: set only one of them");
    auto content = ReadFile(file_path);
    if (!content) return errors::WrapFail(var, content.error());
    std::string text = std::move(*content);
    // Removes a single final newline, as editors and echo add one. Further newlines and other
    // trailing whitespace remain part of the value.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!key.list) {
      out[key.path] = Value::Text(std::move(text));
      continue;
    }
    Value list;
    list.kind = Value::Kind::kSeq;
    // One element per line with blank lines skipped: "a\n\nb" gives "a" and "b". Building a
    // sequence here keeps commas inside a line, whereas ToList would split a text at them.
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) list.seq.push_back(Value::Text(text.substr(start, end - start)));
      start = end + 1;
    }
    out[key.path] = std::move(list);
  }
  return {};
}

// Reads an optional sign, an optional base prefix and digits with single underscores between them:
// "1_000" is 1000, "-0x10" is -16 and "0x_1F" is 31. Empty input, a lone sign or a lone prefix is
// a syntax error.
std::expected<int64_t, std::string> ParseIntText(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string invalid = "cannot parse " + flag::Quote(s) + ": invalid syntax";
  unsigned base = 10;
  bool prefixed = false;  // an underscore may follow a base prefix
  if (body.size() >= 2 && body[0] == '0') {
    char p = body[1];
    if (p == 'x' || p == 'X')
      base = 16, body.remove_prefix(2), prefixed = true;
    else if (p == 'o' || p == 'O')
      base = 8, body.remove_prefix(2), prefixed = true;
    else if (p == 'b' || p == 'B')
      base = 2, body.remove_prefix(2), prefixed = true;
    else
      base = 8;  // a bare leading zero means octal; the zero itself is a digit
  }
  if (body.empty()) return std::unexpected(invalid);
  uint64_t acc = 0;
  bool overflow = false;
  bool prev_digit = prefixed;  // whether an underscore is allowed here
  size_t digits = 0;
  for (size_t k = 0; k < body.size(); ++k) {
    char c = body[k];
    if (c == '_') {
      // An underscore needs a digit or base prefix before it and something after it, which rejects
      // "_1", "1__0" and "1_".
      if (!prev_digit || k + 1 == body.size()) return std::unexpected(invalid);
      prev_digit = false;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9')
      d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = unsigned(c - 'A' + 10);
    else
      return std::unexpected(invalid);
    // Letters pass the character test in every base and are rejected here when too large, as is
    // the 8 in "08".
    if (d >= base) return std::unexpected(invalid);
    prev_digit = true;
    ++digits;
    // Tests for overflow without causing it, by rearranging acc * base + d <= UINT64_MAX. The loop
    // carries on after an overflow so that a bad character further along is still reported as a
    // syntax error.
    if (acc > (UINT64_MAX - d) / base)
      overflow = true;
    else
      acc = acc * base + d;
  }
  if (digits == 0) return std::unexpected(invalid);
  // The negative range reaches one further, so -9223372036854775808 is accepted and the same
  // digits without the sign are not.
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (overflow || acc > limit) return std::unexpected("cannot parse " + flag::Quote(s) + ": value out of range");
  // Negating in unsigned arithmetic avoids signed overflow for the smallest value: 2^63 negates to
  // itself and converts to INT64_MIN.
  return neg ? int64_t(0 - acc) : int64_t(acc);
}

// Never uses an exponent in its result, and whole numbers carry no decimal point: 5.0 gives "5".
std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits from the scientific form, then written out positionally
  // (fixed notation alone would print every exact digit of a large value).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, size_t(r.ptr - buf));
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // digits d1 d2 ... dn mean d1.d2...dn * 10^exp
  int point = exp + 1;  // digits before the decimal point
  // 0.00015 has digits "15" and exponent -4, so point is -3 and three zeros are inserted. 1e21 has
  // point 22 and gains 21 trailing zeros. 1234.5 has point 4, which splits "12345" after the
  // fourth digit.
  if (point <= 0) {
    out += "0." + std::string(size_t(-point), '0') + digits;
  } else if (size_t(point) >= digits.size()) {
    out += digits + std::string(size_t(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
  }
  return out;
}

// Null and empty text give 0, and floats are cut towards zero, so -2.9 becomes -2. Text must be a
// full integer: a float 1.5 converts to 1, but the text "1.5" is an error.
std::expected<int64_t, std::string> ToInt(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return 0;
    case Value::Kind::kInt:
      return v.i;
    case Value::Kind::kBool:
      return v.b ? 1 : 0;
    case Value::Kind::kFloat: {
      // The range must be tested before the cast, since converting an out-of-range double to int64
      // is undefined. NaN needs its own test because its comparisons are all false; infinities
      // fail the range test.
      double t = std::trunc(v.f);
      // 2^63 itself is out of range; every double below it converts exactly.
      if (std::isnan(t) || t >= 9223372036854775808.0 || t < -9223372036854775808.0)
        return std::unexpected("expected an integer (int64): " + FormatFloat(v.f) + " is out of range");
      return int64_t(t);
    }
    case Value::Kind::kText:
      if (v.text.empty()) return 0;
      if (auto n = ParseIntText(v.text))
        return *n;
      else
        return std::unexpected("expected an integer (int64): " + n.error());
    default:
      return std::unexpected("expected an integer (int64), got " + KindName(v));
  }
}

// Text is stricter than numbers: the integer 2 is true, but the text "2" is an error, as are "yes"
// and "on".
std::expected<bool, std::string> ToBool(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return false;
    case Value::Kind::kBool:
      return v.b;
    case Value::Kind::kInt:
      return v.i != 0;
    case Value::Kind::kFloat:
      return v.f != 0;
    case Value::Kind::kText: {
      const std::string& s = v.text;
      if (s.empty()) return false;
      if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
      if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
      return std::unexpected("expected a boolean: cannot parse " + flag::Quote(s) + ": invalid syntax");
    }
    default:
      return std::unexpected("expected a boolean, got " + KindName(v));
  }
}

// Booleans become "1" or "0", not the word in the file. Numbers are written afresh from their
// value, so an unquoted 0x10 comes out as "16".
std::expected<std::string, std::string> ToText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return std::string();
    case Value::Kind::kText:
      return v.text;
    case Value::Kind::kInt:
      return std::to_string(v.i);
    case Value::Kind::kFloat:
      return FormatFloat(v.f);
    case Value::Kind::kBool:
      return std::string(v.b ? "1" : "0");
    default:
      return std::unexpected("expected a text, got " + KindName(v));
  }
}

// Converts to a list of texts, failing as a whole if one element fails; elements are numbered from
// zero in the error.
std::expected<std::vector<std::string>, std::string> ToList(const Value& v) {
  std::vector<std::string> out;
  switch (v.kind) {
    case Value::Kind::kNull:
      return out;
    case Value::Kind::kSeq:
      for (size_t k = 0; k < v.seq.size(); ++k) {
        auto t = ToText(v.seq[k]);
        if (!t) return std::unexpected("element " + std::to_string(k) + ": " + t.error());
        out.push_back(std::move(*t));
      }
      return out;
    case Value::Kind::kText: {
      // Without this test an empty text would give one empty element instead of an empty list.
      if (v.text.empty()) return out;
      size_t start = 0;
      for (;;) {
        size_t comma = v.text.find(',', start);
        // Pieces are neither trimmed nor skipped: "a,,b" gives three elements with an empty one in
        // the middle, and "a," gives two.
        out.push_back(v.text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return out;
    }
    case Value::Kind::kMap:
      return std::unexpected("expected a list of texts, got " + KindName(v));
    default:  // a single scalar becomes a one-element list
      // Only integers, floats and booleans get here, and ToText succeeds for all of them, so the
      // result can be dereferenced unchecked.
      out.push_back(*ToText(v));
      return out;
  }
}

// Returns the value for key, or null when the field should keep what it has. The pointer refers
// either to settings_ or to scratch, which the caller owns so that it outlives this call. The key
// is recorded in keys_ as written, whether or not it is found.
const Value* Decoder::Find(std::string_view key, Value& scratch) {
  keys_.emplace_back(key);
  std::string path = text::LowerASCII(key);
  // A non-mapping value at an enclosing section hides every field below it.
  for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1)) {
    auto it = settings_.find(std::string_view(path).substr(0, dot));
    if (it == settings_.end()) continue;
    const Value& sec = it->second;
    // A null or empty section just means that its fields are absent, so no error is raised.
    if (sec.kind == Value::Kind::kNull || sec.kind == Value::Kind::kMap) return nullptr;
    // Reported under the section's name, so several fields below one bad section produce a single
    // line. Lowercasing keeps the length, which is why dot is valid in key too.
    Fail(key.substr(0, dot), "expected a mapping, got " + KindName(sec));
    return nullptr;
  }
  if (auto it = settings_.find(path); it != settings_.end()) return &it->second;
  // Only deeper keys below the field: the field holds a mapping.
  auto it = settings_.lower_bound(path + ".");
  // Paths sharing a prefix are adjacent in the ordered table. The dot is included because a key
  // like "a-b" sorts between "a" and "a.b". The empty mapping returned here makes each conversion
  // fail with "got a mapping".
  if (it != settings_.end() && it->first.starts_with(path + ".")) {
    scratch = Value();
    scratch.kind = Value::Kind::kMap;
    return &scratch;
  }
  return nullptr;
}

// Only the first reason for each key is kept, and lines stay in the order they were reported.
void Decoder::Fail(std::string_view key, const std::string& reason) {
  if (!reported_.insert(std::string(key)).second) return;
  lines_.push_back("'" + std::string(key) + "' " + reason);
}

// When the key is absent or fails to convert, out keeps its earlier value, so defaults can be set
// beforehand. An explicit null does convert, and overwrites the default with 0. The other getters
// follow the same pattern.
void Decoder::Int(std::string_view key, int64_t& out) {
  Value scratch;
  if (const Value* v = Find(key, scratch)) {
    if (auto r = ToInt(*v))
      out = *r;
    else
      Fail(key, r.error());
  }
}

void Decoder::Bool(std::string_view key, bool& out) {
  Value scratch;
  if (const Value* v = Find(key, scratch)) {
    if (auto r = ToBool(*v))
      out = *r;
    else
      Fail(key, r.error());
  }
}

void Decoder::Text(std::string_view key, std::string& out) {
  Value scratch;
  if (const Value* v = Find(key, scratch)) {
    if (auto r = ToText(*v))
      out = std::move(*r);
    else
      Fail(key, r.error());
  }
}

// A successful conversion replaces the whole list and does not append to it.
void Decoder::List(std::string_view key, std::vector<std::string>& out) {
  Value scratch;
  if (const Value* v = Find(key, scratch)) {
    if (auto r = ToList(*v))
      out = std::move(*r);
    else
      Fail(key, r.error());
  }
}

// Succeeds when nothing was reported. It leaves the collected lines in place, so calling it again
// gives the same result.
errors::Status Decoder::Finish() const {
  if (lines_.empty()) return {};
  std::string msg = "decoding failed due to the following error(s):\n\n";
  for (size_t k = 0; k < lines_.size(); ++k) msg += (k ? "\n" : "") + lines_[k];
  return errors::Fail(msg);
}

}  // namespace orvex::confload
