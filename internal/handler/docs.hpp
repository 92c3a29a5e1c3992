#pragma once
#include <string>
#include <string_view>

#include "pkg/web/router.hpp"

namespace orvex::handler {
// GET /swagger/*any: the documentation browser's static bundle and the API document.
web::Step SwaggerHandler();
// The same serving `document` as doc.json.
web::Step SwaggerHandler(std::string document);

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

// The OpenAPI document served as doc.json (internal/handler/openapi.json, compiled in).
extern const std::string_view kOpenAPIDocument;
}  // namespace orvex::handler
