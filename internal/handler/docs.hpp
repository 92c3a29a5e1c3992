#pragma once
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/web/router.hpp"

namespace orvex::handler {
// GET /swagger/*any: the documentation browser's static bundle and the API document.
web::Step SwaggerHandler();

// The response of a login refused for a name that failed too often (under
// components/responses in the document).
inline constexpr std::string_view kLoginLockoutResponse = "LoginTooManyRequests";
// The document without that response, for a server whose logins are not throttled: the login's
// 429 is the limiter's alone again.
std::string WithoutLoginLockout(std::string_view document);

// The recognised bundle name that occurs last in a raw request target ("" when none).
std::string_view SwaggerName(std::string_view target);
// The swagger-ui-dist directory: the installed one beside the executable
// (../share/orvex-api/swagger-ui), else $ORVEX_SWAGGER_DIR, else ./, ../ or
// ../../node_modules/swagger-ui-dist, else the source tree's; "" when none holds the bundle.
std::string SwaggerDir();
// Whether SwaggerDir() holds the bundle's script; without it the page stays blank, so start-up
// warns.
bool SwaggerBundleFound();
// The application-log line start-up writes when SwaggerBundleFound() is false.
inline constexpr std::string_view kSwaggerBundleWarning =
    "warning: the documentation browser's bundle (swagger-ui-dist) was not found, /swagger/index.html will be "
    "blank: run npm ci or set ORVEX_SWAGGER_DIR";

// The OpenAPI document as written (internal/handler/openapi.json, compiled in): every route of
// every mode.
extern const std::string_view kOpenAPIDocument;
// The project's version (CMake's project version), which doc.json and orvex_build_info give.
extern const std::string_view kProjectVersion;

// kOpenAPIDocument with only the operations of `routes` (method, path as the router writes it:
// ":id" and "*any" for the document's "{id}" and "{any}"), only the tags those use, and
// info.version set to kProjectVersion; without `login_lockout` (logins not throttled) also
// WithoutLoginLockout.
std::string DocumentOf(std::span<const std::pair<std::string, std::string>> routes, bool login_lockout = true);
// From now on doc.json is DocumentOf(r.Routes(), login_lockout). Called once the router has
// every route and before serving; until then doc.json lists every operation (with the
// project's version).
void ServeDocumentOf(const web::Router& r, bool login_lockout);
}  // namespace orvex::handler
