#pragma once
// Path helpers with the usual slash-path semantics.
#include <string>
#include <string_view>

namespace orvex::web {
// Lexical cleaning: runs of "/" collapsed, "." and ".." resolved, no trailing slash; "" gives ".".
std::string CleanPath(std::string_view p);
// Group prefix joined to a relative route path, cleaned; a trailing slash of relative is kept.
std::string JoinPaths(std::string_view base, std::string_view relative);
}  // namespace orvex::web
