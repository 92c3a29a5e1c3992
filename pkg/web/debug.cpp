/*
 * Formats router diagnostics and hands applog::Line both the prefixed text and the bare line.
 * Outside debugging, each function returns before it formats anything.
 */
#include "pkg/web/debug.hpp"

#include <fmt/format.h>

#include "pkg/applog/applog.hpp"
#include "pkg/web/router.hpp"

namespace orvex::web {

void DebugPrint(std::string_view line) {
  if (!IsDebugging()) return;
  applog::Line(1, applog::Level::kDebug, "router", fmt::format("[orvex-debug] {}\n", line), line);
}

void DebugPrintError(std::string_view line) {
  if (!IsDebugging()) return;
  applog::Line(2, applog::Level::kError, "router", fmt::format("[orvex-debug] [error] {}\n", line), line);
}

}  // namespace orvex::web
