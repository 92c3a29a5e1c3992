#pragma once
#include <string>

#include "pkg/web/context.hpp"

namespace orvex::middleware {
// Access log: one line per request on standard output, one write per line.
web::Step LoggerMiddleware();
// Request ID: X-Request-ID echoed or generated, stored under "request_id".
web::Step RequestIDMiddleware();
// Nanoseconds since the Unix epoch in decimal.
std::string generateRequestID();
}  // namespace orvex::middleware
