/*
 * Writes timestamped log lines to a file descriptor as text or JSON, under one process-wide format
 * and lowest level. The level functions pass through Log, which keeps a line while holding is on
 * and otherwise filters it and hands it to Write. Configure stores both settings before it
 * releases the held lines, so these are filtered and shaped by the new values. WriteJSON uses the
 * same line builder but skips both the filter and the holding. Fatal releases what is held, writes
 * its own line and ends the process.
 */
#include "pkg/applog/applog.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace orvex::applog {

namespace {

// Relaxed access is enough for these two: each is read on its own, and no other data is published
// through them.
std::atomic<Format> g_format{Format::kText};
std::atomic<Level> g_level{Level::kInfo};

struct Held {
  timefmt::SysNanos t;
  Level level;
  std::string message;
};
// Lets Log skip the mutex once holding is over. It is cleared under g_held_mu, together with
// emptying g_held.
std::atomic<bool> g_holding{false};
std::mutex g_held_mu;
std::vector<Held> g_held;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Folds ASCII letters only; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view WithoutFinalNewline(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

std::string TextLine(timefmt::SysNanos t, std::string_view message) {
  std::string line = timefmt::LocalStamp(t, '/');
  line += ' ';
  line += message;
  // The stamp and the space come first, so the line is not empty here even when the message is.
  if (line.back() != '\n') line += '\n';
  return line;
}

std::string JSONLine(timefmt::SysNanos t, Level level, std::string_view logger, std::string_view message,
                     const json::Record& fields) {
  std::string line;
  AppendJSONStart(line, t, level);
  // Application lines pass an empty name and so carry no "logger" member.
  if (!logger.empty()) {
    line += ",\"logger\":";
    json::AppendQuoted(line, logger);
  }
  line += ",\"message\":";
  json::AppendQuoted(line, WithoutFinalNewline(message));
  for (const auto& [key, value] : fields) {
    line += ',';
    json::AppendQuoted(line, key);
    line += ':';
    json::Append(line, value);
  }
  line += "}\n";
  return line;
}

// Does not look at the level itself. Callers filter first, which is how Fatal and the warnings of
// Configure get through whatever the setting.
void Write(timefmt::SysNanos t, Level level, std::string_view message) {
  if (g_format.load(std::memory_order_relaxed) == Format::kJSON)
    WriteAll(STDERR_FILENO, JSONLine(t, level, "", message, {}));
  else
    WriteAll(STDERR_FILENO, TextLine(t, message));
}

// True when the line was kept for Configure.
bool HoldLine(timefmt::SysNanos t, Level level, std::string_view message) {
  if (!g_holding.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(g_held_mu);
  // Release may have run between the first look and the lock. A line added after that would sit in
  // the list with nothing due to write it.
  if (!g_holding.load(std::memory_order_relaxed)) return false;
  g_held.push_back(Held{t, level, std::string(message)});
  return true;
}

// Writes the held lines through the current settings and stops holding.
void Release() {
  std::vector<Held> held;
  {
    std::lock_guard lock(g_held_mu);
    g_holding.store(false, std::memory_order_release);
    held.swap(g_held);
  }
  // Written after the lock is dropped, so slow output does not block a thread waiting in HoldLine.
  // Without an earlier Hold the list is empty and nothing happens.
  for (const auto& h : held)
    if (Enabled(h.level)) Write(h.t, h.level, h.message);
}

void Log(Level level, std::string_view message) {
  // Taken before the line may be held, so a held line shows when it was logged and not when it was
  // released.
  const auto t = timefmt::NowNanos();
  // Held whatever its level: the level is not known yet.
  if (HoldLine(t, level, message)) return;
  if (Enabled(level)) Write(t, level, message);
}

}  // namespace

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    // Returning on zero as well as on an error keeps the loop from spinning on a descriptor that
    // takes nothing.
    if (n <= 0) return;
    // After a short write the loop goes on with the rest: if 6 of 10 bytes were taken, the next
    // call offers the last 4.
    s.remove_prefix(size_t(n));
  }
}

void AppendEscapedControls(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(out.size() + s.size());
  // The bytes must be unsigned: as signed chars, those of UTF-8 text would be negative, pass the
  // test below 0x20 and be escaped. A line feed, 0x0A, gives the digits 0 and A, so "%0A". A
  // percent sign is left as it is, so the result cannot be decoded back with certainty.
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7F) {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0xF];
    } else {
      out += char(ch);
    }
  }
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  // Reached only by a value outside the enumerators. Without a default case the compiler can warn
  // about a level that has no name.
  return "info";
}

void Configure(std::string_view format, std::string_view level) {
  // Collected first and written last, so that the warnings take the newly chosen form and follow
  // the held lines.
  std::vector<std::string> warnings;
  Format f = Format::kText;
  if (EqualFold(format, "json")) {
    f = Format::kJSON;
  } else if (!format.empty() && !EqualFold(format, "text")) {
    warnings.push_back("unknown log.format \"" + EscapeControls(format) + "\" (accepted: text, json): writing text");
  }
  Level l = Level::kInfo;
  if (EqualFold(level, "debug")) {
    l = Level::kDebug;
  } else if (EqualFold(level, "warn")) {
    l = Level::kWarn;
  } else if (EqualFold(level, "error")) {
    l = Level::kError;
  } else if (!level.empty() && !EqualFold(level, "info")) {
    warnings.push_back("unknown log.level \"" + EscapeControls(level) +
                       "\" (accepted: debug, info, warn, error): writing info and above");
  }
  g_format.store(f, std::memory_order_relaxed);
  g_level.store(l, std::memory_order_relaxed);
  Release();
  // A warning about the log's own settings is written whatever the level.
  for (const auto& w : warnings) Write(timefmt::NowNanos(), Level::kWarn, w);
}

void Hold() { g_holding.store(true, std::memory_order_release); }

Format CurrentFormat() { return g_format.load(std::memory_order_relaxed); }

// Relies on the enumerators standing in order of severity. Configure accepts nothing above
// "error", so error and fatal lines cannot be switched off.
bool Enabled(Level level) { return level >= g_level.load(std::memory_order_relaxed); }

void Debug(std::string_view message) { Log(Level::kDebug, message); }
void Info(std::string_view message) { Log(Level::kInfo, message); }
void Warn(std::string_view message) { Log(Level::kWarn, message); }
void Error(std::string_view message) { Log(Level::kError, message); }

void Fatal(std::string_view message) {
  // Must come first, because _Exit would lose the lines still in memory. If Configure has not run,
  // they go out in the default text form.
  Release();
  Write(timefmt::NowNanos(), Level::kFatal, message);
  std::_Exit(1);
}

void AppendJSONStart(std::string& out, timefmt::SysNanos t, Level level) {
  // The zone's offset is looked up once a second per thread, not per line.
  thread_local int64_t cached = INT64_MIN;
  // The cached second starts at INT64_MIN, which no real time matches, so each thread's first call
  // looks the offset up.
  thread_local std::chrono::seconds offset{0};
  int64_t sec = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  // Any different second counts, earlier ones too, so a held line with an older time gets the
  // offset of its own moment.
  if (sec != cached) {
    offset = timefmt::Zone::Local().OffsetAt(t);
    cached = sec;
  }
  out += "{\"time\":\"";
  out += timefmt::RFC3339(timefmt::Time{t, offset});
  out += "\",\"level\":\"";
  out += LevelName(level);
  out += '"';
}

void WriteJSON(int fd, Level level, std::string_view logger, std::string_view message, const json::Record& fields) {
  WriteAll(fd, JSONLine(timefmt::NowNanos(), level, logger, message, fields));
}

}  // namespace orvex::applog
