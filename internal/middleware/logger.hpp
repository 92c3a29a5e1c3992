#pragma once
#include <chrono>
#include <string>

#include "pkg/applog/applog.hpp"
#include "pkg/web/context.hpp"

namespace orvex::middleware {
// Set by RequestIDMiddleware.
inline constexpr web::Key<std::string> kRequestID{"request_id"};

// Access log: one line per request on standard output, one write per line; in the form the
// application log was configured with when the step is made.
web::Step LoggerMiddleware();
// The access log in the given form: the text line, or one JSON object (time, level, logger
// "access", message, request_id, method, route, path, query, status, latency_ms, client,
// bytes_out, user_agent, and errors when any were recorded).
web::Step LoggerMiddleware(applog::Format format);
// The access line of an answer the server gave below the router (web::OwnAnswerHook), in the
// given form: the same line as LoggerMiddleware's, from what was read of the request.
void LogServerAnswer(const web::Context& c, std::chrono::nanoseconds latency, applog::Format format);
// Request ID: X-Request-ID echoed or generated, stored under "request_id".
web::Step RequestIDMiddleware();
// Nanoseconds since the Unix epoch in decimal.
std::string generateRequestID();
}  // namespace orvex::middleware
