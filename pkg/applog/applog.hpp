#pragma once
// The application log: standard error, "2006/01/02 15:04:05 message\n", one write per line.
#include <string>
#include <string_view>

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

void Print(std::string_view message);
// Writes the line and exits at once with status 1; no close step runs.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace orvex::applog
