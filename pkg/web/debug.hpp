#pragma once
// The router's diagnostic lines, written only in debug mode.
#include <string_view>

namespace orvex::web {
// One line on standard output, prefixed, in one write.
void DebugPrint(std::string_view line);
// One line on standard error, prefixed, in one write.
void DebugPrintError(std::string_view line);
}  // namespace orvex::web
