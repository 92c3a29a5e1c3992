#pragma once
// The audit trail (log.audit): one application-log line per administrator action, password
// change and logout, saying who did what to whom, with what outcome, from where. It never holds
// a password or a token.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/web/context.hpp"

namespace orvex::middleware {

struct AuditEntry {
  std::string_view action;         // "delete_user", "change_password", ...
  std::optional<uint64_t> actor;   // the authenticated caller
  std::optional<uint64_t> target;  // the account acted on; none for a list
  int status = 0;                  // the answer's HTTP status
  std::string_view request_id;
  std::string_view client;
};

// One line on standard error in the configured form, never filtered by log.level:
// text "2006/01/02 15:04:05 audit action=… actor_id=… target_id=… status=… request_id="…"
// client=…" ("-" for an absent ID), or under log.format json the object {"time","level":"info",
// "logger":"audit","message":"audit","action","actor_id","target_id","status","request_id",
// "client"} (null for an absent ID).
void WriteAudit(const AuditEntry& entry);

// The line for a request as answered so far: the caller from the authentication guard, the
// request ID, the client address and the answer's status. For a step that answers itself
// (logout) to call once it has answered.
void Audit(const web::Context& c, std::string_view action, std::optional<uint64_t> target);

// Whom an audited route acts on.
enum class AuditTarget {
  kNone,    // nobody in particular (the user list)
  kCaller,  // the caller's own account
  kPathID,  // the account of the path parameter "id" (none when it is not a valid ID)
};

// Runs the route's handler, then writes its audit line with the answer's status; a handler that
// fails is audited with 500 and its failure goes on to the recovery step.
web::Step Audited(std::string action, AuditTarget target, web::Step handler);

}  // namespace orvex::middleware
