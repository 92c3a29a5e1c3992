#include "internal/middleware/logger.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <exception>
#include <string>
#include <string_view>

#include "pkg/applog/applog.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace orvex::middleware {
namespace {

// The stamp changes once a second: formatted then, per thread, not per line.
std::string_view StampOf(timefmt::SysNanos t) {
  thread_local int64_t cached = INT64_MIN;
  thread_local std::string text;
  int64_t sec = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (sec != cached) {
    text = timefmt::LocalStamp(t, '-');
    cached = sec;
  }
  return text;
}

web::Task<void> loggerStep(web::Context& c) {
  const auto start = std::chrono::steady_clock::now();

  std::exception_ptr failure;
  try {
    co_await c.Next();
  } catch (...) {
    failure = std::current_exception();
  }

  const auto stamp = timefmt::NowNanos();
  const auto latency = std::chrono::steady_clock::now() - start;
  // A failure escaping the chain is answered with a bare 500 further out; log it as such.
  int status = failure && !c.Written() ? 500 : c.Status();
  char num[16];
  auto [num_end, num_ec] = std::to_chars(num, num + sizeof num, status);
  std::string line;
  line.reserve(128 + c.Path().size() + c.RawQuery().size());
  line += '[';
  line += StampOf(stamp);
  line += "] ";
  line += c.ClientIP();
  line += ' ';
  line += c.Method();
  line += ' ';
  applog::AppendEscapedControls(line, c.Path());
  if (!c.RawQuery().empty()) {
    line += '?';
    line += c.RawQuery();
  }
  line += ' ';
  line.append(num, num_end);
  line += ' ';
  line += timefmt::DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(latency));
  line += ' ';
  int n = 0;
  for (const auto& e : c.Errors()) line += fmt::format("Error #{:02d}: {}\n", ++n, e);
  line += '\n';
  applog::WriteAll(STDOUT_FILENO, line);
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
