#include "internal/middleware/logger.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "pkg/timefmt/timefmt.hpp"

namespace orvex::middleware {
namespace {

// Control bytes of the decoded path are written as %XX so that a request can't forge log lines.
std::string EscapeControls(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char ch : path) {
    if (ch < 0x20 || ch == 0x7F) {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0xF];
    } else {
      out += char(ch);
    }
  }
  return out;
}

// One write per line; a short write (large line) is finished, a failure drops the line.
void WriteStdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(size_t(n));
  }
}

web::Task<void> loggerStep(web::Context& c) {
  const auto start = std::chrono::steady_clock::now();
  std::string path = EscapeControls(c.Path());
  if (!c.RawQuery().empty()) {
    path += '?';
    path += c.RawQuery();
  }

  std::exception_ptr failure;
  try {
    co_await c.Next();
  } catch (...) {
    failure = std::current_exception();
  }

  const auto stamp = timefmt::NowNanos();
  const auto latency = std::chrono::steady_clock::now() - start;
  std::string errs;
  int n = 0;
  for (const auto& e : c.Errors()) errs += fmt::format("Error #{:02d}: {}\n", ++n, e);
  // A failure escaping the chain is answered with a bare 500 further out; log it as such.
  int status = failure && !c.Written() ? 500 : c.Status();
  WriteStdout(fmt::format("[{}] {} {} {} {} {} {}\n", timefmt::LocalStamp(stamp, '-'), c.ClientIP(), c.Method(), path,
                          status, timefmt::DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(latency)),
                          errs));
  if (failure) std::rethrow_exception(failure);
}

web::Task<void> requestIDStep(web::Context& c) {
  std::string id(c.Header("X-Request-ID"));
  if (id.empty()) id = generateRequestID();
  c.SetHeader("X-Request-ID", id);
  c.Set("request_id", std::move(id));
  co_await c.Next();
}

}  // namespace

web::Step LoggerMiddleware() { return loggerStep; }

web::Step RequestIDMiddleware() { return requestIDStep; }

std::string generateRequestID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count());
}

}  // namespace orvex::middleware
