#pragma once
// The application log: standard error, "2006/01/02 15:04:05 message\n", one write per line.
#include <string_view>

namespace orvex::applog {

void Print(std::string_view message);
// Writes the line and exits at once with status 1; no close step runs.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace orvex::applog
