#pragma once
// The application log: standard error, one line per message, one write per line. The text form
// "2006/01/02 15:04:05 message\n" is the default; `log.format: json` asks for one JSON object a
// line ({"time":RFC 3339 local,"level":..,"message":..}), and `log.level` for the lowest level
// written. The other logs of the system (access log, recovery entries, statement log, driver
// and client warnings) keep their own text forms and take the JSON form through here too.
#include <string>
#include <string_view>

#include "pkg/json/value.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace orvex::applog {

// Writes all of s to fd: one write(2) unless the kernel takes less; a failure drops the rest.
// Every log line of the system goes out through here, whole.
void WriteAll(int fd, std::string_view s);

// Appends s with bytes below 0x20 and 0x7F written as %XX, so that outside text (a request path,
// a value quoted in a server error) can't start a line of its own in a log.
void AppendEscapedControls(std::string& out, std::string_view s);
inline std::string EscapeControls(std::string_view s) {
  std::string out;
  AppendEscapedControls(out, s);
  return out;
}

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };
enum class Format { kText, kJSON };

// "debug", "info", "warn", "error", "fatal".
std::string_view LevelName(Level level);

// Sets the form and the lowest level of application-log lines from the texts of log.format
// ("", "text", "json") and log.level ("", "debug", "info", "warn", "error"; "" is info), any
// letter case. An unknown text keeps the default and writes a warning line, whatever the level:
// start-up goes on. Then writes the lines held since Hold. Start-up only, before serving.
void Configure(std::string_view format, std::string_view level);
// Keeps application-log lines, with their time, until Configure, so that the lines written
// while the settings are read already take the form they ask for. A fatal line first writes the
// held ones in the text form.
void Hold();
Format CurrentFormat();
inline bool JSONLines() { return CurrentFormat() == Format::kJSON; }
// True when application-log lines of this level are written.
bool Enabled(Level level);

void Debug(std::string_view message);
void Info(std::string_view message);
void Warn(std::string_view message);
void Error(std::string_view message);
// Start-up and shutdown messages are info lines.
inline void Print(std::string_view message) { Info(message); }
// Writes the line, whatever the level, and exits at once with status 1; no close step runs.
[[noreturn]] void Fatal(std::string_view message);

// Appends `{"time":"<RFC 3339, local zone>","level":"<level>"`, the object left open, for a
// writer that adds its own members and the closing "}\n".
void AppendJSONStart(std::string& out, timefmt::SysNanos t, Level level);

// One entry of a log other than the application log as the object
// {"time","level","logger","message",fields...} and a line feed. Never filtered by level.
void WriteJSON(int fd, Level level, std::string_view logger, std::string_view message, const json::Record& fields = {});
// Such an entry in the configured form: `text` as it is, or WriteJSON with `message`.
inline void Line(int fd, Level level, std::string_view logger, std::string_view text, std::string_view message) {
  if (JSONLines())
    WriteJSON(fd, level, logger, message);
  else
    WriteAll(fd, text);
}

}  // namespace orvex::applog
