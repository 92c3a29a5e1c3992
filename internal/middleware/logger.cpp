/*
 * Writes the access log and gives requests their IDs. The logging step runs the rest of the chain
 * first and then forms one entry, as text or JSON, from what the context holds by that time, so
 * the status, errors and request ID set further in are included. Both the step and the entry for
 * answers given by the server itself end in the same writer, which reuses a buffer per thread. The
 * ID step stores its value before going on, so that later steps can read it.
 */
#include "internal/middleware/logger.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>

#include "pkg/applog/applog.hpp"
#include "pkg/json/value.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace orvex::middleware {
namespace {

// Largest line buffer a thread keeps for the next request.
constexpr size_t kKeptLine = 16 << 10;

// The stamp changes once a second: formatted then, per thread, not per line.
std::string_view StampOf(timefmt::SysNanos t) {
  thread_local int64_t cached = INT64_MIN;
  thread_local std::string text;
  // Floor, unlike a plain duration cast, also rounds down for times before the epoch. The
  // INT64_MIN start value makes the first call on a thread format its text.
  int64_t sec = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (sec != cached) {
    text = timefmt::LocalStamp(t, '-');
    cached = sec;
  }
  // The view refers to this thread's text and holds only until a later call on the thread
  // reformats it, so callers copy it at once.
  return text;
}

void TextLine(std::string& line, const web::Context& c, timefmt::SysNanos stamp, std::chrono::nanoseconds latency,
              int status) {
  // Sixteen characters hold any 32-bit int, whose longest form has eleven.
  char num[16];
  auto [num_end, num_ec] = std::to_chars(num, num + sizeof num, status);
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
  line += timefmt::DurationText(latency);
  line += ' ';
  // Recorded errors are numbered from 01, and each ends its own line, so they follow the latency
  // as "Error #01: ...".
  int n = 0;
  for (const auto& e : c.Errors()) line += fmt::format("Error #{:02d}: {}\n", ++n, e);
  line += '\n';
}

// Starts with a comma, so another member must already stand before it. The key is not escaped and
// has to be a plain literal; the value is quoted.
void AppendMember(std::string& line, std::string_view key, std::string_view value) {
  line += ",\"";
  line += key;
  line += "\":";
  json::AppendQuoted(line, value);
}

// The JSON quoting escapes controls itself, so the path goes in as decoded.
void JSONLine(std::string& line, const web::Context& c, timefmt::SysNanos stamp, std::chrono::nanoseconds latency,
              int status) {
  line.reserve(320 + c.Path().size() + c.RawQuery().size());
  applog::AppendJSONStart(line, stamp, applog::Level::kInfo);
  line += ",\"logger\":\"access\",\"message\":";
  fmt::memory_buffer message;
  // Falls back to the path when there is no route. The message is built apart because it must be
  // quoted as a whole.
  fmt::format_to(std::back_inserter(message), "{} {} {}", c.Method(), c.RoutePath().empty() ? c.Path() : c.RoutePath(),
                 status);
  json::AppendQuoted(line, std::string_view(message.data(), message.size()));
  // Stays empty when no ID was stored or the stored value is not a string; the pointer form of
  // any_cast gives null instead of throwing.
  std::string_view id;
  if (const std::any* v = c.Get("request_id"))
    if (const auto* s = std::any_cast<std::string>(v)) id = *s;
  AppendMember(line, "request_id", id);
  AppendMember(line, "method", c.Method());
  AppendMember(line, "route", c.RoutePath());
  AppendMember(line, "path", c.Path());
  AppendMember(line, "query", c.RawQuery());
  line += ",\"status\":";
  line += std::to_string(status);
  line += ",\"latency_ms\":";
  // Nanoseconds to milliseconds with the fraction kept: 1500000 becomes 1.5.
  json::Append(line, double(latency.count()) / 1e6);
  AppendMember(line, "client", c.ClientIP());
  line += ",\"bytes_out\":";
  line += std::to_string(c.Resp().body.size());
  AppendMember(line, "user_agent", c.Header("User-Agent"));
  if (!c.Errors().empty()) {
    line += ",\"errors\":[";
    for (size_t i = 0; i < c.Errors().size(); ++i) {
      if (i) line += ',';
      json::AppendQuoted(line, c.Errors()[i]);
    }
    line += ']';
  }
  line += "}\n";
}

// Formed and written without suspending, so one buffer per thread serves every line.
void WriteLine(const web::Context& c, timefmt::SysNanos stamp, std::chrono::nanoseconds latency, int status,
               bool json) {
  thread_local std::string line;
  line.clear();
  if (json)
    JSONLine(line, c, stamp, latency, status);
  else
    TextLine(line, c, stamp, latency, status);
  applog::WriteAll(STDOUT_FILENO, line);
  // Clearing keeps the capacity, so after an unusually long line the buffer is swapped away to
  // give its memory back.
  if (line.capacity() > kKeptLine) std::string().swap(line);
}

template <bool kJSON>
web::Task<void> loggerStep(web::Context& c) {
  // The steady clock measures the latency, so adjusting the system time cannot distort it; the
  // stamp is taken separately, once the chain has finished.
  const auto start = std::chrono::steady_clock::now();

  std::exception_ptr failure;
  try {
    co_await c.Next();
  } catch (...) {
    // Held back so that a failed request is logged too, then rethrown unchanged for the outer
    // layers.
    failure = std::current_exception();
  }

  const auto stamp = timefmt::NowNanos();
  const auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  // A failure escaping the chain is answered with a bare 500 further out; log it as such.
  int status = failure && !c.Written() ? 500 : c.Status();
  WriteLine(c, stamp, latency, status, kJSON);
  if (failure) std::rethrow_exception(failure);
}

web::Task<void> requestIDStep(web::Context& c) {
  // A copy of its own, because it is first sent back as a header and then moved into the context.
  std::string id(c.Header("X-Request-ID"));
  if (id.empty()) id = generateRequestID();
  c.SetHeader("X-Request-ID", id);
  c.Set(kRequestID, std::move(id));
  co_await c.Next();
}

}  // namespace

web::Step LoggerMiddleware() { return LoggerMiddleware(applog::CurrentFormat()); }

// The format is settled here, once per step, so requests do not look it up again.
web::Step LoggerMiddleware(applog::Format format) {
  if (format == applog::Format::kJSON) return loggerStep<true>;
  return loggerStep<false>;
}

void LogServerAnswer(const web::Context& c, std::chrono::nanoseconds latency, applog::Format format) {
  WriteLine(c, timefmt::NowNanos(), latency, c.Status(), format == applog::Format::kJSON);
}

web::Step RequestIDMiddleware() { return requestIDStep; }

std::string generateRequestID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count());
}

}  // namespace orvex::middleware
