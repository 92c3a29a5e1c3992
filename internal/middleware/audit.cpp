/*
 * Writes one audit record per call to standard error, as a JSON line or as text. Audited wraps a
 * route's handler: it waits for the handler, works out the target, then goes through Audit after a
 * normal return or straight to WriteFor with 500 after an exception. WriteFor gathers the caller,
 * request ID and client address from the context, and WriteAudit formats them. The caller is the
 * ID the authentication guard stored, so it is absent when no guard stored one.
 */
#include "internal/middleware/audit.hpp"

#include <unistd.h>

#include <exception>

#include "internal/middleware/auth.hpp"
#include "internal/middleware/logger.hpp"
#include "pkg/applog/applog.hpp"
#include "pkg/json/value.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace orvex::middleware {
namespace {

// A missing ID becomes JSON null, which keeps it distinct from the ID 0.
json::Value IDValue(const std::optional<uint64_t>& id) {
  if (!id) return nullptr;
  return *id;
}

std::string IDText(const std::optional<uint64_t>& id) { return id ? std::to_string(*id) : "-"; }

// The path parameter as an account ID: digits only, within the 32-bit column.
std::optional<uint64_t> PathID(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + uint64_t(ch - '0');
    // Checked after each digit, so v is at most 4294967295 before the next step and v * 10 + 9
    // can't overflow 64 bits. "4294967296" is refused at its last digit; "007" gives 7.
    if (v > 4294967295u) return std::nullopt;
  }
  return v;
}

std::optional<uint64_t> TargetOf(const web::Context& c, AuditTarget target) {
  switch (target) {
    case AuditTarget::kNone:
      return std::nullopt;
    case AuditTarget::kCaller:
      return GetUserID(c);
    case AuditTarget::kPathID:
      return PathID(c.Param("id"));
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return std::nullopt;
}

}  // namespace

void WriteAudit(const AuditEntry& e) {
  if (applog::JSONLines()) {
    applog::WriteJSON(STDERR_FILENO, applog::Level::kInfo, "audit", "audit",
                      json::Record{{"action", std::string(e.action)},
                                   {"actor_id", IDValue(e.actor)},
                                   {"target_id", IDValue(e.target)},
                                   {"status", int64_t(e.status)},
                                   {"request_id", std::string(e.request_id)},
                                   {"client", std::string(e.client)}});
    return;
  }
  // The request ID is the client's own text: quoted, so it can't pose as another field.
  std::string line = timefmt::LocalStamp(timefmt::NowNanos(), '/');
  line += " audit action=";
  applog::AppendEscapedControls(line, e.action);
  line += " actor_id=" + IDText(e.actor) + " target_id=" + IDText(e.target) + " status=" + std::to_string(e.status);
  line += " request_id=";
  json::AppendQuoted(line, e.request_id);
  line += " client=";
  applog::AppendEscapedControls(line, e.client);
  line += '\n';
  applog::WriteAll(STDERR_FILENO, line);
}

namespace {

void WriteFor(const web::Context& c, std::string_view action, std::optional<uint64_t> target, int status) {
  const std::string* request_id = c.Value(kRequestID);
  // AuditEntry holds views, so this string needs a name: it has to live until WriteAudit returns.
  // The request ID's view likewise points into the context; an absent one is passed as an empty
  // view.
  const std::string client = c.ClientIP();
  WriteAudit(AuditEntry{.action = action,
                        .actor = GetUserID(c),
                        .target = target,
                        .status = status,
                        .request_id = request_id ? std::string_view(*request_id) : std::string_view(),
                        .client = client});
}

}  // namespace

void Audit(const web::Context& c, std::string_view action, std::optional<uint64_t> target) {
  WriteFor(c, action, target, c.Status());
}

web::Step Audited(std::string action, AuditTarget target, web::Step handler) {
  // The coroutine reads action, target and handler through the closure, so the step must outlive
  // the task it returned.
  return [action = std::move(action), target, handler = std::move(handler)](web::Context& c) -> web::Task<void> {
    // Keeps the exception beyond the catch block, so the audit line is written first and the same
    // exception is then rethrown.
    std::exception_ptr failed;
    try {
      co_await handler(c);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      // The recovery step answers it with a bare 500.
      WriteFor(c, action, TargetOf(c, target), 500);
      std::rethrow_exception(failed);
    }
    Audit(c, action, TargetOf(c, target));
  };
}

}  // namespace orvex::middleware
