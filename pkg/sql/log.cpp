/*
 * Writes the statement log to standard output and driver warnings to standard error, as coloured
 * text or, when applog is set to JSON lines, as records. Trace counts a failure first, then drops
 * a successful statement unless debug mode is on, and only after that pays for rendering.
 * ExplainSQL puts the arguments into the query text for reading, with Render making each literal
 * and Printable deciding whether a string may be shown. The debug flag and the error counter are
 * the state that calls share.
 */
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "pkg/applog/applog.hpp"
#include "pkg/sql/internal.hpp"

namespace orvex::sql {

namespace detail {

namespace {

// Each colour below must be followed by this code, or it runs on into whatever the terminal shows
// next.
constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kRed = "\033[31m";
constexpr std::string_view kBlue = "\033[34;1m";

// Valid UTF-8 without control characters other than tab: a bound value must not be able to
// start a log line of its own, so CR and LF count as binary.
bool Printable(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
      ++i;
      continue;
    }
    // The lead byte tells the length: 0xC3 gives 2, while a stray continuation byte such as 0x80
    // gives 0 and is refused. The next test also stops a sequence cut off by the end of the string
    // before its missing bytes are read.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // Keeps the payload bits of the lead byte. For C3 A9 the mask is 0xFF >> 3 = 0x1F, which
    // leaves 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = c & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms must fail, or C0 8A would bring in a line feed (0x0A) past the control
    // character test above. Surrogates and values beyond Unicode are no valid UTF-8 either.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string Render(const Arg& a, const timefmt::Zone& zone) {
  // Tested before the value is looked at, so a secret shows neither its type nor its length.
  if (a.secret()) return "'***'";
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
          return std::string(buf, p);
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (!Printable(v)) return "'<binary>'";
          std::string out = "'";
          for (char c : v) {
            // A quote is doubled so that the literal stays closed: O'Brien becomes 'O''Brien'.
            if (c == '\'') out += '\'';
            out += c;
          }
          return out + "'";
        } else {
          // The remaining alternative is a point in time. A type added to Arg would also land here
          // and fail to compile without IsZero and tp.
          if (v.IsZero()) return "'0000-00-00 00:00:00'";
          std::string out = "'";
          out += timefmt::DateTime(timefmt::Time::In(v.tp, zone));
          out += '\'';
          return out;
        }
      },
      a.storage());
}

std::string Caller(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line());
}

std::string Header(const std::source_location& where) {
  std::string out = "\r\n";
  out += kGreen;
  out += '(';
  out += where.file_name();
  out += ':';
  out += std::to_string(where.line());
  out += ')';
  out += kReset;
  out += "\n[";
  out += timefmt::LocalStamp(timefmt::NowNanos(), '-');
  out += "] ";
  return out;
}

// One hundredth of a millisecond is 10000 ns, so 1239999 ns gives 123 and prints as [1.23ms]. The
// two-digit padding makes 1050000 ns print as [1.05ms], not [1.5ms].
std::string Millis(std::chrono::nanoseconds elapsed) {
  // Cut, not rounded, to two decimals.
  int64_t hundredths = elapsed.count() / 10000;
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "[%lld.%02lldms]", static_cast<long long>(hundredths / 100),
                        static_cast<long long>(hundredths % 100));
  return std::string(buf, n);
}

}  // namespace

// Replaces each "?" outside quotes with the next argument: "a = ? AND b = '?'" with 5 becomes "a =
// 5 AND b = '?'". Once the arguments run out, further marks stay as they are, and surplus
// arguments are ignored.
std::string ExplainSQL(std::string_view query, const Args& args, const timefmt::Zone& zone) {
  std::string out;
  out.reserve(query.size() + 16 * args.size());
  size_t next = 0;
  char quote = 0;
  for (char c : query) {
    if (quote != 0) {
      // Only the kind of quote that opened the text closes it. A doubled quote closes and reopens
      // at once, so the state is right again after it.
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '?' && next < args.size()) {
      out += Render(args[next++], zone);
    } else {
      out += c;
    }
  }
  return out;
}

void StatementLog::Trace(const std::source_location& where, std::chrono::nanoseconds elapsed, std::string_view query,
                         const Args& args, const timefmt::Zone& zone, int64_t rows, const errors::Error* err) const {
  bool debug = Debug();
  // Counting comes before any return, so Errors() does not depend on debug mode or output form.
  if (err != nullptr) errors_.Inc();
  if (err == nullptr && !debug) return;
  if (applog::JSONLines()) {
    // The message is the failure's text, or "statement"; the statement itself only in debug mode,
    // as in the text form.
    json::Record fields = {{"caller", Caller(where)}};
    if (debug) {
      fields.emplace_back("elapsed_ms", double(elapsed.count()) / 1e6);
      fields.emplace_back("sql", ExplainSQL(query, args, zone));
      if (err == nullptr) fields.emplace_back("rows", rows);
    }
    applog::WriteJSON(STDOUT_FILENO, err != nullptr ? applog::Level::kError : applog::Level::kDebug, "sql",
                      err != nullptr ? err->Message() : "statement", fields);
    return;
  }
  std::string entry = Header(where);
  if (err != nullptr) {
    entry += kRed;
    entry += applog::EscapeControls(err->Message());
    entry += kReset;
    // Outside debug mode a failure shows its message alone, without the statement or its bound
    // values.
    if (debug) {
      entry += ' ';
      entry += kYellow;
      entry += Millis(elapsed);
      entry += kReset;
      entry += ' ';
      entry += ExplainSQL(query, args, zone);
    }
  } else {
    entry += kYellow;
    entry += Millis(elapsed);
    entry += kReset;
    entry += ' ';
    entry += ExplainSQL(query, args, zone);
    entry += '\n';
    entry += kBlue;
    entry += '[';
    entry += std::to_string(rows);
    entry += " rows affected or returned ]";
    entry += kReset;
  }
  // Whatever is written next (the access log) starts a line of its own.
  entry += '\n';
  applog::WriteAll(STDOUT_FILENO, entry);
}

// Needs no debug check, since failures are logged in both modes, and adds to the same count as
// Trace.
void StatementLog::Failure(const std::source_location& where, const errors::Error& err) const {
  errors_.Inc();
  if (applog::JSONLines()) {
    applog::WriteJSON(STDOUT_FILENO, applog::Level::kError, "sql", err.Message(), {{"caller", Caller(where)}});
    return;
  }
  std::string entry = Header(where);
  entry += kRed;
  entry += applog::EscapeControls(err.Message());
  entry += kReset;
  entry += '\n';
  applog::WriteAll(STDOUT_FILENO, entry);
}

// Passes on both the finished text line, with control characters escaped, and the bare message. It
// does not touch the error count of any StatementLog.
void DriverWarning(std::string_view message) {
  std::string line = "[mysql] ";
  line += timefmt::LocalStamp(timefmt::NowNanos(), '/');
  line += ' ';
  line += applog::EscapeControls(message);
  line += '\n';
  applog::Line(STDERR_FILENO, applog::Level::kWarn, "mysql", line, message);
}

}  // namespace detail

// No connection settings are at hand here, so times are shown in UTC, whereas Trace uses the zone
// it is given.
std::string ExplainSQL(std::string_view query, const Args& args) {
  return detail::ExplainSQL(query, args, timefmt::Zone::UTC());
}

}  // namespace orvex::sql
