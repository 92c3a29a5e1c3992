#include "pkg/applog/applog.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pkg/timefmt/timefmt.hpp"

namespace orvex::applog {

namespace {
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}
}  // namespace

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
