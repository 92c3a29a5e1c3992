#include "pkg/applog/applog.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "pkg/timefmt/timefmt.hpp"

namespace orvex::applog {

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

void AppendEscapedControls(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(out.size() + s.size());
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

void Print(std::string_view message) {
  std::string line = timefmt::LocalStamp(timefmt::NowNanos(), '/');
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

}  // namespace orvex::applog
