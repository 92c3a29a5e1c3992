#pragma once
#include <string>
#include <string_view>

#include "pkg/web/router.hpp"

namespace orvex::handler {
// GET /swagger/*any: the documentation browser's static bundle.
web::Step SwaggerHandler();
// Registers the /debug/pprof routes on the given group.
void RegisterPprof(web::RouterGroup& g);

// The recognised bundle name that occurs last in a raw request target ("" when none).
std::string_view SwaggerName(std::string_view target);
// The swagger-ui-dist directory: $ORVEX_SWAGGER_DIR, else ./, ../ or ../../node_modules/
// swagger-ui-dist, else the source tree's; "" when none holds the bundle.
std::string SwaggerDir();
}  // namespace orvex::handler
