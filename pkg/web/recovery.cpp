/*
 * Turns an exception that escaped a step into a log entry and, where possible, an answer. The
 * Recovery step awaits the rest of the chain and passes what it catches to Recover, which first
 * has Describe reduce it to a text and a flag for a lost connection. That flag decides between
 * recording the error on the context and answering 500. Log then writes either one JSON record or
 * one coloured text entry.
 */
#include "pkg/web/recovery.hpp"

#include <execinfo.h>
#include <fmt/format.h>

#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "pkg/applog/applog.hpp"
#include "pkg/text/ascii.hpp"
#include "pkg/timefmt/timefmt.hpp"
#include "pkg/web/debug.hpp"
#include "pkg/web/router.hpp"

namespace orvex::web {

namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

std::mutex g_log_mu;

bool MentionsBrokenConnection(std::string_view text) {
  std::string l = text::LowerASCII(text);
  return l.find("broken pipe") != std::string::npos || l.find("connection reset by peer") != std::string::npos;
}

struct Failure {
  std::string text;
  bool broken = false;  // the client's connection is gone: nothing can be written
};

// Rethrowing is the way to learn the type behind an exception_ptr. The system error types come
// before std::exception because they derive from it and would otherwise be caught there without
// their code being looked at.
Failure Describe(std::exception_ptr ep) {
  Failure f;
  try {
    std::rethrow_exception(ep);
  } catch (const std::system_error& e) {
    f.text = e.what();
    f.broken = MentionsBrokenConnection(f.text) || MentionsBrokenConnection(e.code().message());
  } catch (const boost::system::system_error& e) {
    f.text = e.what();
    f.broken = MentionsBrokenConnection(f.text) || MentionsBrokenConnection(e.code().message());
  } catch (const std::exception& e) {
    f.text = e.what();
  } catch (const std::string& s) {
    f.text = s;
  } catch (const char* s) {
    f.text = s ? s : "";
  } catch (...) {
    f.text = "unknown failure";
  }
  return f;
}

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // The array and its strings are one allocation, so a single free releases both. On failure it is
  // null, and each frame is then printed as "?".
  char** names = backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

// Headers that carry credentials: the proxy's and cookies (a browser sends the cookies of
// every service on the same host name) are as secret as Authorization.
bool Credential(std::string_view name) {
  return text::EqualFoldASCII(name, "Authorization") || text::EqualFoldASCII(name, "Proxy-Authorization") ||
         text::EqualFoldASCII(name, "Cookie");
}

// Request line, Host line and headers, CR LF separated; credentials masked.
std::string RequestDump(const Context& c) {
  std::string out;
  out += fmt::format("{} {} HTTP/{}.{}\r\n", c.Method(), c.Target(), c.Version() / 10, c.Version() % 10);
  if (!c.Host().empty()) out += fmt::format("Host: {}\r\n", c.Host());
  for (const auto& h : c.Headers()) {
    // Host was already printed from c.Host(), so it is skipped here to avoid a second line.
    if (text::EqualFoldASCII(h.name, "Host")) continue;
    if (Credential(h.name)) {
      out += CanonicalHeaderKey(h.name);
      out += ": *\r\n";
      continue;
    }
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// `message` is the text entry without its colours; the JSON form has `summary` and `fields`.
void Log(std::string_view message, std::string_view summary, const json::Record& fields) {
  if (applog::JSONLines()) {
    applog::WriteJSON(2, applog::Level::kError, "recovery", summary, fields);
    return;
  }
  std::string entry = "\n\n";
  entry += kRed;
  entry += timefmt::LocalStamp(timefmt::NowNanos(), '/');
  entry += ' ';
  entry += message;
  entry += kReset;
  entry += '\n';
  // The entry is built before the lock is taken, so threads wait only for the write itself.
  std::lock_guard lock(g_log_mu);
  applog::WriteAll(2, entry);
}

}  // namespace

void Recover(Context& c, std::exception_ptr failure) {
  Failure f = Describe(failure);
  // With the connection gone no status is set. The dump is logged in every mode here, unlike
  // below, where it depends on debugging.
  if (f.broken) {
    std::string dump = RequestDump(c);
    Log(fmt::format("{}\n{}", f.text, dump), "broken connection", {{"error", f.text}, {"request", dump}});
    c.Error(f.text);
    c.Abort();
    return;
  }
  std::string when = timefmt::LocalStamp(timefmt::NowNanos(), '/');
  if (auto sp = when.find(' '); sp != std::string::npos) when.replace(sp, 1, " - ");
  // The frames are those of the code handling the failure, since the stack of the step that threw
  // has already been unwound.
  std::string stack = StackTrace();
  if (IsDebugging()) {
    std::string dump = RequestDump(c);
    Log(fmt::format("[Recovery] {} panic recovered:\n{}\n{}\n{}", when, dump, f.text, stack), "panic recovered",
        {{"error", f.text}, {"request", dump}, {"stack", stack}});
  } else {
    Log(fmt::format("[Recovery] {} panic recovered:\n{}\n{}", when, f.text, stack), "panic recovered",
        {{"error", f.text}, {"stack", stack}});
  }
  // An answer that has started cannot be replaced, so the 500 is only for an unwritten one. Abort
  // follows in both cases, so the remaining steps are skipped.
  if (!c.Written()) c.AbortWithStatus(500);
  c.Abort();
}

// Covers only the steps after it in the chain. Recover is a plain function because a coroutine may
// not co_await inside a catch handler.
Step Recovery() {
  return [](Context& c) -> Task<void> {
    try {
      co_await c.Next();
    } catch (...) {
      Recover(c, std::current_exception());
    }
  };
}

}  // namespace orvex::web
