#pragma once
// Pieces shared by the pool and the statement log; not for users of pkg/sql.
#include <atomic>
#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include "pkg/errors/errors.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/sql/sql.hpp"

namespace orvex::sql::detail {

// The statement log on standard output: failures always, every statement in debug mode.
class StatementLog {
 public:
  void SetDebug(bool on) { debug_.store(on, std::memory_order_relaxed); }
  bool Debug() const { return debug_.load(std::memory_order_relaxed); }

  // One statement that ran (err == nullptr) or failed.
  void Trace(const std::source_location& where, std::chrono::nanoseconds elapsed, std::string_view query,
             const Args& args, const timefmt::Zone& zone, int64_t rows, const errors::Error* err) const;
  // A failure that belongs to no statement text of the caller (transaction control).
  void Failure(const std::source_location& where, const errors::Error& err) const;
  // Failures logged so far.
  uint64_t Errors() const { return errors_.Value(); }

 private:
  std::atomic<bool> debug_{false};
  metrics::Counter errors_;  // per thread: the failing statements' own threads count
};

// "[mysql] 2006/01/02 15:04:05 message" on standard error.
void DriverWarning(std::string_view message);

std::string ExplainSQL(std::string_view query, const Args& args, const timefmt::Zone& zone);

// base with the host and port of a cluster node's "host:port".
errors::Result<DSN> NodeDSN(const DSN& base, std::string_view addr);

}  // namespace orvex::sql::detail
